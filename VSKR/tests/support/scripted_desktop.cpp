#include "scripted_desktop.h"

#include <utility>

namespace vskr_testing {
namespace {

std::vector<vskr::monitor_info> g_monitors;

std::vector<vskr::monitor_info> list_scripted_monitors() { return g_monitors; }

}  // namespace

scripted_frame::scripted_frame(int32_t w, int32_t h, uint32_t fill_colour)
    : words_(size_t(w) * size_t(h), fill_colour) {
  width = w;
  height = h;
}

uint8_t* scripted_frame::pixels(int32_t& stride) {
  stride = width * 4;
  return reinterpret_cast<uint8_t*>(words_.data());
}

void scripted_frame::fill(const vexa_abi::Rect& area, uint32_t colour) {
  for (int32_t y = area.y; y < area.y + area.height; ++y) {
    for (int32_t x = area.x; x < area.x + area.width; ++x) at(x, y) = colour;
  }
}

bool scripted_desktop::screen_info(vexa_abi::Rect* rect, vskr::pixel_format* out_format) {
  if (!frame) return false;
  if (rect) *rect = vexa_abi::Rect{0, 0, frame->width, frame->height};
  if (out_format) *out_format = format;
  return true;
}

void scripted_desktop::mouse_event(uint8_t buttons, const vexa_abi::Point& position) {
  mice.push_back(mouse{buttons, position});
}

void scripted_desktop::key_event(bool down, uint16_t flags, uint32_t code) {
  keys.push_back(key{down, flags, code});
}

vexa::refc_obj<vskr::desktop_frame> scripted_desktop::grab_frame(const vskr::grab_request& request) {
  grabs.push_back(request);
  return frame;
}

scripted_monitors::scripted_monitors(std::vector<vskr::monitor_info> monitors)
    : previous_(std::exchange(vskr::x11::list_monitors, &list_scripted_monitors)) {
  g_monitors = std::move(monitors);
}

scripted_monitors::~scripted_monitors() {
  vskr::x11::list_monitors = previous_;
  g_monitors.clear();
}

}  // namespace vskr_testing
