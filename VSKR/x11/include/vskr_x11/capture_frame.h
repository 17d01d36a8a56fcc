#pragma once

#include <cstdint>
#include <memory>

#include "base/core/geometry.h"
#include "vskr/codec/pixel_format.h"
#include "vskr/frames/desktop_frame.h"

namespace vskr {

// The frame of the X11 capture driver: one buffer of the capture
// rectangle's size, stride width * 4, with 32 rows to spare below the
// picture, reused by every grab until a new screen configuration replaces
// the frame. A new frame marks its whole area as changed.
class x11_desktop_frame final : public desktop_frame {
public:
  // capture is in root coordinates; a negative width or height makes a
  // frame without pixels.
  x11_desktop_frame(const vexa_abi::Rect& capture, const pixel_format& format);

  uint8_t* pixels(int32_t& stride) override;

  // The stride in bytes.
  int32_t stride() const { return width > 0 ? width * 4 : 0; }

private:
  std::unique_ptr<uint8_t[]> buffer_;
};

}  // namespace vskr
