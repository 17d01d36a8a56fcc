#include "vskr/frames/desktop_frame.h"

namespace vskr {

desktop_frame::grab_error::grab_error(int32_t delay_ms, int32_t pause_type)
    : vexa::exception("desktop grab failed"), delay_ms_(delay_ms), pause_type_(pause_type) {}

desktop_frame::desktop_frame() = default;

desktop_frame::~desktop_frame() = default;

std::optional<vexa_abi::Rect> desktop_frame::focus_rect() const { return std::nullopt; }

}  // namespace vskr
