#include "vskr_x11/capture_driver.h"

#include <algorithm>
#include <cstring>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/threads/time.h"
#include "flags/item.h"
#include "platform_x11/capture_pointer.h"
#include "platform_x11/monitors_list.h"
#include "vskr/engine/debug_log.h"

namespace vskr {
namespace {

const vexa::errlog g_log("mac_driver");
const vexa::errlog g_destructor_log("~mac_driver");
const flag::item g_read_monitors("2019-09-23 LIB-1043 read monitors in mac driver", false);

// At most one new frame per 0.1 s, however often the encoder asks: a
// faster rate costs CPU time for little a viewer could see.
constexpr int64_t k_min_frame_ms = 100;
// More boxes than this are read as their bounding box, in one request.
constexpr int64_t k_max_read_boxes = 32;
// The comparison without DAMAGE reports changes in tiles of this size.
constexpr int32_t k_tile = 64;
constexpr uint32_t k_kind_hook = 2;
constexpr uint32_t k_kind_stream = 6;
constexpr uint32_t k_kind_poll = 1;

void debug_line(const char* text) {
  if (debug_on(debug::osx)) g_log.log(text);
}

}  // namespace

x11_driver::x11_driver(std::unique_ptr<x11::power_facility> power)
    : queue_(std::make_unique<platform_x11::serial_queue>("vskr capture queue")), power_(std::move(power)) {
  // The background hold is taken by the first settings that ask for it;
  // the effects hold only once the setting comes back on after it was off.
  encoder_settings initial;
  initial.disable_background = false;
  desktop_driver::set_settings(initial);
  queue_->run_sync([this] {
    display_ = std::make_unique<platform_x11::display>();
    reader_ = std::make_unique<platform_x11::screen_reader>(*display_, true);
    watch_ = std::make_unique<platform_x11::screen_watch>(*display_);
    xtest_ = platform_x11::has_xtest(display_->get());
  });
  g_log.log("starting");
  queue_->run_sync([this] {
    handlers_stop();
    update_screen_configuration();
  });
  power_.start();
  queue_->run_sync([this] { handlers_start(); });
}

x11_driver::~x11_driver() {
  if (debug_on(debug::osx)) g_destructor_log.log("destructor called");
  try {
    queue_->run_sync([this] {
      handlers_stop();
      // What the viewer still held is let go where the pointer is now.
      if (last_buttons_ != 0 || posted_buttons_ != 0) post_mouse(0, pointer_now());
      watch_.reset();
      reader_.reset();
      display_.reset();
    });
  } catch (const vexa::exception& e) {
    g_destructor_log.log(e.description());
  }
  for (x11::optimisation_hold* hold : {&background_hold_, &effects_hold_}) {
    try {
      hold->release();
    } catch (const vexa::exception& e) {
      g_destructor_log.log(e.description());
    }
  }
  power_.stop();
}

void x11_driver::open_device(const std::string& device) {
  queue_->run_sync([&] {
    const bool changed = device != device_;
    const bool was_started = started_;
    device_ = device;
    if (was_started) handlers_stop();
    if (changed) update_screen_configuration();
    if (!frame_) {
      frame_ = vexa::refc_obj<x11_desktop_frame>(new x11_desktop_frame(capture_, k_bgr32));
      update_frame_monitors();
    }
    if (was_started) handlers_start();
  });
}

bool x11_driver::screen_info(vexa_abi::Rect* rect, pixel_format* format) {
  if (!frame_) return false;
  if (rect) *rect = capture_;
  if (format) *format = k_bgr32;
  return true;
}

void x11_driver::close() {
  queue_->run_sync([this] { handlers_stop(); });
}

void x11_driver::mouse_event(uint8_t buttons, const vexa_abi::Point& position) {
  power_.user_activity();
  queue_->run_sync([&] { post_mouse(buttons, position); });
}

void x11_driver::key_event(bool down, uint16_t type, uint32_t key) {
  power_.user_activity();
  input_.keyboard_event(down, type, key);
}

void x11_driver::set_clipboard(const clipboard_record& record) { clipboard_.set_text(record.text); }

void x11_driver::reset_clipboard() { clipboard_.reset(); }

void x11_driver::set_settings(const encoder_settings& next) {
  const auto follow = [](x11::optimisation_hold& hold, bool before, bool now) {
    if (now == before) return;
    if (now)
      hold.take();
    else
      hold.release();
  };
  follow(background_hold_, settings().disable_background, next.disable_background);
  follow(effects_hold_, settings().disable_effects, next.disable_effects);
  const bool kind_changed = next.desktop_driver != settings().desktop_driver;
  desktop_driver::set_settings(next);
  if (!kind_changed) return;
  queue_->run_sync([&] {
    use_damage_ = next.desktop_driver != k_kind_poll;
    if (!started_) return;
    handlers_stop();
    handlers_start();
  });
}

vexa::refc_obj<desktop_frame> x11_driver::grab_frame(const grab_request&) {
  if (!frame_) throw vexa::exception::function("get");
  vexa::refc_obj<x11_desktop_frame> frame;
  queue_->run_sync([&] {
    if (display_->lost()) return;
    static_cast<change_tracker&>(*frame_).reset();
    frame_->cursor_shape_changed = false;
    frame_->cursor_position_changed = false;
    capture_step();
    frame_->driver_kind = kind();
    cursor_step(*frame_);
    frame = frame_;
  });
  if (!frame) {
    g_log.log("lost the connection to the X server");
    throw desktop_frame::grab_error(0, -1);
  }
  clipboard_.poll(*frame);
  return frame;
}

bool x11_driver::local_user_active() {
  const vexa_abi::Point p = cursor_position();
  if (p.x != last_position_.x || p.y != last_position_.y) mouse_.add_mouse(p, uint32_t(vexa::relative_time()));
  return mouse_.recently_moved();
}

vexa_abi::Point x11_driver::cursor_position() {
  vexa_abi::Point p;
  queue_->run_sync([&] { p = pointer_now(); });
  return p;
}

uint32_t x11_driver::kind() const { return watch_ && watch_->damage() ? k_kind_stream : k_kind_hook; }

void x11_driver::update_screen_configuration() {
  pending_.clear();
  configuration_due_ = false;
  monitors_.fill(display_->get());
  const vexa_abi::Rect before = capture_;
  capture_.width = capture_.height = -1;
  for (const x11_monitor_list::entry& e : monitors_.entries) {
    if (e.name == device_) {
      capture_ = e.rect;
      break;
    }
  }
  if (capture_.width < 0 || capture_.height < 0) {
    capture_ = monitors_.bounds;
    device_.clear();
  }
  if (frame_ && !(capture_ == before)) {
    frame_ = vexa::refc_obj<x11_desktop_frame>(new x11_desktop_frame(capture_, k_bgr32));
    // The new frame's own mark is in root coordinates; the next capture
    // step marks the whole area in the frame's.
    static_cast<change_tracker&>(*frame_).reset();
  }
  update_frame_monitors();
  pending_.add_rect(capture_);
}

void x11_driver::update_frame_monitors() {
  if (!g_read_monitors.enabled() || !frame_) return;
  Region selection;
  std::vector<monitor_entry> next;
  std::vector<std::string> names;
  for (const x11_monitor_list::entry& e : monitors_.entries) {
    next.push_back({e.rect, false});
    names.push_back(e.name);
    if (device_.empty() || device_ == e.name) selection.add_rect(e.rect);
  }
  for (monitor_entry& m : next) m.selected = selection.overlaps(m.rect);
  if (next != frame_->monitors) frame_->monitors_changed = true;
  frame_->monitors.swap(next);
  frame_->monitor_names.swap(names);
}

void x11_driver::handlers_start() {
  debug_line("handlers_start");
  handlers_stop();
  watch_->set_damage(use_damage_);
  // After a start the whole area counts as changed: nothing was watched
  // while stopped.
  pending_.add_rect(capture_);
  debug_line("setting started to true");
  started_ = true;
}

void x11_driver::handlers_stop() {
  debug_line("handlers_stop");
  if (watch_) watch_->set_damage(false);
  debug_line("setting started to false");
  started_ = false;
}

bool x11_driver::monitors_moved() {
  const std::vector<platform_x11::monitor_area> now = platform_x11::read_monitors(display_->get());
  if (now.size() != monitors_.entries.size()) return true;
  for (size_t i = 0; i < now.size(); ++i) {
    if (now[i].id != monitors_.entries[i].id || !(now[i].rect == monitors_.entries[i].rect)) return true;
  }
  return false;
}

void x11_driver::capture_step() {
  const int64_t now = vexa::relative_time();
  if (stepped_ && now - last_step_ < k_min_frame_ms) return;
  stepped_ = true;
  last_step_ = now;
  try {
    const platform_x11::screen_watch::events seen = watch_->drain();
    if (seen.cursor_changed) cursor_due_ = true;
    if (seen.screen_changed || configuration_due_ || monitors_moved()) {
      debug_line("reconfigured");
      update_screen_configuration();
    }
  } catch (const vexa::exception& e) {
    // The frame is skipped; the next step tries the configuration again.
    g_log.log(e.description());
    configuration_due_ = true;
    return;
  }
  if (!started_) return;
  Region fresh;
  fresh.swap(pending_);
  if (watch_->damage()) {
    std::vector<vexa_abi::Rect> drawn;
    watch_->take_damage(drawn);
    for (const vexa_abi::Rect& r : drawn) fresh.add_rect(r);
    fresh.intersect(capture_);
    read_changes(fresh);
  } else {
    compare_all(fresh);
  }
}

void x11_driver::read_changes(Region& fresh) {
  // A monitor may reach beyond the screen; the server has no pixels there.
  fresh.intersect(reader_->screen());
  if (!fresh.is_not_empty()) return;
  int32_t stride = 0;
  uint8_t* pixels = frame_->pixels(stride);
  std::vector<vexa_abi::Rect> boxes;
  if (fresh.box_count() > k_max_read_boxes)
    boxes.push_back(fresh.extents());
  else
    fresh.get_rectangles(boxes, true, true, 0);
  for (const vexa_abi::Rect& b : boxes) {
    uint8_t* at = pixels + ptrdiff_t(b.y - capture_.y) * stride + ptrdiff_t(b.x - capture_.x) * 4;
    if (!reader_->read(b, at, stride)) {
      // The screen changed under the read: the frame is skipped and what
      // it should have read waits for the new configuration.
      pending_.add(fresh);
      configuration_due_ = true;
      return;
    }
  }
  fresh.translate(-capture_.x, -capture_.y);
  frame_->add_changed(fresh);
}

void x11_driver::compare_all(Region& fresh) {
  vexa_abi::Rect area = capture_;
  if (!area.clip(reader_->screen()) || area.width <= 0 || area.height <= 0) return;
  const int32_t row_bytes = area.width * 4;
  scratch_.resize(size_t(row_bytes) * size_t(area.height));
  if (!reader_->read(area, scratch_.data(), row_bytes)) {
    pending_.add(fresh);
    configuration_due_ = true;
    return;
  }
  int32_t stride = 0;
  // The area's first pixel in the frame.
  uint8_t* const origin =
      frame_->pixels(stride) + ptrdiff_t(area.y - capture_.y) * stride + ptrdiff_t(area.x - capture_.x) * 4;
  Region changed;
  for (int32_t ty = 0; ty < area.height; ty += k_tile) {
    for (int32_t tx = 0; tx < area.width; tx += k_tile) {
      const vexa_abi::Rect global{area.x + tx, area.y + ty, std::min(k_tile, area.width - tx),
                                  std::min(k_tile, area.height - ty)};
      const auto frame_row = [&](int32_t y) { return origin + ptrdiff_t(y) * stride + ptrdiff_t(tx) * 4; };
      const auto read_row = [&](int32_t y) { return scratch_.data() + ptrdiff_t(y) * row_bytes + ptrdiff_t(tx) * 4; };
      const size_t bytes = size_t(global.width) * 4;
      bool differs = fresh.overlaps(global);
      for (int32_t y = ty; !differs && y < ty + global.height; ++y) differs = std::memcmp(frame_row(y), read_row(y), bytes) != 0;
      if (!differs) continue;
      for (int32_t y = ty; y < ty + global.height; ++y) std::memcpy(frame_row(y), read_row(y), bytes);
      changed.add_rect(global);
    }
  }
  changed.translate(-capture_.x, -capture_.y);
  frame_->add_changed(changed);
}

void x11_driver::cursor_step(x11_desktop_frame& frame) {
  const vexa_abi::Point p = pointer_now();
  if (p.x != frame.cursor_position.x || p.y != frame.cursor_position.y) {
    frame.cursor_position = p;
    frame.cursor_position_changed = true;
  }
  if (!cursor_due_) return;
  cursor_due_ = false;
  platform_x11::cursor_picture picture;
  if (!platform_x11::read_cursor(display_->get(), picture) || picture.argb.empty()) return;
  if (picture.argb == cursor_cache_) return;
  cursor_cache_ = picture.argb;
  cursor_image cursor;
  cursor.hot_x = picture.hot_x;
  cursor.hot_y = picture.hot_y;
  cursor.width = picture.width;
  cursor.height = picture.height;
  cursor.pixels = std::move(picture.argb);
  // X cursor images carry premultiplied alpha already.
  prepare_cursor(cursor, false);
  frame.cursor_hot_spot = vexa_abi::Point{cursor.hot_x, cursor.hot_y};
  frame.cursor_width = cursor.width;
  frame.cursor_height = cursor.height;
  frame.cursor_pixels = std::move(cursor.pixels);
  frame.cursor_mask = std::move(cursor.mask);
  frame.cursor_shape_changed = true;
  g_log.log_fmt_ii("updating cursor: %1% x %2%", picture.width, picture.height);
}

vexa_abi::Point x11_driver::pointer_now() {
  vexa_abi::Point root;
  if (display_ && !display_->lost() && platform_x11::pointer_position(display_->get(), root))
    pointer_ = vexa_abi::Point{root.x - capture_.x, root.y - capture_.y};
  return pointer_;
}

void x11_driver::post_mouse(uint8_t buttons, const vexa_abi::Point& position) {
  const vexa_abi::Point at{std::clamp(position.x, 0, std::max(capture_.width - 1, 0)),
                           std::clamp(position.y, 0, std::max(capture_.height - 1, 0))};
  last_position_ = at;
  last_buttons_ = buttons & 7;
  if (!display_ || display_->lost()) return;
  Display* d = display_->get();
  if (!xtest_) {
    g_log.log_fmt_i("CGPostMouseEvent failed %1%", 0);
    return;
  }
  platform_x11::error_trap trap(d);
  bool posted = true;
  if (buttons & 0x18) {
    // One wheel bit is one click of X button 4 (up) or 5 (down).
    for (const auto& [bit, button] : {std::pair{0x08, 4u}, std::pair{0x10, 5u}}) {
      if (buttons & bit) posted = platform_x11::post_button(d, button, true) && platform_x11::post_button(d, button, false) && posted;
    }
  } else {
    posted = platform_x11::post_motion(d, vexa_abi::Point{capture_.x + at.x, capture_.y + at.y});
    const bool swap = settings().swap_mouse23_buttons;
    const uint8_t centre = swap ? 4 : 2;
    const uint8_t secondary = swap ? 2 : 4;
    // Bit n - 1 for X button n: 1 primary, 2 centre, 3 secondary.
    const uint8_t wanted = uint8_t((buttons & 1 ? 1 : 0) | (buttons & centre ? 2 : 0) | (buttons & secondary ? 4 : 0));
    // Releases first, so that a change from one button to another never
    // shows both held.
    for (const bool down : {false, true}) {
      for (unsigned button = 1; button <= 3; ++button) {
        const uint8_t bit = uint8_t(1u << (button - 1));
        const bool held = (wanted & bit) != 0;
        if (held == down && held != ((posted_buttons_ & bit) != 0))
          posted = platform_x11::post_button(d, button, down) && posted;
      }
    }
    posted_buttons_ = wanted;
  }
  const int error = trap.sync();
  if (!posted || error != 0) g_log.log_fmt_i("CGPostMouseEvent failed %1%", error);
}

}  // namespace vskr

namespace vskr::x11 {

vexa::refc_obj<desktop_driver> create_x11_driver(const vexa::executor&) {
  return vexa::refc_obj<desktop_driver>(new x11_driver());
}

}  // namespace vskr::x11
