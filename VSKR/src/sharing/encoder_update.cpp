// The encoder's update loop: from the viewer's requests to one
// FramebufferUpdate per grabbed frame.

#include <algorithm>

#include "base/core/exception.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/timed_task.h"
#include "base/threads/time.h"
#include "flags/item.h"
#include "vskr/engine/debug_log.h"
#include "vskr/protocol/rect_header.h"
#include "vskr/protocol/rect_payloads.h"
#include "vskr/sharing/encoder.h"

namespace vskr {
namespace {

const flag::item g_clear_clipboard_on_focus("2018-11-26 LIB-961 clear clipboard when focus out", true);
const flag::item g_clipboard_focus_flush("2018-11-26 LIB-961 reimplement clipboard focus change flush", true);
const flag::item g_fix_cpu_times("2021-11-26 LIB-1217 fix CPU times", false);
const flag::item g_change_throttling("2021-11-26 LIB-1217 change CPU throttling", false);
const flag::item g_preserve_requested("2020-03-20 LIB-1087 preserve requested region when retrying grab", false);
const flag::item g_send_monitor_streams("2019-09-23 LIB-1043 encoder send monitor streams", true);
const flag::item g_monitor_names("2022-10-24 QUORLUMVAR-6145 change remote resolution v4", false);
const flag::item g_user_active_on_empty("2020-02-28 LIB-1033 check user active on empty update", false);

constexpr int64_t k_poll_ms = 50;
constexpr int64_t k_grab_timeout_ms = 1000;
constexpr size_t k_clipboard_limit = 1047552;

bool inside(const vexa_abi::Point& p, const vexa_abi::Rect& r) {
  return r.width >= 0 && r.height >= 0 && p.x >= r.x && p.x <= r.x + r.width && p.y >= r.y && p.y <= r.y + r.height;
}

int64_t count_of(const Region& region) { return region.box_count(); }

}  // namespace

// What one update carries besides its pixels.
struct encoder::update_plan {
  int32_t rects = 0;
  bool options = false;
  bool unicode = false;
  bool monitors = false;
  bool size_changed = false;
  bool focus_changed = false;
  bool pixel_format = false;
  bool cursor_shape = false;
  bool cursor_position = false;
  bool draw_cursor = false;
  changes_record changes;
  Region working;
};

void encoder::update_request(const vskr::update_request& request) {
  if (protocol_state_ != 4) throw vexa::exception("internal error - invalid protocol state");
  const vexa_abi::Rect rect{request.x, request.y, request.width, request.height};
  requested_.add_rect(rect);
  if (debug_on(debug::encoder)) {
    vexa::fmt f("update request (inc:%5% fl:%6% foc:%7% clip:%8%) [%1%,%2%] by [%3%,%4%]");
    for (const int v : {rect.x, rect.y, rect.width, rect.height}) f.add(std::to_string(v));
    for (const bool b : {request.flags.incremental, request.flags.full, !request.flags.not_focused,
                         !request.flags.clipboard_inactive})
      f.add(b ? "1" : "0");
    log_.log(f.str());
  }
  if (!request.flags.incremental || request.flags.full) tracker_.add_changed(Region(rect));
  if (request.flags.full) clear_decoders_ = true;
  // Bit 5 is named dual on the viewer's side; here it marks JPEG as final.
  lossless_ = request.flags.dual;
  jpeg_level_ = request.flags.quality;
  const bool focused = !request.flags.not_focused;
  if (g_clear_clipboard_on_focus.enabled() && focused != viewer_focused_) {
    viewer_focused_ = focused;
    pending_clipboard_.clear();
    clipboard_pending_ = false;
  }
  const bool clipboard_on = !request.flags.clipboard_inactive;
  if (g_clipboard_focus_flush.enabled() && clipboard_on != viewer_clipboard_) {
    viewer_clipboard_ = clipboard_on;
    if (driver_) driver_->reset_clipboard();
    pending_clipboard_.clear();
    clipboard_pending_ = false;
  }
}

void encoder::schedule_update(int count) {
  if (update_scheduled_) return;
  if (cpu_monitor_) {
    if (g_fix_cpu_times.enabled()) cpu_system_ = cpu_user_ = 0;
    vexa::cpu_usage_monitor::sample(cpu_monitor_, cpu_system_, cpu_user_, false);
    const double system_share = cpu_system_, user_share = cpu_user_;
    if (debug_on(debug::encoder)) {
      vexa::fmt f("cpu times: %1%+%2%");
      f.add(std::to_string(user_share)).add(std::to_string(system_share));
      log_.log(f.str());
    }
    if (!(g_change_throttling.enabled() && count >= 40)) {
      count += cpu_bits_;
      const bool throttle = cpu_count_ < 2 ? user_share + system_share > 0.45 : system_share > 0.5;
      if (throttle) {
        wait_ms_.add(50, uint64_t(vexa::relative_time()));
        vexa::schedule_task_executor(
            vexa::relative_time() + k_poll_ms, vexa::stt_absolute, executor_,
            vexa::runnable_of([self = vexa::refc_obj<encoder>(this), count] { self->schedule_update(count); }));
        return;
      }
    }
  }
  check_user_active(false);
  update_scheduled_ = true;
  post([](encoder& e) { e.run_update(); });
}

void encoder::wait_for_update() {
  update_scheduled_ = true;
  if (debug_on(debug::encoder)) log_.log("waiting for update");
  wait_ms_.add(uint64_t(k_poll_ms), uint64_t(vexa::relative_time()));
  post_update_after(k_poll_ms);
}

void encoder::handle_grab_error(const desktop_frame::grab_error& error) {
  int64_t delay = error.delay_ms();
  const int32_t type = error.pause_type();
  if (type != -1) {
    delay = 1000;
    if (type != resume_state_) {
      log_.log_fmt_ii("pausing stream from: %1% to: %2%", resume_state_, type);
      if (resume_state_ == -1 && (settings_.select_window != 0 || settings_.select_region.packed() != 0)) {
        vexa_abi::Rect one{0, 0, 1, 1};
        transport_.get()->region(one);
      }
      resume_state_ = type;
      int32_t reported = type;
      transport_.get()->pause(reported);
    }
  } else if (delay == 0) {
    throw vexa::exception("grab error");
  }
  if (debug_on(debug::encoder)) log_.log_fmt_i("delay: %1%", int(delay));
  if (g_user_active_on_empty.enabled() && last_user_active_) check_user_active(false);
  update_scheduled_ = true;
  wait_ms_.add(uint64_t(delay), uint64_t(vexa::relative_time()));
  post_update_after(delay);
}

void encoder::send_update() {
  update_scheduled_ = false;
  if (!driver_) return;
  if (pending_receive_ != 0) {
    update_scheduled_ = true;
    wait_ms_.add(10, uint64_t(vexa::relative_time()));
    post([](encoder& e) { e.run_update(); });
    return;
  }

  const vexa_abi::Rect extents = requested_.extents();
  if (debug_on(debug::encoder)) log_.log_fmt_i("rgn valid: %1%", extents.width >= 0 && extents.height >= 0);
  const int64_t grab_start = vexa::relative_time();
  vexa::refc_obj<desktop_frame> frame;
  try {
    frame = driver_->grab(grab_request{int32_t(k_grab_timeout_ms), extents});
  } catch (const desktop_frame::grab_error& error) {
    handle_grab_error(error);
    return;
  }
  const int64_t grabbed = vexa::relative_time();
  grab_ms_.add(uint64_t(grabbed - grab_start), uint64_t(grabbed));

  bool resumed = false;
  if (resume_state_ != -1) {
    log_.log_fmt_i("resuming stream from: %1%", resume_state_);
    resume_state_ = -1;
    int32_t running = -1;
    transport_.get()->pause(running);
    resumed = true;
  }
  if (grabbed - grab_start > 100) {
    ++slow_grabs_;
    if (slow_grabs_ < 5) log_.log_fmt_i("slow grab: %1%ms", int(grabbed - grab_start));
    if (slow_grabs_ == 5) driver_->slow_grab();
  } else {
    slow_grabs_ = 0;
  }
  if (driver_->take_selection_changed()) {
    vexa_abi::Rect screen{0, 0, -1, -1};
    driver_->screen_info(&screen, nullptr);
    log_.log_fmt_ii("repositioning whiteboard: %1%, %2%", screen.x, screen.y);
    quietly([&] { whiteboard0_.get()->set_screen_rect(screen); });
    quietly([&] { whiteboard1_.get()->set_screen_rect(screen); });
  }
  if (clear_decoders_) {
    clear_decoders_ = false;
    update_options_ |= update_option::reset_zrle;
    log_.log("clear encoders");
    rects_.clear_encoders();
  }

  update_plan plan;
  if (frame && frame->driver_kind != driver_kind_) {
    driver_kind_ = frame->driver_kind;
    update_options_ |= update_option::driver_changed;
    quietly([&] { transport_.get()->desktop_driver_up(driver_kind_); });
  }
  plan.options = cap_update_options_ && update_options_ != 0;
  plan.unicode = unicode_due_;
  plan.rects += (plan.options ? 1 : 0) + (plan.unicode ? 1 : 0);
  accept_encodings_due_ = false;

  Region& working = plan.working;
  working = requested_;

  if (frame) {
    desktop_frame& f = *frame;
    const bool format_changed = !pixel_format_equal(f.format, desktop_format_);
    if (format_changed) desktop_format_ = f.format;
    const bool explicit_size = f.desktop_width >= 0 && f.desktop_height >= 0;
    const int32_t w = explicit_size ? f.desktop_width : f.width;
    const int32_t h = explicit_size ? f.desktop_height : f.height;
    plan.size_changed = w != desktop_width_ || h != desktop_height_;
    desktop_width_ = w;
    desktop_height_ = h;
    if (f.full_picture) {
      if (debug_on(debug::encoder)) log_.log("faking user asked for whole region");
      working.add_rect({0, 0, desktop_width_, desktop_height_});
    }
    if (explicit_size && (f.origin.x != 0 || f.origin.y != 0)) {
      Region changed = f.changed();
      changed.translate(f.origin.x, f.origin.y);
      Region copied = f.copied();
      copied.translate(f.origin.x, f.origin.y);
      const vexa_abi::Point delta = f.delta();
      static_cast<change_tracker&>(f).reset();
      f.add_copied(copied, delta);
      f.add_changed(changed);
      working.intersect(vexa_abi::Rect{f.origin.x, f.origin.y, f.width, f.height});
    }
    if (plan.size_changed) {
      tracker_.reset();
      static_cast<change_tracker&>(f).reset();
      tracker_.add_changed(Region(vexa_abi::Rect{0, 0, desktop_width_, desktop_height_}));
      cursor_drawn_ = false;
      log_.log_fmt_ii("sending new size: %1%,%2%", desktop_width_, desktop_height_);
    }
    const std::optional<vexa_abi::Rect> focus = f.focus_rect();
    if (!focus) {
      plan.focus_changed = false;
    } else {
      const vexa_abi::Rect& r = *focus;
      plan.focus_changed = r.x != focus_rect_.x || r.y != focus_rect_.y || r.width != focus_rect_.width ||
                           r.height != focus_rect_.height;
      if (plan.focus_changed && focus_rect_.width >= 0 && focus_rect_.height >= 0) {
        Region outside(r);
        outside.subtract(Region(focus_rect_));
        tracker_.add_changed(outside);
      }
      focus_rect_ = r;
    }
    if (resumed) plan.focus_changed = true;
    if (focus_rect_.width >= 0 && focus_rect_.height >= 0) working.intersect(focus_rect_);
    tracker_.add_copied(f.copied(), f.delta());
    tracker_.add_changed(f.changed());

    take_clipboard(f, plan.options);
    if (format_changed || update_translation_) update_translators(f);

    if (g_send_monitor_streams.enabled() && cap_monitor_streams_ && f.monitors_changed) {
      f.monitors_changed = false;
      monitors_ = f.monitors;
      monitor_names_ = f.monitor_names;
      plan.monitors = true;
      ++plan.rects;
      quietly([&] { whiteboard0_.get()->pointer_event(0x40, vexa_abi::Point{0, 0}); });
    }
    plan.rects += (plan.size_changed ? 1 : 0) + (plan.focus_changed && cap_focus_rect_ ? 1 : 0);
    plan_cursor(f, plan);
    plan.pixel_format = announce_pixel_format_ && cap_pixel_format_;
    if (plan.pixel_format) ++plan.rects;
  }

  const int64_t analysed_from = vexa::relative_time();
  const bool changes = tracker_.take_changes(working, plan.changes);
  if (changes && frame) {
    plan.rects += int32_t(count_of(plan.changes.refresh) + count_of(plan.changes.changed) +
                          count_of(plan.changes.copied));
  }
  if (plan.rects != 0 && cap_back_buffer_) plan.rects += plan.changes.refresh.is_not_empty() ? 2 : 1;
  const int64_t analysed = vexa::relative_time();
  analysis_ms_.add(uint64_t(analysed - analysed_from), uint64_t(analysed));

  if (colour_map_due_ && translate_.entries()) {
    colour_map_due_ = false;
    const colour_map_entries& owed = *translate_.entries();
    std::vector<colour_map_colour> colours;
    for (const auto& e : owed.entries) colours.push_back({e.red, e.green, e.blue});
    compact = version_3_9_;
    write_colour_map(*this, owed.first, colours);
  }

  if (plan.rects == 0) {
    // A colour map or clipboard text written above goes out now, not with
    // the next change.
    flush();
    if (g_user_active_on_empty.enabled() && last_user_active_) check_user_active(false);
    wait_for_update();
    return;
  }
  write_update(frame.raw(), plan);
  const int64_t encoded = vexa::relative_time();
  encode_ms_.add(uint64_t(encoded - analysed), uint64_t(encoded));
  const uint64_t before = written();
  commit();
  update_bytes_.add(written() - before, uint64_t(encoded));
  requested_.clear();
  last_update_time_ = encoded;
}

void encoder::take_clipboard(desktop_frame& frame, bool options_due) {
  if (frame.clipboard_changed) {
    frame.clipboard_changed = false;
    pending_clipboard_ = frame.clipboard_text;
    clipboard_pending_ = true;
  }
  if (viewer_focused_ && !options_due && settings_.clipboard_notify && viewer_clipboard_ && clipboard_pending_) {
    clipboard_pending_ = false;
    send_clipboard();
  }
}

void encoder::send_clipboard() {
  clipboard_record record{std::move(pending_clipboard_), 0, cut_text_kind::server};
  pending_clipboard_.clear();
  if (record.text.size() > k_clipboard_limit) {
    record.text.resize(k_clipboard_limit);
    if (clipboard_notice_) {
      clipboard_notice_ = false;
      transport_.get()->message(
          "Text is too large to be copied to clipboard. The first 1MB of the data has been copied.");
    }
  }
  const bool zipped = cap_zip_clipboard_;
  clipboard_encode(record, cap_unicode_clipboard_, zipped);
  record.flags = zipped ? cut_text_compressed : 0;
  if (debug_on(debug::clipboard)) log_.log_fmt_s("sending clipboard: %1%", std::to_string(record.text.size()));
  write_cut_text(*this, record);
}

void encoder::erase_cursor() {
  if (cursor_drawn_) tracker_.add_changed(Region(cursor_drawn_rect_));
  cursor_drawn_ = false;
}

void encoder::update_translators(desktop_frame& frame) {
  update_translation_ = false;
  log_.log("updating translate format");
  translate_.init(frame.format, frame.colour_map.get(), client_format_, nullptr);
  cursor_translate_.init(k_bgr32, nullptr, client_format_, nullptr);
  colour_map_due_ = translate_.entries() != nullptr;
  rects_.desktop_format = frame.format;
  rects_.client_format = client_format_;
  cursor_marked_ = true;
  erase_cursor();
}

void encoder::plan_cursor(desktop_frame& f, update_plan& plan) {
  if (cursor_drawn_ && (tracker_.changed().overlaps(cursor_drawn_rect_) || tracker_.copied().overlaps(cursor_drawn_rect_))) {
    erase_cursor();
    cursor_marked_ = true;
    if (debug_on(debug::encoder)) log_.log("clear cursor");
  }
  if (f.cursor_shape_changed) {
    erase_cursor();
    cursor_hot_spot_ = f.cursor_hot_spot;
    cursor_width_ = f.cursor_width;
    cursor_height_ = f.cursor_height;
    cursor_pixels_ = f.cursor_pixels;
    cursor_mask_ = f.cursor_mask;
    cursor_marked_ = true;
    plan.cursor_shape = cap_cursor_shape_;
    if (plan.cursor_shape) ++plan.rects;
  }
  const vexa_abi::Rect extents = plan.working.extents();
  bool decide = cursor_marked_;
  if (f.cursor_position_changed) {
    erase_cursor();
    cursor_position_ = vexa_abi::Point{f.cursor_position.x + f.origin.x, f.cursor_position.y + f.origin.y};
    cursor_time_ = vexa::relative_time();
    if (inside(cursor_position_, extents)) {
      if (cap_cursor_pos_) {
        plan.cursor_position = true;
        ++plan.rects;
      } else {
        decide = true;
      }
    }
  }
  if (!decide) return;
  bool draw = inside(cursor_position_, extents) && f.format.bpp == 32;
  if (draw && cap_cursor_shape_) {
    const bool at_viewer = cursor_position_.x == viewer_pointer_.x && cursor_position_.y == viewer_pointer_.y;
    if (at_viewer || vexa::relative_time() - viewer_pointer_time_ < 501) draw = false;
  }
  const vexa_abi::Rect shape{cursor_position_.x - cursor_hot_spot_.x, cursor_position_.y - cursor_hot_spot_.y,
                             cursor_width_, cursor_height_};
  if (draw && plan.working.overlaps(shape)) {
    plan.draw_cursor = true;
    ++plan.rects;
    if (debug_on(debug::encoder)) log_.log("draw cursor");
  }
}

void encoder::write_update(desktop_frame* frame, update_plan& plan) {
  compact = version_3_9_;
  body_.compact = version_3_9_;
  uint32_t written_rects = 0;
  rects_.rects_written = 0;
  rects_.update_start = body_.written();
  if (debug_on(debug::encoder)) log_.log_fmt_i("sending %1%", plan.rects);

  if (plan.options) {
    const uint64_t options = std::exchange(update_options_, 0);
    if (debug_on(debug::encoder)) log_.log_fmt_i("sending options %1%", int(options));
    write_rect_header(body_, rect_header{uint32_t(options & 0xFFFF), uint32_t((options >> 16) & 0xFFFF), 0,
                                         driver_kind_, encoding::update_options});
    ++written_rects;
  }
  if (announce_pixel_format_) {
    announce_pixel_format_ = false;
    if (cap_pixel_format_) {
      if (debug_on(debug::encoder)) log_.log("pixel format changed");
      write_rect_header(body_, rect_header{0, 0, 0, 0, encoding::pixel_format});
      write_pixel_format(body_, client_format_);
      ++written_rects;
    }
  }
  if (plan.unicode) {
    unicode_due_ = false;
    if (debug_on(debug::encoder)) log_.log("sending enable unicode");
    write_rect_header(body_, rect_header{cap_unicode_keys_ ? 1u : 0u, cap_unicode_clipboard_ ? 1u : 0u, 1, 0,
                                         encoding::unicode_keys});
    ++written_rects;
  }
  if (plan.monitors) {
    if (debug_on(debug::encoder)) log_.log_fmt_i("sending monitor streams count:%1%", int(monitors_.size()));
    const vexa_abi::Rect bounds = selected_monitors_bounds(monitors_);
    if (bounds.width != desktop_width_ || bounds.height != desktop_height_) {
      log_.log("possible bug in encoder: regions dont match desktop");
    }
    write_rect_header(body_, rect_header{0, 0, uint32_t(bounds.width), uint32_t(bounds.height),
                                         encoding::monitor_streams});
    const bool names = g_monitor_names.enabled();
    write_monitor_streams(body_, monitor_streams{monitors_, names ? monitor_names_ : std::vector<std::string>{}},
                          names);
    ++written_rects;
  }
  if (plan.size_changed) {
    if (settings_.select_monitor >= 0) {
      vexa_abi::Rect screen{0, 0, -1, -1};
      driver_->screen_info(&screen, nullptr);
      vexa_abi::Rect area{screen.x, screen.y, desktop_width_, desktop_height_};
      transport_.get()->region(area);
    }
    if (debug_on(debug::encoder)) log_.log("desktop size change");
    write_rect_header(body_, rect_header{0, 0, uint32_t(desktop_width_), uint32_t(desktop_height_),
                                         encoding::desktop_size});
    ++written_rects;
  }
  if (plan.focus_changed) {
    vexa_abi::Rect screen{0, 0, -1, -1};
    driver_->screen_info(&screen, nullptr);
    vexa_abi::Rect area{screen.x + focus_rect_.x, screen.y + focus_rect_.y, focus_rect_.width, focus_rect_.height};
    transport_.get()->region(area);
    if (cap_focus_rect_) {
      write_s16_rect_header(body_, focus_rect_.x, focus_rect_.y, uint32_t(std::max(focus_rect_.width, 0)),
                            uint32_t(std::max(focus_rect_.height, 0)), encoding::focus_rect);
      ++written_rects;
    }
  }

  rect_context context;
  context.lossless = lossless_;
  context.jpeg_level = jpeg_level_;
  int32_t stride = 0;
  const uint8_t* pixels = frame && frame->pixels_readable ? frame->pixels(stride) : nullptr;
  if (frame) context.source = zrle_source{&translate_, pixels, stride, -frame->origin.x, -frame->origin.y};

  if (plan.cursor_shape && cursor_width_ >= 0 && cursor_height_ >= 0) {
    write_s16_rect_header(body_, cursor_hot_spot_.x, cursor_hot_spot_.y, uint32_t(cursor_width_),
                          uint32_t(cursor_height_), encoding::cursor);
    cursor_shape shape;
    const int bpp = client_format_.bpp / 8;
    shape.pixels.resize(size_t(cursor_width_) * size_t(cursor_height_) * size_t(bpp));
    if (!shape.pixels.empty()) {
      cursor_translate_.translate_rect(reinterpret_cast<const uint8_t*>(cursor_pixels_.data()), cursor_width_ * 4,
                                       vexa_abi::Rect{0, 0, cursor_width_, cursor_height_},
                                       reinterpret_cast<uint8_t*>(shape.pixels.data()), cursor_width_ * bpp);
    }
    shape.mask.assign(cursor_mask_.begin(), cursor_mask_.end());
    shape.mask.resize(size_t((cursor_width_ + 7) / 8) * size_t(cursor_height_), '\0');
    write_cursor(body_, shape);
    ++written_rects;
  }
  if (plan.cursor_position) {
    write_s16_rect_header(body_, cursor_position_.x, cursor_position_.y, 0, 0, encoding::cursor_pos);
    ++written_rects;
  }

  const changes_record& changes = plan.changes;
  std::vector<vexa_abi::Rect> list;
  if (changes.copied.is_not_empty()) {
    changes.copied.get_rectangles(list, changes.delta.x < 1, changes.delta.y < 1, 0);
    if (debug_on(debug::encoder)) log_.log_fmt_i("copy rects %1%", int(list.size()));
    for (const vexa_abi::Rect& r : list) {
      write_rect_header(body_, rect_header{uint32_t(r.x), uint32_t(r.y), uint32_t(r.width), uint32_t(r.height),
                                           encoding::copy_rect});
      write_u16(body_, uint16_t(r.x - changes.delta.x));
      write_u16(body_, uint16_t(r.y - changes.delta.y));
      ++written_rects;
    }
    context.update.copied_sent = changes.copied;
  }
  bool stopped = false;
  if (pixels) {
    list.clear();
    changes.changed.get_rectangles(list, true, true, 0);
    if (debug_on(debug::encoder)) log_.log_fmt_i("changed rects %1%", int(list.size()));
    for (const vexa_abi::Rect& r : list) {
      if (!rects_.encode_rect(context, r, preferred_encoding_)) {
        stopped = true;
        break;
      }
    }
  }
  if (plan.draw_cursor && pixels) write_drawn_cursor(*frame, context);
  if (pixels && changes.refresh.is_not_empty() && !stopped) {
    if (cap_back_buffer_) {
      write_back_buffer(body_, back_buffer{1, 0, {}, false});
      ++written_rects;
      context.byte_limit = 10;
      context.update.lossless_sent.swap(context.update.backbuffer_sent);
    }
    context.jpeg_level = 0;
    list.clear();
    changes.refresh.get_rectangles(list, true, true, 0);
    if (debug_on(debug::encoder)) log_.log_fmt_i("updated rects %1%", int(list.size()));
    for (const vexa_abi::Rect& r : list) {
      if (!rects_.encode_zrle_rect(context, r)) break;
    }
    if (cap_back_buffer_) context.update.lossless_sent.swap(context.update.backbuffer_sent);
  }
  tracker_.mark_sent(context.update);
  if (cap_back_buffer_) {
    back_buffer closing{0, 0, {}, true};
    if (context.update.completed.is_not_empty()) {
      closing.source = 1;
      context.update.completed.get_rectangles(closing.items, true, true, 0);
      if (debug_on(debug::encoder)) log_.log_fmt_i("idle rects %1%", int(closing.items.size()));
    }
    write_back_buffer(body_, closing);
    ++written_rects;
  }

  written_rects += rects_.rects_written;
  body_.commit();
  write_update_header(*this, written_rects);
  stream_out_nb::commit();
  pending_.append_move(body_buffer_);
}

void encoder::write_drawn_cursor(desktop_frame& frame, rect_context& context) {
  if (cursor_width_ < 0 || cursor_height_ < 0 || cursor_width_ > desktop_width_ || cursor_height_ > desktop_height_) {
    log_.log("we should render cursor, but sizes are invalid");
    return;
  }
  if (debug_on(debug::encoder)) log_.log("render cursor");
  vexa_abi::Rect r{cursor_position_.x - cursor_hot_spot_.x, cursor_position_.y - cursor_hot_spot_.y, cursor_width_,
                   cursor_height_};
  r.x = std::clamp(r.x, 0, desktop_width_ - r.width);
  r.y = std::clamp(r.y, 0, desktop_height_ - r.height);
  int32_t stride = 0;
  const uint8_t* pixels = frame.pixels(stride);
  cursor_buffer_.assign(size_t(r.width) * size_t(r.height), 0);
  const size_t row_bytes = size_t(cursor_width_ + 7) / 8;
  for (int32_t y = 0; y < r.height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(pixels + ptrdiff_t(y + r.y - frame.origin.y) * stride) +
                      (r.x - frame.origin.x);
    for (int32_t x = 0; x < r.width; ++x) {
      uint32_t p = row[x];
      const size_t bit = size_t(y) * row_bytes + size_t(x) / 8;
      if (bit < cursor_mask_.size() && (cursor_mask_[bit] & (0x80 >> (x % 8))) &&
          size_t(y) * size_t(cursor_width_) + size_t(x) < cursor_pixels_.size()) {
        p = cursor_pixels_[size_t(y) * size_t(cursor_width_) + size_t(x)];
      }
      cursor_buffer_[size_t(y) * size_t(r.width) + size_t(x)] = p;
    }
  }
  rects_.encode_buffer_rect(context, cursor_translate_, reinterpret_cast<const uint8_t*>(cursor_buffer_.data()), r);
  cursor_drawn_ = true;
  cursor_drawn_rect_ = r;
  cursor_marked_ = false;
}

}  // namespace vskr
