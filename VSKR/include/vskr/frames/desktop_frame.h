#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/core/geometry.h"
#include "base/core/refc.h"
#include "vskr/codec/pixel_format.h"
#include "vskr/codec/translator.h"
#include "vskr/frames/change_tracker.h"
#include "vskr/protocol/clipboard.h"
#include "vskr/protocol/vocabulary.h"
#include "vskr/sharing/mouse_tracker.h"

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

  // What the sharing side's update loop reads besides the pixels, filled
  // by the driver.
  // The capture driver kind in use (kinds of desktop_driver_kind).
  uint32_t driver_kind = 0;
  // The desktop's own size when it differs from the picture (both not
  // negative), and where the picture sits on it.
  int32_t desktop_width = -1;
  int32_t desktop_height = -1;
  vexa_abi::Point origin;
  // The picture is readable; a frame that carries only changes says no.
  bool pixels_readable = true;
  // The driver wants the whole picture sent.
  bool full_picture = false;
  // The local clipboard text, when it changed since the last grab.
  bool clipboard_changed = false;
  std::string clipboard_text;
  // The cursor: its shape (hot spot, size, pixels with alpha in the fourth
  // byte, mask rows of (width + 7) / 8 bytes) and its position.
  bool cursor_shape_changed = false;
  vexa_abi::Point cursor_hot_spot;
  int32_t cursor_width = -1;
  int32_t cursor_height = -1;
  std::vector<uint32_t> cursor_pixels;
  std::vector<uint8_t> cursor_mask;
  bool cursor_position_changed = false;
  vexa_abi::Point cursor_position;
  // The monitors, when they changed, with the strings that go with them.
  bool monitors_changed = false;
  std::vector<monitor_entry> monitors;
  std::vector<std::string> monitor_names;
};

}  // namespace vskr
