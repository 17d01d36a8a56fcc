// The encoder's input: the server side of the handshake, the viewer's
// messages, and the keyboard and pointer events that may reach the desktop.

#include <chrono>
#include <thread>

#include "base/core/exception.h"
#include "base/log/fmt.h"
#include "base/system/platform.h"
#include "base/threads/time.h"
#include "flags/item.h"
#include "vskr/engine/debug_log.h"
#include "vskr/protocol/handshake.h"
#include "vskr/protocol/incomplete.h"
#include "vskr/protocol/rect_payloads.h"
#include "vskr/sharing/encoder.h"

namespace vskr {
namespace {

const flag::item g_keyboard_filter("2019-06-28 LIB-1033 use keyboard filter", false);
const flag::item g_check_allowed_app("2019-06-28 LIB-1033 check allowed control app", false);

// The most encodings of one SetEncodings that are kept.
constexpr size_t k_max_encodings = 256;

// A pixel format the encoder can translate to: 8, 16 or 32 bits per pixel,
// and for true colour every channel a non-zero maximum that fits, shifted,
// in the pixel.
bool usable_client_format(const pixel_format& f) {
  if (f.bpp != 8 && f.bpp != 16 && f.bpp != 32) return false;
  if (!f.true_colour) return true;
  for (const channel* c : {&f.red, &f.green, &f.blue}) {
    if (c->max == 0 || c->shift >= 32) return false;
    if ((uint64_t(c->max) << c->shift) >> f.bpp != 0) return false;
  }
  return true;
}

}  // namespace

void encoder::received_(const netbuf& block) {
  received_bytes_.add(uint64_t(block.size()), uint64_t(vexa::relative_time()));
  const int32_t pending = --pending_receive_;
  stream_in_nb& in = input_;
  in.add(block);
  in.compact = false;
  first_input_ = true;
  try {
    while (in.remaining() > 0) {
      if (!parse_one(in)) break;
      in.consume();
    }
  } catch (const incomplete&) {
    // The message is parsed again from its start when more has come.
  } catch (const vexa::exception& e) {
    // Viewer garbage ends the stream: nothing after it could be read.
    log_.log_fmt_s("client message failed: %1%", e.description());
    flush();
    do_stop();
    return;
  }
  flush();
  if (pending == 0) {
    if (requested_.is_not_empty() && !update_scheduled_) {
      schedule_update(0);
    } else if (cpu_monitor_) {
      vexa::cpu_usage_monitor::sample(cpu_monitor_, cpu_system_, cpu_user_, false);
    }
  }
}

bool encoder::parse_one(stream_in_nb& in) {
  switch (protocol_state_) {
    case 1:
      version_3_9_ = server_read_version(in, *this);
      protocol_state_ = 2;
      return true;
    case 2:
      server_read_security_type(in, *this);
      protocol_state_ = 3;
      return true;
    case 3:
      server_read_client_init(in);
      client_init(in);
      return true;
    case 4: break;
    default:
      log_.log("invalid init state.");
      throw vexa::exception("received_");
  }

  const client_message message = read_client_message(in);
  if (const auto* m = std::get_if<set_pixel_format_message>(&message)) {
    set_pixel_format(m->format);
  } else if (const auto* m = std::get_if<set_encodings_message>(&message)) {
    set_encodings(m->encodings);
  } else if (const auto* m = std::get_if<vskr::update_request>(&message)) {
    update_request(*m);
    request_statistics();
  } else if (const auto* m = std::get_if<key_event_message>(&message)) {
    key_event(*m);
  } else if (const auto* m = std::get_if<pointer_event_message>(&message)) {
    pointer_event(*m);
  } else if (const auto* m = std::get_if<clipboard_record>(&message)) {
    client_cut_text(*m);
  }
  return true;
}

void encoder::client_init(stream_in&) {
  driver_.get()->open();
  server_init init;
  vexa_abi::Rect screen{0, 0, -1, -1};
  pixel_format capture;
  if (!driver_->screen_info(&screen, &capture)) throw vexa::exception("cannot get screen size");
  // The viewer learns the format the updates use until it sets its own.
  init.format = client_format_;
  init.width = uint32_t(std::max(screen.width, 0));
  init.height = uint32_t(std::max(screen.height, 0));
  for (auto* board : {&whiteboard0_, &whiteboard1_}) {
    if (*board) (*board)->set_screen_rect(screen);
  }
  if (whiteboard0_) whiteboard0_->set_timeout(std::max(settings_.whiteboard_timeout, 1));
  if (!settings_.whiteboard_file.empty()) {
    log_.log("setting pointer");
    const vexa::refc_obj<whiteboard_pointer> pointer(new whiteboard_pointer(settings_.whiteboard_file));
    for (auto* board : {&whiteboard0_, &whiteboard1_}) {
      if (*board) (*board)->set_pointer(pointer);
    }
  }
  init.name = desktop_name_of(xstd::get_hostname());
  server_write_init(*this, init);
  protocol_state_ = 4;
}

void encoder::set_pixel_format(const pixel_format& format) {
  if (!usable_client_format(format)) throw vexa::exception("pixel format not usable");
  if (pixel_format_equal(format, client_format_)) {
    log_.log("client pixel format same");
  } else {
    update_translation_ = true;
    tracker_.add_changed(Region(vexa_abi::Rect{0, 0, std::max(desktop_width_, 0), std::max(desktop_height_, 0)}));
    log_.log("client pixel format received:");
    log_.log_fmt_i("  BPP         : %1%", format.bpp);
    log_.log_fmt_i("  color depth : %1%", format.depth);
    log_.log_fmt_i("  true color  : %1%", format.true_colour ? 1 : 0);
    log_.log_fmt_ii("  red (m/s)   : %1%/%2%", int(format.red.max), int(format.red.shift));
    log_.log_fmt_ii("  green (m/s) : %1%/%2%", int(format.green.max), int(format.green.shift));
    log_.log_fmt_ii("  blue (m/s)  : %1%/%2%", int(format.blue.max), int(format.blue.shift));
  }
  client_format_ = format;
  rects_.client_format = format;
  announce_pixel_format_ = true;
  driver_.get()->pixel_format_changed();
}

void encoder::set_encodings(const std::vector<int32_t>& list) {
  preferred_encoding_ = 0;
  encodings_.clear();
  log_.log("encodings received:");
  // A longer list keeps its first entries only.
  const size_t kept = std::min(list.size(), k_max_encodings);
  for (size_t i = 0; i < kept; ++i) {
    const int32_t number = list[i];
    log_.log_fmt_s("   %1%", encoding_to_string(number));
    encodings_.insert(number);
    if (preferred_encoding_ == 0 && (number == encoding::zrle || number == encoding::jpg)) {
      preferred_encoding_ = uint8_t(number);
    }
  }
  read_encodings(encodings_);
  if (cap_pixel_format_) announce_pixel_format_ = true;
  if (cap_unicode_keys_ || cap_unicode_clipboard_) unicode_due_ = true;
  if (cap_zip_clipboard_ && cap_update_options_) update_options_ |= update_option::zip_clipboard;
  if (cap_accept_encodings_) accept_encodings_due_ = true;
}

void encoder::request_statistics() {
  const int64_t now = vexa::relative_time();
  request_intervals_.add(uint64_t(std::max<int64_t>(now - last_update_time_, 0)), uint64_t(now));
  last_update_time_ = now;
  if (now - last_stats_time_ < 51001) return;
  last_stats_time_ = now;
  const auto mean = [](uint64_t sum, uint64_t count) { return count == 0 ? 0 : sum / count; };
  const auto line = [&](const char* text, uint64_t a) {
    vexa::fmt f(text);
    f.add(std::to_string(a));
    log_.log(f.str());
  };
  const uint64_t frames = encode_ms_.window.count();
  line("encoding stats (%1% fps):", frames / 60);
  vexa::fmt times("  encode_times: %1% ms/frame %2% bytes/frame");
  times.add(std::to_string(mean(encode_ms_.window.sum(), frames)));
  times.add(std::to_string(mean(update_bytes_.window.sum(), update_bytes_.window.count())));
  log_.log(times.str());
  const struct {
    const char* text;
    const stats_window* window;
  } rows[] = {{"  delay_times: %1% ms", &request_intervals_},
              {"  wait_times: %1% ms", &wait_ms_},
              {"  should_encode: %1% ms", &analysis_ms_},
              {"  grab_times: %1% ms", &grab_ms_}};
  for (const auto& row : rows) {
    if (row.window->sum() >= 60) line(row.text, row.window->sum() / 60);
  }
}

void encoder::client_cut_text(clipboard_record record) {
  if (record.text.size() > clipboard_inflate_limit) throw vexa::exception("clipboard text too large");
  if (first_input_) {
    check_user_active(true);
    first_input_ = false;
  }
  if (!settings_.control_clipboard || !settings_.clipboard_accept || !control_gate_open()) return;
  clipboard_decode(record, cap_unicode_clipboard_, cap_zip_clipboard_ && (record.flags & cut_text_compressed) != 0);
  driver_.get()->set_clipboard(record);
}

void encoder::key_event(const key_event_message& event) {
  if (paused()) {
    log_.log("paused - ignore keyboard event");
    return;
  }
  if (!settings_.control_keyboard) return;
  if (first_input_) {
    check_user_active(true);
    first_input_ = false;
  }
  uint32_t raise = 0;
  bool send = true;
  if (g_keyboard_filter.enabled() && event.method == 0) {
    if (event.down) {
      for (const key_filter& filter : settings_.key_filters) {
        if (filter.key != event.key) continue;
        if (!std::includes(filter_keys_.begin(), filter_keys_.end(), filter.down.begin(), filter.down.end())) continue;
        switch_count_ += filter.switch_ ? 1 : 0;
        log_.log("key is forbidden");
        return;
      }
      filter_keys_.insert(event.key);
    } else {
      const bool held = filter_keys_.erase(event.key) > 0;
      if (filter_keys_.empty() && switch_count_ != 0) {
        raise = !last_user_active_ && !settings_.app_filter.children.empty() ? switch_count_ : 0;
        switch_count_ = 0;
      }
      if (!held) {
        log_.log("key is forbidden");
        send = false;
      }
    }
  }
  if (send && control_gate_open()) keyboard_event(event.down, event.method, event.key);
  if (raise != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    log_.log("raising allowed app");
    driver_.get()->raise_allowed_app(raise);
  }
}

void encoder::keyboard_event(bool down, uint16_t flags, uint32_t key) {
  if (debug_on(debug::encoder)) log_.log("keyboard_event");
  if (flags == 0 && down) pressed_keys_.insert(key);
  if (flags == 0 && !down) {
    if (!pressed_keys_.count(key)) log_.log_fmt_s("not pressed: %1%", std::to_string(key));
    pressed_keys_.erase(key);
    if (key == 0xFFE9) {
      for (const uint32_t tab : {0xFF09u, 0xFF89u}) {
        if (!pressed_keys_.erase(tab)) continue;
        if (debug_on(debug::encoder)) log_.log("releasing tab");
        try {
          driver_.get()->key_event(false, 0, tab);
        } catch (...) {
        }
      }
    }
  }
  driver_.get()->key_event(down, flags, key);
}

void encoder::pointer_event(const pointer_event_message& event) {
  if (paused()) {
    log_.log("paused - ignore mouse event");
    return;
  }
  const vexa_abi::Point at{event.x, event.y};
  const bool inside = focus_rect_.width < 0 || focus_rect_.height < 0
                          ? at.x <= desktop_width_ && at.y <= desktop_height_
                          : at.x >= focus_rect_.x && at.x <= focus_rect_.x + focus_rect_.width &&
                                at.y >= focus_rect_.y && at.y <= focus_rect_.y + focus_rect_.height;
  if (!inside) {
    log_.log_fmt_ii("cursor outside x:%1% y:%2%", at.x, at.y);
    return;
  }
  viewer_pointer_ = at;
  viewer_pointer_time_ = vexa::relative_time();

  // A platform without whiteboards answers as one that does not support
  // them, rather than failing every pointer event.
  if (whiteboard0_ && ((event.buttons & 0x60) != 0 || settings_.accept_whiteboard)) {
    whiteboard0_->pointer_event(event.buttons, at);
  }
  const bool supported = whiteboard0_ && whiteboard0_->supported() && whiteboard1_ && whiteboard1_->supported();
  if (!supported && whiteboard_notice_) {
    whiteboard_notice_ = false;
    transport_.get()->message("Whiteboard is not supported for this platform.");
  }
  if (!settings_.control_mouse) return;
  if (first_input_) {
    check_user_active(true);
    first_input_ = false;
  }
  if (event.buttons & 0x20) return;

  if (control_gate_open()) {
    const bool allowed = !(g_check_allowed_app.enabled() && !settings_.app_filter.children.empty()) ||
                         driver_.get()->allowed_app_at(at, at);
    if (allowed) {
      injected_position_ = at;
      injected_mask_ = event.buttons;
      mouse_held_ = event.buttons != 0;
      driver_.get()->mouse_event(event.buttons, at);
    }
  } else if (event.buttons == 0 && last_mask_ != 0 && g_check_allowed_app.enabled() && !last_user_active_ &&
             !last_allowed_app_ && driver_.get()->allowed_app_at(press_position_, at)) {
    log_.log("faking mouse click on allowed app");
    driver_->mouse_event(1, at);
    driver_->mouse_event(0, at);
  }
  if (event.buttons != 0 && event.buttons != last_mask_) press_position_ = at;
  last_pointer_ = at;
  last_mask_ = event.buttons;
}

}  // namespace vskr
