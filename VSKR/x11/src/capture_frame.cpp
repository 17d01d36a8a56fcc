#include "vskr_x11/capture_frame.h"

#include "vskr/frames/region.h"

namespace vskr {

x11_desktop_frame::x11_desktop_frame(const vexa_abi::Rect& capture, const pixel_format& pixel_format) {
  width = capture.width;
  height = capture.height;
  format = pixel_format;
  if (capture.width > 0 && capture.height > 0) {
    // Zeroed, so that an area the screen does not cover never shows old
    // heap bytes.
    buffer_.reset(new uint8_t[(size_t(capture.height) + 32) * size_t(capture.width) * 4]());
  }
  add_changed(Region(capture));
}

uint8_t* x11_desktop_frame::pixels(int32_t& stride_out) {
  stride_out = stride();
  return buffer_.get();
}

}  // namespace vskr
