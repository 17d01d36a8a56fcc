// The decoder's requests, view control and input: when a
// FramebufferUpdateRequest goes out and what it carries, the viewer's
// rectangle and focus, the keyboard mode, and the pointer and key events
// sent to the sharing side.

#include <chrono>
#include <thread>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/tasks/timed_task.h"
#include "base/threads/time.h"
#include "flags/item.h"
#include "vskr/engine/debug_log.h"
#include "vskr/protocol/messages.h"
#include "vskr/viewer/decoder.h"

namespace vskr {
namespace {

const flag::item g_rgb_pixels("2021-03-09 LIB-1171 improve support for rgb pixels", true);
const flag::item g_annotation_without_control(
    "2018-07-17 QUORLUMVAR-5084 enable annotation tools when remote desktop control is disabled", false);
const flag::item g_delay_input_after_clipboard("2021-02-19 LIB-1164 delay user inputs after clipboard", false);
const flag::item g_wait_focus_on_mouse_down("2021-02-28 LIB-1164 wait for focus on mouse down", false);
const flag::item g_update_input_method("2022-11-08 QUORLUMVAR-6155 update input method on layout change", false);
const flag::item g_send_clipboard_status("2019-01-08 LIB-970 send viewer clipboard status", false);
const flag::item g_combine_focus("2019-09-23 LIB-1043 combine focus events within 100ms", false);

const vexa::errlog g_log("vskr_decoder");
const vexa::errlog g_key_log("key");

constexpr int64_t k_focus_window_ms = 100;
constexpr int64_t k_mouse_down_wait_ms = 100;
// Moves with unchanged buttons are dropped while this many newer events
// wait behind them.
constexpr int32_t k_pointer_backlog = 4;

bool has_size(const vexa_abi::Rect& r) { return r.width >= 0 && r.height >= 0; }

bool inside(const vexa_abi::Rect& r, const vexa_abi::Rect& v) {
  return r.x >= v.x && r.y >= v.y && int64_t{r.x} + r.width <= int64_t{v.x} + v.width &&
         int64_t{r.y} + r.height <= int64_t{v.y} + v.height;
}

std::string format_text(const pixel_format& f) {
  return std::to_string(f.bpp) + "/" + std::to_string(f.depth) + (f.true_colour ? " tc" : " map");
}

}  // namespace

// --- Posting ----------------------------------------------------------------

void decoder::post_after(int64_t delay_ms, void (decoder::*m)(int32_t)) {
  const vexa::fut<int> timer = vexa::ptimer(vexa::relative_time() + delay_ms);
  vexa::start_member_call(executor_.as_executor(), vexa::refc_obj<decoder>(this), m, timer);
}

void decoder::request_update(bool incremental) {
  g_log.log_fmt_i("request2:%1%", incremental ? 1 : 0);
  post(&decoder::send_update_request, incremental);
}

void decoder::set_focus_rect(const vexa_abi::Rect& rect) { post(&decoder::set_focus_rect_, rect); }
void decoder::set_direct_keys(const std::string& keys) { post(&decoder::set_direct_keys_, keys); }
void decoder::set_keyboard_mode(decoder_keyboard_mode mode) { post(&decoder::set_keyboard_mode_, mode); }
void decoder::set_control_allowed(bool allowed) { post(&decoder::set_control_allowed_, allowed); }
void decoder::set_debug_flags(debug_changes flags) { post(&decoder::set_debug_flags_, flags); }

void decoder::pointer(int32_t x, int32_t y, uint32_t mask) {
  pending_pointer_events_.fetch_add(1);
  post(&decoder::handle_pointer, vexa_abi::Point{x, y}, mask);
}

void decoder::key(int32_t method, bool down, uint32_t key) {
  post(&decoder::handle_key, static_cast<uint32_t>(method), down, key);
}

void decoder::visible(bool on) { post(&decoder::handle_visible, on); }
void decoder::focus(bool on) { post(&decoder::handle_focus, on, true, int32_t{0}); }

void decoder::layout_changed(uint32_t value) {
  const auto v = static_cast<int32_t>(value);
  if (layout_state_.exchange(v) == v) return;
  post(&decoder::report_input_state_task);
}

bool decoder::unicode_enabled() { return unicode_keys_ && keyboard_mode_ == keyboard_local; }

void decoder::view_event(int32_t& kind) { post(&decoder::forward_view_event, kind); }

void decoder::forward_view_event(int32_t kind) { transport_->view_event(kind); }

// --- Requests ---------------------------------------------------------------

void decoder::send_now(netbuf& data) {
  if (data.empty()) return;
  add_statistic(decoder_stat::send_bytes, static_cast<unsigned long>(data.size()));
  transport_->send(data);
}

void decoder::send_update_request(bool incremental) {
  if (!incremental) full_update_needed_ = true;
  if (protocol_state_ != state_messages && protocol_state_ != state_update) return;
  netbuf buffer;
  stream_out_nb out(&buffer);
  build_update_request(out);
  out.commit();
  send_now(buffer);
}

void decoder::build_update_request(stream_out& out) {
  last_request_time_ = vexa::relative_time();
  if (debug_on(debug::decoder)) g_log.log_fmt_i("request full:%1%", full_update_needed_ ? 1 : 0);

  if (pending_pixel_format_.bpp != 0) {
    g_log.log_fmt_s("new pf:%1%", format_text(pending_pixel_format_));
    if (!peer_sends_pixel_format_) {
      // A sharing side that never announces its format switches with our
      // request; the recording must see the switch where it happens.
      g_log.log("old pixel format change");
      server_pixel_format_ = pending_pixel_format_;
      // A rectangle waiting for its pixels may now need fewer bytes.
      input_.retry();
      build_colour_table();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      netbuf synthetic;
      {
        stream_out_nb rec(&synthetic);
        write_u8(rec, static_cast<uint8_t>(server_message_type::framebuffer_update));
        write_u8(rec, 0);
        write_plain_u16(rec, 1);
        write_rect_header(rec, rect_header{0, 0, 0, 0, encoding::pixel_format});
        write_pixel_format(rec, pending_pixel_format_);
        rec.commit();
      }
      transport_->record(synthetic);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    write_set_pixel_format(out, pending_pixel_format_);
    pending_pixel_format_.bpp = 0;
    full_update_needed_ = true;
  }

  if (pending_encoding_ != 0) {
    g_log.log_fmt_i("new encodings:%1%", pending_encoding_);
    write_set_encodings(out, viewer_encodings(pending_encoding_));
    pending_encoding_ = 0;
    full_update_needed_ = true;
  }

  if (clipboard_active_ && control_allowed_) append_clipboard(out);

  update_request request;
  request.flags.incremental = !full_update_needed_;
  request.flags.quality = static_cast<uint8_t>(preset_level_ & 7);
  request.flags.dual = preset_flag_;
  request.flags.not_focused = !focused_;
  request.flags.clipboard_inactive = g_send_clipboard_status.enabled() && !clipboard_available();
  vexa_abi::Rect area{0, 0, desktop_width_, desktop_height_};
  if (has_size(viewer_rect_) && !area.clip(viewer_rect_)) area = {0, 0, 1, 1};
  request.x = static_cast<uint16_t>(area.x);
  request.y = static_cast<uint16_t>(area.y);
  request.width = static_cast<uint16_t>(area.width);
  request.height = static_cast<uint16_t>(area.height);
  write_update_request(out, request);
  full_update_needed_ = false;
}

void decoder::request_if_visible(int32_t) {
  if (protocol_state_ >= state_stopped) return;
  if (visible_) {
    send_update_request(true);
  } else {
    request_deferred_ = true;
  }
}

// --- View rectangle ---------------------------------------------------------

void decoder::set_focus_rect_(const vexa_abi::Rect& rect) {
  if (has_size(viewer_rect_) && has_size(rect) && !inside(rect, viewer_rect_)) full_update_needed_ = true;
  viewer_rect_ = rect;
  if (rect.width < 2 || rect.height < 2 || rect.x < 0 || rect.y < 0) {
    viewer_rect_ = vexa_abi::Rect::empty_rect();
    full_update_needed_ = true;
  }
  report_update_area();
}

void decoder::report_update_area() {
  vexa_abi::Rect area{0, 0, desktop_width_, desktop_height_};
  if (has_size(viewer_rect_)) area.clip(viewer_rect_);
  if (has_size(server_focus_rect_)) area.clip(server_focus_rect_);
  transport_->update_area(area);
}

// --- Pointer and keys -------------------------------------------------------

void decoder::handle_pointer(vexa_abi::Point position, uint32_t mask) {
  if (protocol_state_ != state_messages && protocol_state_ != state_update) return;
  const int32_t queued = pending_pointer_events_.fetch_sub(1) - 1;
  if (position.x < 0 || position.y < 0 || position.x > desktop_width_ || position.y > desktop_height_) {
    render_pointer(false);
    update_pointer_flag(true);
    return;
  }
  const uint32_t old = last_pointer_mask_;
  last_pointer_mask_ = mask;
  update_pointer_flag(false);
  render_pointer(false);
  if (queued >= k_pointer_backlog && mask == old) return;
  pointer_position_ = position;
  netbuf buffer;
  stream_out_nb out(&buffer);
  write_pointer_event(out, pointer_event_message{static_cast<uint8_t>(mask), static_cast<uint16_t>(position.x),
                                                 static_cast<uint16_t>(position.y)});
  render_pointer(true);

  if (!g_annotation_without_control.enabled()) {
    out.commit();
    if (control_allowed_) send_now(buffer);
    return;
  }
  if (!control_allowed_) {
    const uint32_t a = mask & 0x4B1;
    const uint32_t b = mask & 0x4B2;
    bool send = annotation_forwarding_;
    if (b != 0) {
      annotation_forwarding_ = true;
      send = true;
    } else if (a != 0) {
      annotation_forwarding_ = false;
      send = false;
    }
    if (send) send_input(out, buffer);
    return;
  }
  if (g_wait_focus_on_mouse_down.enabled() && mask != 0 && !focused_ && input_hold_ == 0) {
    input_hold_ = 1;
    post_after(k_mouse_down_wait_ms, &decoder::release_mouse_hold);
  }
  send_input(out, buffer);
}

void decoder::release_mouse_hold(int32_t) {
  if (--input_hold_ == 0) flush_held_input();
}

void decoder::handle_key(uint32_t method, bool down, uint32_t key) {
  if (protocol_state_ != state_messages && protocol_state_ != state_update) return;
  if (!control_allowed_) return;
  if (method == key_method_unicode && !unicode_keys_) {
    g_key_log.log("unicode keyboard not supported");
    return;
  }
  netbuf buffer;
  stream_out_nb out(&buffer);
  write_key_event(out, key_event_message{down, static_cast<uint16_t>(method), key});
  send_input(out, buffer);
}

void decoder::send_input(stream_out_nb& out, netbuf& buffer) {
  out.commit();
  if (buffer.empty()) return;
  if (g_delay_input_after_clipboard.enabled() && input_hold_ > 0) {
    held_input_.append_move(buffer);
    return;
  }
  send_now(buffer);
}

void decoder::flush_held_input() {
  if (protocol_state_ != state_messages && protocol_state_ != state_update) return;
  netbuf held;
  held.swap(held_input_);
  send_now(held);
}

// --- Visibility and focus ---------------------------------------------------

void decoder::handle_visible(bool on) {
  if (on == visible_) return;
  g_log.log_fmt_i("decoder visible: %1%", on ? 1 : 0);
  visible_ = on;
  if (on && request_deferred_ && protocol_state_ == state_messages) {
    request_deferred_ = false;
    send_update_request(true);
  }
}

void decoder::handle_focus(bool on, bool combine, int32_t) {
  if (g_combine_focus.enabled()) {
    if (combine) {
      if (focus_timer_ == 0) {
        ++input_hold_;
      } else {
        vexa::cancel_task(focus_timer_);
      }
      int64_t id = 0;
      const vexa::fut<int> timer = vexa::ptimer(vexa::relative_time() + k_focus_window_ms, &id);
      focus_timer_ = id;
      vexa::start_member_call(executor_.as_executor(), vexa::refc_obj<decoder>(this), &decoder::handle_focus, on,
                              false, timer);
      return;
    }
    --input_hold_;
    focus_timer_ = 0;
  }
  if (on == focused_) {
    g_log.log_fmt_i("decoder focus same: %1%", on ? 1 : 0);
  } else {
    focused_ = on;
    g_log.log_fmt_i("decoder focused: %1%", on ? 1 : 0);
    clipboard_focus_changed(on);
  }
  if (g_delay_input_after_clipboard.enabled() && input_hold_ == 0) flush_held_input();
}

// --- Keyboard mode and input state ------------------------------------------

void decoder::set_keyboard_mode_(decoder_keyboard_mode mode) {
  const decoder_keyboard_mode stored = mode == keyboard_auto ? keyboard_local : mode;
  if (stored == keyboard_mode_) return;
  keyboard_mode_ = stored;
  if (g_update_input_method.enabled() && frames_[0] && frames_[0]->version() > 5) frames_[0]->image_changed();
  report_input_state();
}

void decoder::report_input_state_task() {
  // The frame is the executor's; the layout notice reaches it from here
  // rather than from the caller's thread.
  if (g_update_input_method.enabled() && frames_[0] && frames_[0]->version() > 5) frames_[0]->image_changed();
  report_input_state();
}

void decoder::report_input_state() {
  transport_->input_state(unicode_keys_, unicode_clipboard_, keyboard_mode_, unicode_enabled());
}

// --- Control, debug drawing, direct keys ------------------------------------

void decoder::set_control_allowed_(bool allowed) {
  control_allowed_ = allowed;
  transport_->control_view(allowed);
}

void decoder::set_debug_flags_(debug_changes flags) { debug_draw_ = flags; }

void decoder::set_direct_keys_(const std::string& keys) { direct_keys_ = keys; }

// --- Colour table -----------------------------------------------------------

void decoder::build_colour_table() {
  const pixel_format& f = server_pixel_format_;
  for (uint32_t i = 0; i < colour_table_.size(); ++i) {
    uint32_t r = 0;
    uint32_t g = 0;
    uint32_t b = 0;
    if (!f.true_colour) {
      r = colour_map_[i].red >> 8 & 0xFF;
      g = colour_map_[i].green >> 8 & 0xFF;
      b = colour_map_[i].blue >> 8 & 0xFF;
    } else {
      // Channels were checked when the format arrived: max > 0, shift < 32.
      const auto scale = [i](const channel& c) {
        return static_cast<uint32_t>(((uint64_t{(i >> c.shift) & c.max} * 255 + c.max / 2) / c.max) & 0xFF);
      };
      r = scale(f.red);
      g = scale(f.green);
      b = scale(f.blue);
    }
    colour_table_[i] = 0xFF000000 | r << 16 | g << 8 | b;
  }
}

}  // namespace vskr
