#include "vskr/sharing/desktop_driver.h"

#include <algorithm>
#include <array>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "vskr/sharing/platform_hooks.h"

namespace vskr {
namespace {

const vexa::errlog g_log("desktop_driver");

// Alpha from which a cursor pixel counts as part of the shape.
constexpr uint32_t k_opaque_alpha = 51;

// The arrow that stands in for a cursor without any opaque pixel: B black
// outline, W white interior, . transparent; hotspot at its tip.
constexpr int k_arrow_width = 12;
constexpr int k_arrow_height = 19;
constexpr std::array<const char*, k_arrow_height> k_arrow = {
    "B...........", "BB..........", "BWB.........", "BWWB........", "BWWWB.......",
    "BWWWWB......", "BWWWWWB.....", "BWWWWWWB....", "BWWWWWWWB...", "BWWWWWWWWB..",
    "BWWWWWWWWWB.", "BWWWWWWBBBBB", "BWWWBWWB....", "BWWBBWWB....", "BWB..BWWB...",
    "BB...BWWB...", "B.....BWWB..", "......BWWB..", ".......BB...",
};

void use_arrow(cursor_image& cursor) {
  cursor.width = k_arrow_width;
  cursor.height = k_arrow_height;
  cursor.hot_x = 0;
  cursor.hot_y = 0;
  cursor.pixels.assign(size_t{k_arrow_width} * k_arrow_height, 0);
  for (int y = 0; y < k_arrow_height; ++y) {
    for (int x = 0; x < k_arrow_width; ++x) {
      const char c = k_arrow[y][x];
      if (c != '.') cursor.pixels[size_t(y) * k_arrow_width + x] = c == 'B' ? 0xFF000000u : 0xFFFFFFFFu;
    }
  }
}

uint32_t premultiplied(uint32_t pixel) {
  const uint32_t alpha = pixel >> 24;
  uint32_t out = 0xFF000000u;
  for (int shift = 0; shift < 24; shift += 8) out |= (((pixel >> shift) & 0xFF) * alpha / 256) << shift;
  return out;
}

std::vector<monitor_info> no_monitors() { return {}; }
vexa::refc_obj<whiteboard_driver> no_whiteboard(uint8_t) { return {}; }
void nothing_to_optimize(bool) {}
vexa::refc_obj<desktop_driver> no_desktop_driver(const vexa::executor&) {
  throw vexa::exception("no desktop driver on this platform");
}

}  // namespace

namespace x11 {
list_monitors_fn list_monitors = &no_monitors;
create_whiteboard_fn create_whiteboard = &no_whiteboard;
optimize_backgrounds_fn optimize_backgrounds = &nothing_to_optimize;
x11_driver_fn x11_driver = &no_desktop_driver;
}  // namespace x11

desktop_driver::desktop_driver() = default;
desktop_driver::~desktop_driver() = default;

void desktop_driver::open() {
  const bool window_chosen = settings_.select_window != 0;
  const bool region_chosen = settings_.select_region.packed() != 0;
  if (!opened_) {
    if (window_chosen) {
      prevent_monitor_switch_ = prevent_region_switch_ = true;
      settings_.select_monitor = -1;
      settings_.select_region = {};
      selection.reset();
    } else if (region_chosen) {
      prevent_monitor_switch_ = prevent_window_switch_ = true;
      settings_.select_monitor = -1;
      settings_.select_window = 0;
      selection.reset();
    } else if (settings_.select_monitor >= 0) {
      prevent_monitor_switch_ = prevent_window_switch_ = prevent_region_switch_ = true;
      settings_.select_region = {};
      settings_.select_window = 0;
    }
  }
  opened_ = true;
  reopen_pending_ = false;

  std::string device;
  if (settings_.select_monitor >= 0) {
    if (settings_.select_window != 0 || settings_.select_region.packed() != 0) {
      g_log.log("cannot select monitor when application/region is selected");
      throw vexa::exception("application/region already selected");
    }
    const std::vector<monitor_info> monitors = x11::list_monitors();
    if (static_cast<size_t>(settings_.select_monitor) >= monitors.size()) {
      g_log.log_fmt_i("monitor is invalid: %1%", settings_.select_monitor);
      throw vexa::exception("invalid monitor specified");
    }
    device = monitors[static_cast<size_t>(settings_.select_monitor)].device;
  }
  g_log.log_fmt_s("opening device: %1%", device);
  open_device(device);
}

void desktop_driver::set_settings(const encoder_settings& settings) {
  encoder_settings next = settings;
  if (prevent_monitor_switch_ && next.select_monitor != settings_.select_monitor) {
    g_log.log("prevent monitor switch");
    next.select_monitor = settings_.select_monitor;
  }
  if (prevent_window_switch_ && next.select_window != settings_.select_window) {
    g_log.log("prevent window switch");
    next.select_window = settings_.select_window;
  }
  if (prevent_region_switch_ && next.select_region != settings_.select_region) {
    g_log.log("prevent region switch");
    next.select_region = settings_.select_region;
  }
  reopen_pending_ = next.select_monitor != settings_.select_monitor ||
                    next.select_window != settings_.select_window ||
                    next.select_region != settings_.select_region;
  if (reopen_pending_) selection_changed_ = true;
  settings_ = std::move(next);
}

vexa::refc_obj<desktop_frame> desktop_driver::grab(const grab_request& request) {
  if (reopen_pending_) open();
  return grab_frame(request);
}

bool desktop_driver::allowed_app_at(const vexa_abi::Point&, const vexa_abi::Point&) { return true; }

int32_t desktop_driver::raise_allowed_app(uint32_t) { return 0; }

bool desktop_driver::take_selection_changed() { return std::exchange(selection_changed_, false); }

void desktop_driver::prepare_cursor(cursor_image& cursor, bool premultiply) {
  const int width = std::max(cursor.width, 0);
  const int height = std::max(cursor.height, 0);
  cursor.pixels.resize(size_t(width) * size_t(height), 0);
  int left = cursor.hot_x;
  int right = cursor.hot_x + 1;
  int top = cursor.hot_y;
  int bottom = cursor.hot_y + 1;
  cursor.empty = true;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint32_t& pixel = cursor.pixels[size_t(y) * width + x];
      if ((pixel >> 24) < k_opaque_alpha) {
        pixel = 0;
        continue;
      }
      cursor.empty = false;
      left = std::min(left, x);
      right = std::max(right, x + 1);
      top = std::min(top, y);
      bottom = std::max(bottom, y + 1);
      pixel = premultiply ? premultiplied(pixel) : pixel | 0xFF000000u;
    }
  }

  if (cursor.empty) {
    use_arrow(cursor);
  } else {
    // A hotspot outside the image cannot widen the crop beyond the pixels
    // there are.
    left = std::max(left, 0);
    top = std::max(top, 0);
    right = std::min(right, width);
    bottom = std::min(bottom, height);
    if (left != 0 || top != 0 || right != width || bottom != height) {
      std::vector<uint32_t> cropped;
      cropped.reserve(size_t(right - left) * size_t(bottom - top));
      for (int y = top; y < bottom; ++y) {
        const auto row = cursor.pixels.begin() + std::ptrdiff_t(y) * width;
        cropped.insert(cropped.end(), row + left, row + right);
      }
      cursor.pixels = std::move(cropped);
      cursor.hot_x -= left;
      cursor.hot_y -= top;
      cursor.width = right - left;
      cursor.height = bottom - top;
    }
  }

  const size_t row_bytes = size_t(cursor.width + 7) / 8;
  cursor.mask.assign(row_bytes * size_t(cursor.height), 0);
  for (int y = 0; y < cursor.height; ++y) {
    for (int x = 0; x < cursor.width; ++x) {
      if (cursor.pixels[size_t(y) * cursor.width + x] != 0) {
        cursor.mask[size_t(y) * row_bytes + size_t(x) / 8] |= uint8_t(0x80u >> (x % 8));
      }
    }
  }
}

}  // namespace vskr
