#include "vskr/viewer/decoder.h"

#include <algorithm>
#include <cstdio>
#include <variant>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/threads/time.h"
#include "flags/item.h"
#include "vskr/codec/rect_encodings.h"
#include "vskr/codec/translator.h"
#include "vskr/engine/debug_log.h"
#include "vskr/engine/executors.h"
#include "vskr/protocol/handshake.h"
#include "vskr/protocol/incomplete.h"
#include "vskr/protocol/messages.h"

namespace vskr {
namespace {

const flag::item g_read_monitor_streams("2019-09-23 LIB-1043 decoder read monitor streams", false);
const flag::item g_skip_frame_alloc_in_backbuffer("2020-03-27 LIB-1088 skip frame alloc in backbuffer", false);
const flag::item g_forward_flags_to_proxy("2020-03-23 LIB-1091 forward flags to proxy", false);
const flag::item g_stop_on_invalid_size("2018-03-27 LIB-892 stop view when desktop size is invalid", false);
const flag::item g_remote_resolution_v4("2022-10-24 QUORLUMVAR-6145 change remote resolution v4", false);

const vexa::errlog g_log("vskr_decoder");

// No host name is longer, and the sharing side sends its host name.
constexpr uint32_t k_max_desktop_name = 4096;

void debug_log(const std::string& line) {
  if (debug_on(debug::decoder)) g_log.log(line);
}

uint32_t peek_plain_u32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

std::string str(int64_t value) { return std::to_string(value); }

}  // namespace

decoder::decoder(const vexa::refc_obj<transport>& t)
    : stream_out_nb(&output_),
      transport_(t),
      executor_(decoder_pool()),
      jpeg_decoder_(std::make_unique<jpeg_decoder>()),
      last_request_time_(vexa::relative_time()) {
  set_pixel_format_("high_speed");
  // Auto is stored as local, which the field already holds; the first
  // report still has to reach the view.
  keyboard_mode_ = keyboard_local;
  report_input_state();
  transport_->clipboard_enabled(true);
  transport_->control_view(true);
  transport_->black_screen(false);
  transport_->desktop_driver(0);
}

decoder::~decoder() {
  stop_();
  // The output buffer goes before the stream base, which must not touch it.
  set_target(nullptr);
}

void decoder::stop() { post(&decoder::stop_); }

void decoder::received(const netbuf& data) { post(&decoder::received_, data); }

vexa::refc_obj<clipboard_driver_ifc> decoder::create_clipboard_driver() { return clipboard_driver::create(); }

void decoder::commit() {
  stream_out_nb::commit();
  netbuf data;
  data.swap(output_);
  // After the stop what is left of a failed delivery goes nowhere.
  if (data.empty() || !transport_) return;
  add_statistic(decoder_stat::send_bytes, static_cast<unsigned long>(data.size()));
  transport_->send(data);
}

void decoder::set_state(uint32_t state) {
  protocol_state_ = state;
  // The state decides how the waiting bytes are parsed.
  input_.retry();
  transport_->state_changed(state);
}

void decoder::received_(const netbuf& data) {
  if (protocol_state_ == state_stopped) return;
  add_statistic(decoder_stat::received_bytes, static_cast<unsigned long>(data.size()));
  stream_in_nb& in = input_;
  in.add(data);
  // A message cut over many deliveries is parsed again only once all the
  // bytes its last attempt asked for are there. What else the parse reads
  // (state, pixel format) changes outside a parse only through set_state
  // and the pixel format switch of an update request, which call retry.
  if (!in.ready()) {
    debug_log("incomplete");
    return;
  }
  in.compact = false;
  const uint8_t* start = in.pos;
  try {
    while (in.consume()) {
      start = in.pos;
      step(in);
    }
  } catch (const incomplete&) {
    in.pos = start;
    in.consume();
    debug_log("incomplete");
    commit();
    return;
  } catch (const vexa::exception& e) {
    in.pos = start;
    in.consume();
    g_log.log(vexa::fmt("exception; proto_state:%1% update_left:%2% exc:%3%")
                  .add(str(protocol_state_))
                  .add(str(update_left_))
                  .add(e.what())
                  .str());
    // The same bytes would fail again at every delivery: the view learns
    // of the failure through the stop's disconnect.
    stop_();
    throw;
  } catch (...) {
    in.pos = start;
    in.consume();
    g_log.log(vexa::fmt("exception; proto_state:%1% update_left:%2%")
                  .add(str(protocol_state_))
                  .add(str(update_left_))
                  .str());
    stop_();
    throw;
  }
  commit();
}

void decoder::step(stream_in& in) {
  switch (protocol_state_) {
    case state_version:
      compact_allowed_ = viewer_read_version(in, *this);
      set_state(state_security_types);
      return;
    case state_security_types:
      viewer_read_security_types(in, *this);
      set_state(state_security_result);
      return;
    case state_security_result:
      viewer_read_security_result(in, *this);
      set_state(state_server_init);
      return;
    case state_server_init:
      read_server_init(in);
      return;
    case state_messages:
      read_message(in);
      return;
    case state_update:
      read_rectangle(in);
      return;
    default:
      throw vexa::exception("internal error - invalid protocol state");
  }
}

void decoder::read_server_init(stream_in& in) {
  // Sizes and the name's length are refused before the name is buffered.
  in.need(24);
  check_desktop_size(uint32_t{in.pos[0]} << 8 | in.pos[1], uint32_t{in.pos[2]} << 8 | in.pos[3]);
  if (peek_plain_u32(in.pos + 20) > k_max_desktop_name) throw vexa::exception("desktop name too long");
  const server_init init = viewer_read_server_init(in);
  check_true_colour(init.format, "server");

  desktop_width_ = static_cast<int32_t>(init.width);
  desktop_height_ = static_cast<int32_t>(init.height);
  server_pixel_format_ = init.format;
  desktop_name_ = init.name;
  regions_ = default_regions(desktop_width_, desktop_height_);
  build_colour_table();

  transport_->server_name(desktop_name_);
  transport_->monitors(desktop_width_, desktop_height_, regions_);
  report_update_area();
  if (!g_read_monitor_streams.enabled()) create_frame(0);

  g_log.log_fmt_s("server [%1%] initialization received", desktop_name_);
  g_log.log_fmt_ii("framebuffer size: %1%x%2%", desktop_width_, desktop_height_);
  if (pending_pixel_format_.bpp != 0 && pixel_format_equal(pending_pixel_format_, server_pixel_format_)) {
    g_log.log("server pixel format same");
  } else {
    const pixel_format& f = server_pixel_format_;
    g_log.log("server pixel format:");
    g_log.log_fmt_i("  BPP         : %1%", f.bpp);
    g_log.log_fmt_i("  color depth : %1%", f.depth);
    g_log.log_fmt_i("  true color  : %1%", f.true_colour ? 1 : 0);
    g_log.log_fmt_ii("  red (m/s)   : %1%/%2%", static_cast<int>(f.red.max), static_cast<int>(f.red.shift));
    g_log.log_fmt_ii("  green (m/s) : %1%/%2%", static_cast<int>(f.green.max), static_cast<int>(f.green.shift));
    g_log.log_fmt_ii("  blue (m/s)  : %1%/%2%", static_cast<int>(f.blue.max), static_cast<int>(f.blue.shift));
  }

  clipboard_driver_ = create_clipboard_driver();
  full_update_needed_ = true;
  build_update_request(*this);
  set_state(state_messages);
  g_log.log("ready");
}

void decoder::read_message(stream_in& in) {
  in.need(1);
  if (in.pos[0] == static_cast<uint8_t>(server_message_type::set_colour_map_entries)) g_log.log("reading color map entries...");
  const uint8_t type = in.pos[0];
  server_message message;
  try {
    message = read_server_message(in, compact_allowed_);
  } catch (const vexa::exception& e) {
    if (std::string(e.what()) == "unknown message") g_log.log_fmt_i("unknown message %1%", type);
    throw;
  }

  if (auto* header = std::get_if<update_header>(&message)) {
    update_left_ = update_rect_count_ = static_cast<int32_t>(header->rect_count);
    update_compact_ = header->compact;
    update_no_frame_ = false;
    set_state(state_update);
    debug_log(vexa::fmt("frame buffer updates : %1% (%2%)").add(str(header->rect_count)).add(str(header->compact)).str());
    const int64_t now = vexa::relative_time();
    add_statistic(decoder_stat::update_waits, static_cast<unsigned long>(std::max<int64_t>(0, now - last_request_time_)));
    last_request_time_ = now;
    add_statistic(decoder_stat::fps, 1);
    request_deferred_ = false;
    if (header->rect_count == 0) {
      set_state(state_messages);
      post_after(100, &decoder::request_if_visible);
    } else if (debug_draw_ != debug_none) {
      choose_debug_colour();
    }
  } else if (auto* colours = std::get_if<colour_map_message>(&message)) {
    colour_map_entries(*colours);
  } else if (std::holds_alternative<bell_message>(message)) {
    g_log.log("bell");
  } else if (auto* text = std::get_if<clipboard_record>(&message)) {
    if (debug_on(debug::clipboard)) {
      g_log.log_fmt_s("server cut text: %1%", text->text);
    } else {
      g_log.log("server cut text");
    }
    clipboard_received(std::move(*text));
  } else if (auto* skipped = std::get_if<skipped_message>(&message)) {
    if (skipped->type == server_message_type::drag_and_drop) {
      g_log.log("drag&drop");
    } else {
      debug_log("console buffer");
    }
  }
}

void decoder::colour_map_entries(const colour_map_message& message) {
  // The map has 256 entries; a sender's entries beyond it are read and
  // dropped.
  for (size_t i = 0; i < message.colours.size(); ++i) {
    const uint64_t index = uint64_t{message.first} + i;
    if (index >= colour_map_.size()) break;
    colour_map_[index] = message.colours[i];
  }
  build_colour_table();
}

void decoder::read_rectangle(stream_in& in) {
  in.compact = update_compact_;
  const rect_header h = read_rect_header(in);
  const int64_t start = vexa::relative_time();
  debug_log(vexa::fmt("rect %1% enc %2% comp %3% %4%,%5%,%6%,%7%")
                .add(str(update_left_))
                .add(encoding_to_string(h.encoding))
                .add(str(update_compact_))
                .add(str(h.x))
                .add(str(h.y))
                .add(str(h.width))
                .add(str(h.height))
                .str());
  const vexa_abi::Rect rect{static_cast<int32_t>(h.x), static_cast<int32_t>(h.y), static_cast<int32_t>(h.width),
                            static_cast<int32_t>(h.height)};
  switch (h.encoding) {
    case encoding::raw:
    case encoding::zrle:
    case encoding::jpg:
    case encoding::copy_rect: {
      rect_prologue(rect);
      vexa_abi::image_frame_ifc& frame = current_frame();
      const frame_pixels pixels(server_pixel_format_, colour_table_.data());
      if (h.encoding == encoding::raw) {
        read_raw(in, rect, pixels, frame);
      } else if (h.encoding == encoding::zrle) {
        read_zrle(in, rect, zrle_decompressor_, pixels, frame);
      } else if (h.encoding == encoding::jpg) {
        jpeg_decoder_->read(in, rect, server_pixel_format_.bpp, frame);
      } else {
        read_copy_rect(in, rect, frame);
      }
      draw_change_border(rect);
      break;
    }
    case encoding::hextile:
      rect_prologue(rect);
      throw vexa::exception("This encoding is not supported.");
    case encoding::back_buffer:
      read_back_buffer_rect(in, h);
      break;
    case encoding::cursor:
      read_cursor_rect(in, h);
      break;
    case encoding::cursor_pos:
      debug_log(vexa::fmt("Reading cursorPos: %1%.%2%")
                    .add(str(s16_position(h.x, update_compact_)))
                    .add(str(s16_position(h.y, update_compact_)))
                    .str());
      break;
    case encoding::desktop_size:
      read_desktop_size(h);
      break;
    case encoding::focus_rect:
      read_focus_rect(h);
      break;
    case -191:
    case encoding::unicode_keys:
      read_unicode_keys(h);
      break;
    case encoding::pixel_format: {
      const pixel_format format = read_pixel_format(in);
      check_true_colour(format, "server");
      peer_sends_pixel_format_ = true;
      if (!pixel_format_equal(format, server_pixel_format_)) {
        server_pixel_format_ = format;
        g_log.log("pixel format change received:");
        g_log.log_fmt_i("        BPP         : %1%", format.bpp);
        g_log.log_fmt_i("        Color Depth : %1%", format.depth);
      } else {
        g_log.log("pixel format same");
      }
      build_colour_table();
      break;
    }
    case encoding::update_options:
      read_update_options(h);
      break;
    case encoding::accept_encodings: {
      const std::vector<int32_t> encodings = read_accept_encodings(in);
      g_log.log("streamer encodings:");
      for (const int32_t e : encodings) g_log.log_fmt_s("   %1%", encoding_to_string(e));
      break;
    }
    case encoding::monitor_streams:
      read_monitor_streams_rect(in);
      break;
    default:
      throw vexa::exception("unsupported encoding type");
  }
  const auto elapsed = static_cast<unsigned long>(std::max<int64_t>(0, vexa::relative_time() - start));
  add_statistic(decoder_stat::rect_times, elapsed);
  if (h.encoding == encoding::jpg) add_statistic(decoder_stat::jpeg_times, elapsed);
  if (--update_left_ < 1) end_update();
}

void decoder::rect_prologue(const vexa_abi::Rect& rect) {
  if (rect.x < 0 || rect.y < 0 || int64_t{rect.x} + rect.width > desktop_width_ ||
      int64_t{rect.y} + rect.height > desktop_height_)
    throw vexa::exception("invalid update sizes");
  if (current_buffer_ != 0) return;
  if (pointer_overlaps(rect)) render_pointer(false);
  if (g_read_monitor_streams.enabled() && !frames_[0]) create_frame(0);
}

void decoder::read_back_buffer_rect(stream_in& in, const rect_header& header) {
  const back_buffer buffer = read_back_buffer(in, header);
  const int target = static_cast<int>(buffer.target);
  const int source = static_cast<int>(buffer.source);
  current_buffer_ = target;
  const bool can_alloc = !g_skip_frame_alloc_in_backbuffer.enabled() || target == 1;
  debug_log(vexa::fmt("backbuffer %1% can_alloc: %2%").add(str(target)).add(str(can_alloc)).str());
  if (!frames_[target] && can_alloc) create_frame(target == 0 ? 0 : 1);
  debug_log(vexa::fmt("backbuffer items %1%").add(str(buffer.items.size())).str());
  for (const vexa_abi::Rect& item : buffer.items) {
    if (source == target || !frames_[source]) continue;
    debug_log(vexa::fmt("copy rect update: [%1%,%2%] by [%3%,%4%]")
                  .add(str(item.x))
                  .add(str(item.y))
                  .add(str(item.width))
                  .add(str(item.height))
                  .str());
    rect_prologue(item);
    current_frame().copy_from_frame(item, frames_[source].raw());
    draw_change_border(item);
  }
  if (buffer.ends_update) update_left_ = 1;
}

void decoder::read_cursor_rect(stream_in& in, const rect_header& header) {
  render_pointer(false);
  mouse_cursor::check_size(header.width, header.height);
  const cursor_shape shape = read_cursor(in, header, server_pixel_format_.bytes_per_pixel());
  const int32_t hot_x = s16_position(header.x, update_compact_);
  const int32_t hot_y = s16_position(header.y, update_compact_);
  debug_log(vexa::fmt("reading cursor: %1%.%2%").add(str(header.width)).add(str(header.height)).str());
  if (!shape.visible()) return;
  if (!take_pointer_shape(hot_x, hot_y, header, shape)) {
    log_bug_check("encoder bug: sending same mouse");
    if (update_rect_count_ == 1) update_no_frame_ = true;
  }
}

void decoder::read_desktop_size(const rect_header& header) {
  check_desktop_size(header.width, header.height);
  const auto width = static_cast<int32_t>(header.width);
  const auto height = static_cast<int32_t>(header.height);
  if (width == desktop_width_ && height == desktop_height_) {
    g_log.log("sizes same - ignoring");
    return;
  }
  if (g_read_monitor_streams.enabled()) {
    set_regions(default_regions(width, height));
    return;
  }
  g_log.log_fmt_ii("desktop changed size: %1%.%2%", width, height);
  if (g_stop_on_invalid_size.enabled() && (width < 1 || height < 1)) throw vexa::exception("invalid desktop size");
  render_pointer(false);
  desktop_width_ = width;
  desktop_height_ = height;
  regions_ = default_regions(width, height);
  transport_->monitors(desktop_width_, desktop_height_, regions_);
  release_frames();
  report_update_area();
  create_frame(0);
}

void decoder::read_focus_rect(const rect_header& header) {
  const int32_t x = s16_position(header.x, update_compact_);
  const int32_t y = s16_position(header.y, update_compact_);
  debug_log(vexa::fmt("focus rect changed: [%1%,%2%] by [%3%,%4%]")
                .add(str(x))
                .add(str(y))
                .add(str(header.width))
                .add(str(header.height))
                .str());
  if (x == 0 && header.width == 1 && header.height == 1) {
    g_log.log("pausing stream");
    stream_paused_ = true;
    return;
  }
  if (stream_paused_) g_log.log("resuming stream");
  stream_paused_ = false;
  if (x == 0 && header.width == 0 && header.height == 0) {
    server_focus_rect_ = vexa_abi::Rect::empty_rect();
  } else {
    server_focus_rect_ = {x, y, static_cast<int32_t>(header.width), static_cast<int32_t>(header.height)};
  }
  report_update_area();
}

void decoder::read_unicode_keys(const rect_header& header) {
  const unicode_keys keys = decode_unicode_keys(header);
  unicode_keys_ = keys.keys;
  unicode_clipboard_ = keys.clipboard;
  g_log.log_fmt_i("unicode keys: %1%", unicode_keys_ ? 1 : 0);
  g_log.log_fmt_i("unicode clipboard: %1%", unicode_clipboard_ ? 1 : 0);
  std::string flags = "encoder keyboard flags: " + str(keys.keyboard_flags);
  if (keys.keyboard_flags & 1) flags += " ... altgr fix";
  if (keys.keyboard_flags & 2) flags += " ... asian keyboards";
  g_log.log(flags);
  if (keys.keyboard_flags != 0) {
    if (!input_proxy_wrapper_ && g_forward_flags_to_proxy.enabled())
      input_proxy_wrapper_ = create_input_proxy(vexa::refc_obj<input_proxy>(this), direct_keys_);
    if (input_proxy_wrapper_) input_proxy_wrapper_->set_keyboard_flags(keys.keyboard_flags);
  }
  report_input_state();
}

void decoder::read_update_options(const rect_header& header) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", header.x);
  g_log.log_fmt_s("update options: %1%", hex);
  const update_options options = decode_update_options(header);
  if (options.reset_zrle) {
    try {
      zrle_decompressor_->reset();
    } catch (...) {
      // No ZRLE rectangle has come yet: there is nothing to reset.
    }
  }
  if (options.black_screen != black_screen_change::none) {
    black_screen_on_ = options.black_screen == black_screen_change::on;
    g_log.log_fmt_i("black screen: %1%", black_screen_on_ ? 1 : 0);
    transport_->black_screen(black_screen_on_);
  }
  if (header.x & update_option::driver_changed) g_log.log_fmt_i("new driver: %1%", static_cast<int>(header.height));
  if (options.driver_kind) transport_->desktop_driver(*options.driver_kind);
  if (options.zip_clipboard) {
    g_log.log("zip clipboard enabled");
    zip_clipboard_ = true;
  }
}

void decoder::read_monitor_streams_rect(stream_in& in) {
  if (!g_read_monitor_streams.enabled()) throw vexa::exception("invalid update type - monitor streams");
  transport_->monitor_streams_seen();
  debug_log("reading region streams");
  monitor_streams streams = read_monitor_streams(in, g_remote_resolution_v4.enabled());
  desktop_regions regions{std::move(streams.entries), std::move(streams.names)};
  if (regions == regions_) {
    g_log.log("regions same - ignoring");
    return;
  }
  for (const monitor_entry& m : regions.monitors) {
    g_log.log(vexa::fmt("%5% = %1%,%2%,%3%,%4%")
                  .add(str(m.rect.x))
                  .add(str(m.rect.y))
                  .add(str(m.rect.width))
                  .add(str(m.rect.height))
                  .add(str(m.selected))
                  .str());
  }
  set_regions(regions);
}

void decoder::end_update() {
  set_state(state_messages);
  debug_log("done");
  const int64_t now = vexa::relative_time();
  add_statistic(decoder_stat::update_times, static_cast<unsigned long>(std::max<int64_t>(0, now - last_request_time_)));
  last_request_time_ = now;
  render_pointer(true);
  // Before the first pixel rectangle (monitor streams read) there may be
  // no frame yet: such an update has drawn nothing to show.
  const int shown = g_read_monitor_streams.enabled() ? 0 : current_buffer_;
  if (!update_no_frame_ && frames_[shown]) {
    present_backoff_ = 0;
    present_frame();
    return;
  }
  present_backoff_ = std::min(present_backoff_ + 1, 10);
  post_after(int64_t{present_backoff_} * 100, &decoder::request_if_visible);
}

void decoder::create_frame(int index) {
  vexa_abi::input_event_ifc* input = nullptr;
  if (index == 0) {
    if (!input_proxy_wrapper_) input_proxy_wrapper_ = create_input_proxy(vexa::refc_obj<input_proxy>(this), direct_keys_);
    input = input_proxy_wrapper_.raw();
  }
  frames_[index] = transport_->create_frame(desktop_width_, desktop_height_, input);
  // The rectangles that follow draw into this frame: without one the
  // stream cannot go on.
  if (!frames_[index]) throw vexa::exception("frame allocation failed");
  const int32_t version = frames_[index]->version();
  if (index == 0) old_frame_ = version < 4;
  if (version >= 3) frames_[index]->set_flag(0);
}

void decoder::release_frames() {
  for (auto& frame : frames_) {
    if (!frame) continue;
    try {
      frame->unregister();
    } catch (...) {
      // A frame that cannot be taken off the host's list still goes.
    }
    frame.reset();
  }
}

vexa_abi::image_frame_ifc& decoder::current_frame() { return *frames_[current_buffer_].get(); }

void decoder::stop_() {
  try {
    protocol_state_ = state_stopped;
    if (transport_) transport_->state_changed(state_stopped);
  } catch (...) {
    // The stop completes whatever the view runner does with the notice.
  }
  try {
    update_pointer_flag(true);
  } catch (...) {
  }
  vexa::refc_obj<transport> old = std::move(transport_);
  if (old) g_log.log("broken");
  old_frame_ = false;
  current_buffer_ = 0;
  release_frames();
  vexa_abi::refc_obj<vexa_abi::input_event_ifc> wrapper = std::move(input_proxy_wrapper_);
  if (wrapper) wrapper->detach();
  wrapper.reset();
  if (old) old->disconnect();
}

}  // namespace vskr
