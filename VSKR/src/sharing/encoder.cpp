#include "vskr/sharing/encoder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/core/exception.h"
#include "base/log/fmt.h"
#include "base/system/sysquery.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "base/threads/time.h"
#include "flags/item.h"
#include "vskr/engine/debug_log.h"
#include "vskr/engine/executors.h"
#include "vskr/protocol/handshake.h"
#include "vskr/protocol/rect_payloads.h"
#include "vskr/sharing/platform_hooks.h"
#include "vskr/sharing/proxy_functions.h"

namespace vskr {
namespace {

const flag::item g_send_first_user_active("2020-02-28 LIB-1033 send first user active", false);
const flag::item g_read_skip_throttling("2021-11-26 LIB-1217 read skip throttling", false);
const flag::item g_whiteboard_proxy("2022-08-02 LIB-1263 add whiteboard proxy on linux", true);
const flag::item g_clear_canvas_at_end("2022-07-12 LIB-1258 clear the remote canvas on linux when session ends", true);
const flag::item g_release_mouse("2019-06-28 LIB-1033 release mouse when user active", false);
const flag::item g_update_pointer("2022-11-01 QUORLUMVAR-6151 update whiteboard pointer", true);
const flag::item g_clipboard_focus_flush("2018-11-26 LIB-961 reimplement clipboard focus change flush", true);
const flag::item g_black_screen_local_input("2019-01-21 LIB-980 disable local input when black screen is enabled",
                                            false);
const flag::item g_check_allowed_app("2019-06-28 LIB-1033 check allowed control app", false);

const vexa::errlog g_settings_log("encoder");

int32_t significant_bits(int32_t value) {
  int32_t bits = 0;
  for (; value >= 1; value /= 2) ++bits;
  return bits;
}

}  // namespace

encoder::encoder(vexa::refc_obj<encoder_ifc::transport> transport)
    : cpu_count_(vexa::hardware_threads()),
      cpu_bits_(significant_bits(cpu_count_)),
      last_update_time_(vexa::relative_time()),
      last_stats_time_(last_update_time_),
      executor_(create_thread_executor()),
      transport_(std::move(transport)) {
  set_target(&pending_);
  init_log();
}

encoder::~encoder() {
  quietly([&] { stop_thread_executor(executor_); });
  vexa::cpu_usage_monitor::destroy(cpu_monitor_);
  cpu_monitor_ = nullptr;
  quietly([&] { do_stop(); });
  // The stream base outlives the buffer it writes into.
  quietly([&] { set_target(nullptr); });
}

void encoder::stop() {
  post([](encoder& e) { e.do_stop(); });
}

void encoder::received(const netbuf& packet) {
  ++pending_receive_;
  post([packet](encoder& e) { e.received_(packet); });
}

void encoder::set_settings(const encoder_settings& settings) {
  post([settings](encoder& e) { e.apply_settings(settings); });
}

void encoder::start() {
  post([](encoder& e) { e.do_start(); });
}

void encoder::freeze() {
  post([](encoder& e) {
    if (e.driver_) e.driver_->freeze();
  });
}

void encoder::set_local_whiteboard(uint8_t mode) {
  post([mode](encoder& e) { quietly([&] { e.whiteboard1_.get()->set_mode(mode); }); });
}

void encoder::call_proxy_function(const netbuf& packet) { run_proxy_function(packet); }

void encoder::flush() {
  stream_out_nb::commit();
  if (pending_.empty()) return;
  netbuf sending;
  sending.swap(pending_);
  if (transport_) transport_->send(sending);
}

vexa::refc_obj<desktop_driver> encoder::create_desktop_driver() { return x11::x11_driver(executor_); }

vexa::refc_obj<whiteboard_driver> encoder::create_whiteboard(int index) {
  return x11::create_whiteboard(uint8_t(index));
}

void encoder::do_start() {
  log_.log("started");
  if (g_send_first_user_active.enabled()) {
    quietly([&] { transport_.get()->user_active(true); });
  }
  try {
    driver_ = create_desktop_driver();
  } catch (const vexa::exception& e) {
    log_.log_fmt_s("cannot create desktop driver: %1%", e.description());
    do_stop();
    return;
  }
  encoder_settings copy = settings_;
  settings_.mark_obsolete();
  apply_settings(copy);
  whiteboard0_ = create_whiteboard(0);
  whiteboard1_ = create_whiteboard(1);
  init_log();
  started_ = true;

  try {
    if (g_read_skip_throttling.enabled()) {
      const char* value = std::getenv("QUOR_VSKR_CPU_THROTTLING");
      if (value && std::strcmp(value, "false") == 0) throw vexa::exception("skip throttling");
    }
    cpu_monitor_ = vexa::cpu_usage_monitor::create(500, true);
    log_.log("using CPU monitor");
  } catch (...) {
    log_.log("not using thread usage monitor");
  }

  protocol_state_ = 1;
  server_write_version(*this);
  commit();
  log_.log("protocol version string sent");
}

void encoder::do_stop() {
  vexa::refc_obj<desktop_driver> driver = std::move(driver_);
  vexa::refc_obj<encoder_ifc::transport> transport = std::move(transport_);
  vexa::refc_obj<whiteboard_driver> boards[2] = {std::move(whiteboard0_), std::move(whiteboard1_)};
  if (!g_whiteboard_proxy.enabled() && g_clear_canvas_at_end.enabled()) {
    for (auto& board : boards) {
      if (board) quietly([&] { board->clear_at_end(); });
    }
  }
  log_.log_fmt_i("stopping encoder: %1%", driver ? 1 : 0);
  if (!pressed_keys_.empty()) {
    log_.log("releasing keys");
    const std::set<uint32_t> keys = std::exchange(pressed_keys_, {});
    for (const uint32_t key : keys) quietly([&] { driver.get()->key_event(false, 0, key); });
  }
  if (mouse_held_) {
    log_.log("releasing mouse");
    mouse_held_ = false;
    if (g_release_mouse.enabled()) {
      log_.log("releasing mouse");
      quietly([&] { driver.get()->mouse_event(0, injected_position_); });
    }
  }
  quietly([&] { driver.get()->close(); });
  // The desktop is let go of (keys and buttons up, power and background
  // given back, the boards closed) before the transport hears of the stop,
  // so that whoever ends the stream on that word finds it restored.
  const bool had_driver = bool(driver);
  driver.reset();
  for (auto& board : boards) board.reset();
  quietly([&] { transport.get()->disconnect(); });
  if (had_driver) log_stop_statistics();
}

void encoder::log_stop_statistics() {
  const auto per = [](const stats_total& sum, uint64_t count) {
    return count == 0 ? -1.0 : double(sum.total_sum) / double(count);
  };
  const rect_encoder::statistics& s = rects_.stats();
  log_.log("encoding stats:");
  const auto said = [&](const char* text, double value) {
    vexa::fmt f(text);
    f.add(std::to_string(value));
    log_.log(f.str());
  };
  said("  encoding: %1% ms/frame", encode_ms_.average());
  said("  encoding: %1% bytes/frame", update_bytes_.average());
  said("  jpeg_times: %1% ms/frame", s.jpeg_ms.average());
  said("  rle_bytes: %1% ms/frame", per(s.tile_bytes, s.zrle_pixels.total_count));
  said("  zrle_times: %1% ms/frame", per(s.deflate_ms, s.zrle_pixels.total_count));
}

void encoder::apply_settings(const encoder_settings& next) {
  if (next.black_screen_text != settings_.black_screen_text) {
    update_options_ &= ~uint64_t(update_option::black_screen);
    if (!next.black_screen_text.empty()) {
      g_settings_log.log("black screen not supported");
      int64_t none = 0;
      quietly([&] { transport_.get()->black_screen_end(none); });
    }
    update_options_ |= 0x08;
  }
  if (next.whiteboard_timeout != settings_.whiteboard_timeout) {
    g_settings_log.log("setting timeout");
    quietly([&] { whiteboard0_.get()->set_timeout(std::max(next.whiteboard_timeout, 1)); });
  }
  if (g_update_pointer.enabled() && next.whiteboard_file != settings_.whiteboard_file) {
    g_settings_log.log("setting pointer");
    const vexa::refc_obj<whiteboard_pointer> pointer(new whiteboard_pointer(next.whiteboard_file));
    quietly([&] { whiteboard0_.get()->set_pointer(pointer); });
    quietly([&] { whiteboard1_.get()->set_pointer(pointer); });
  }
  const bool notify_switched_on = !settings_.clipboard_notify && next.clipboard_notify;
  settings_ = next;
  if (g_clipboard_focus_flush.enabled() && notify_switched_on) {
    if (driver_) driver_->reset_clipboard();
    pending_clipboard_.clear();
    clipboard_pending_ = false;
  }
  if (driver_) driver_->set_settings(settings_);
}

void encoder::check_user_active(bool from_input) {
  bool user_active = false;
  bool allowed_app = true;
  if (driver_) {
    if (g_black_screen_local_input.enabled()) {
      if (!local_input_blocked(settings_)) user_active = driver_->local_user_active();
    } else if (!(settings_.disable_local && settings_.local_block_allowed) && settings_.black_screen_text.empty()) {
      user_active = driver_->local_user_active();
    }
  }
  if (g_send_first_user_active.enabled() && first_user_active_) {
    first_user_active_ = false;
    if (!user_active) transport_.get()->user_active(false);
  } else if (user_active != last_user_active_) {
    log_.log_fmt_i("user_active: %1%", user_active ? 1 : 0);
    transport_.get()->user_active(user_active);
  }
  if (g_check_allowed_app.enabled()) {
    if (!user_active && from_input && !settings_.app_filter.children.empty() && driver_) {
      allowed_app = driver_->allowed_app_active();
    } else {
      allowed_app = last_allowed_app_;
    }
  }
  const bool was_prevented = last_user_active_ || !last_allowed_app_;
  const bool prevented = user_active || !allowed_app;
  last_user_active_ = user_active;
  last_allowed_app_ = allowed_app;
  if (prevented == was_prevented) return;
  log_.log_fmt_ii("prevent control user_active: %1% allowed_app: %2%", user_active ? 1 : 0, allowed_app ? 1 : 0);
  if (!prevented) return;
  release_held_input();
}

void encoder::release_held_input() {
  if (!pressed_keys_.empty()) {
    log_.log("releasing keys");
    const std::set<uint32_t> keys = std::exchange(pressed_keys_, {});
    for (const uint32_t key : keys) driver_.get()->key_event(false, 0, key);
  }
  if (mouse_held_) {
    mouse_held_ = false;
    if (g_release_mouse.enabled()) {
      log_.log("releasing mouse");
      driver_.get()->mouse_event(0, injected_position_);
    }
  }
}

void encoder::read_encodings(const std::set<int32_t>& set) {
  const auto has = [&](int32_t number) { return set.count(number) != 0; };
  cap_cursor_pos_ = has(encoding::cursor_pos);
  cap_cursor_shape_ = has(encoding::cursor);
  cap_focus_rect_ = has(encoding::focus_rect);
  cap_unicode_keys_ = has(encoding::unicode_keys);
  cap_unicode_clipboard_ = has(encoding::unicode_clipboard);
  cap_zip_clipboard_ = has(encoding::zip_clipboard);
  cap_pixel_format_ = has(encoding::pixel_format);
  cap_update_options_ = has(encoding::update_options);
  cap_back_buffer_ = has(encoding::back_buffer);
  cap_monitor_streams_ = has(encoding::monitor_streams);
  cap_accept_encodings_ = has(encoding::accept_encodings);
  cap_copy_rect_ = has(encoding::copy_rect);
}

void encoder::post_update_after(int64_t delay_ms) {
  vexa::schedule_task_executor(vexa::relative_time() + delay_ms, vexa::stt_absolute, executor_,
                               vexa::runnable_of([self = vexa::refc_obj<encoder>(this)] { self->run_update(); }));
}

void encoder::run_update() {
  const vexa::refc_obj<encoder> self(this);
  try {
    send_update();
  } catch (const vexa::exception& e) {
    log_.log_fmt_s("error %1%", e.description());
    stop();
  } catch (...) {
    log_.log("unknown error");
    stop();
  }
}

}  // namespace vskr
