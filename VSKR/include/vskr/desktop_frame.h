#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/exception.h"
#include "base/geometry.h"
#include "base/refc.h"
#include "vskr/change_tracker.h"
#include "vskr/clipboard.h"
#include "vskr/mouse_tracker.h"
#include "vskr/pixel_format.h"
#include "vskr/translator.h"

namespace vskr {

// One captured screen image as a capture driver hands it to the encoder:
// the pixels, what changed since the last grab (its own change tracker,
// filled by the driver), the local pointer and clipboard state. The driver
// fills it before the grab returns; from then on only the encoder's thread
// uses it. Both bases have a reset of their own: say which one is meant.
class desktop_frame : public vexa::refc_obj_class,
                      public change_tracker,
                      public mouse_tracker,
                      public clipboard_tracker {
public:
  // A grab that failed. With pause_type -1 and delay_ms 0 the stream
  // cannot go on; otherwise the encoder pauses the stream as pause_type
  // says and tries again after delay_ms.
  class grab_error : public vexa::exception {
  public:
    grab_error(int32_t delay_ms, int32_t pause_type);
    int32_t delay_ms() const { return delay_ms_; }
    int32_t pause_type() const { return pause_type_; }

  private:
    int32_t delay_ms_;
    int32_t pause_type_;
  };

  desktop_frame();
  ~desktop_frame() override;

  // The area the viewer should follow, when the driver knows one.
  virtual std::optional<vexa_abi::Rect> focus_rect() const;
  // The first pixel of the image; stride gets the bytes from one row to the
  // next. Valid while the frame lives.
  virtual uint8_t* pixels(int32_t& stride) = 0;

  // The capture's own format; colour_map only for a colour-mapped one.
  pixel_format format;
  std::shared_ptr<const ColorMap> colour_map;
  // The screen size in pixels; -1 until the driver knows it.
  int32_t width = -1;
  int32_t height = -1;
};

}  // namespace vskr
