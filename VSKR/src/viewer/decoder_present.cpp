// What lies between the decoded pixels and what the user sees: the remote
// desktop's monitors, the pointer shape and the pointer the decoder draws
// itself into frames too old to show one, the presentation hand-shake that
// paces the requests, and the debug borders around changed rectangles.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "base/core/random.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/threads/time.h"
#include "flags/item.h"
#include "vskr/codec/rect_encodings.h"
#include "vskr/engine/debug_log.h"
#include "vskr/viewer/decoder.h"

namespace vskr {
namespace {

const flag::item g_read_monitor_streams("2019-09-23 LIB-1043 decoder read monitor streams", false);

const vexa::errlog g_log("vskr_decoder");
const vexa::errlog g_cursor_log("cursor_render");

// Buttons 0x20 and 0x80 mark whiteboard strokes, during which the remote
// pointer is not shown.
constexpr uint32_t k_pointer_hidden_buttons = 0x20 | 0x80;

// Frames from this version on show the pointer themselves.
constexpr int32_t k_frame_draws_pointer = 4;
// Frames from this version on take the pointer flag.
constexpr int32_t k_frame_takes_flag = 3;

std::string str(int32_t value) { return std::to_string(value); }

}  // namespace

// --- Presentation -----------------------------------------------------------

// The completion of one presented frame. Whoever drops the last reference
// without calling presented still reports the frame, so that a frame the
// GUI never showed cannot hold the requests back.
class decoder::frame_presented final : public vexa_abi::image_frame_presented {
public:
  explicit frame_presented(decoder* owner)
      : owner_(owner), start_(vexa::relative_time()) {}

  void add_ref() override { count_.fetch_add(1, std::memory_order_relaxed); }
  void release() override {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  // The GUI's thread; only the first call counts.
  void presented() override {
    if (done_.exchange(true)) return;
    const int64_t now = vexa::relative_time();
    const int64_t render_time = std::max<int64_t>(0, now - start_);
    start_ = now;
    owner_->post_statistic(decoder_stat::render_times, static_cast<unsigned long>(render_time));
  }

private:
  ~frame_presented() override { presented(); }

  std::atomic<int32_t> count_{0};
  vexa::refc_obj<decoder> owner_;
  int64_t start_;
  std::atomic<bool> done_{false};
};

void decoder::present_frame() {
  int index = current_buffer_;
  if (g_read_monitor_streams.enabled()) {
    if (index != 0) g_log.log_fmt_i("possible bug, frame index is %1%", index);
    index = 0;
  }
  ++presented_frames_;
  const vexa_abi::refc_obj<frame_presented> completion(new frame_presented(this));
  frames_[index]->present_with(completion.raw());
}

// --- Monitors -----------------------------------------------------------------

void decoder::set_regions(const desktop_regions& regions) {
  const desktop_size size = regions_size(regions);
  const bool same = size.width == desktop_width_ && size.height == desktop_height_;
  regions_ = regions;
  desktop_width_ = size.width;
  desktop_height_ = size.height;
  transport_->monitors(desktop_width_, desktop_height_, regions_);
  if (same) return;
  if (!frames_[0]) {
    report_update_area();
    return;
  }
  render_pointer(false);
  // The GUI's frame object stays alive until the new frame exists.
  const vexa_abi::refc_obj<vexa_abi::image_frame_ifc> old = frames_[0];
  release_frames();
  report_update_area();
  create_frame(0);
}

// --- Pointer shape --------------------------------------------------------------

bool decoder::take_pointer_shape(int32_t hot_x, int32_t hot_y, const rect_header& header, const cursor_shape& shape) {
  pointer_shape_known_ = true;
  const frame_pixels format(server_pixel_format_, colour_table_.data());
  incoming_shape_.load({hot_x, hot_y}, static_cast<int32_t>(header.width), static_cast<int32_t>(header.height), shape,
                       format);
  if (incoming_shape_.same_shape(pointer_shape_)) return false;
  pointer_shape_.swap(incoming_shape_);
  if (frames_[0]) {
    const int32_t size[2] = {pointer_shape_.width, pointer_shape_.height};
    frames_[0]->set_cursor(size, &pointer_shape_.hot_spot, pointer_shape_.pixels.data());
  }
  return true;
}

void decoder::log_bug_check(const std::string& text) {
  if (bug_check_logged_ && !debug_on(debug::decoder)) return;
  bug_check_logged_ = true;
  g_log.log_fmt_s("bug check: %1%", text);
}

// --- The decoder's own pointer ------------------------------------------------

bool decoder::pointer_overlaps(const vexa_abi::Rect& rect) const {
  return pointer_drawn_ && drawn_area_.intersect(rect);
}

void decoder::render_pointer(bool show) {
  if (g_read_monitor_streams.enabled() && !frames_[0]) return;
  if (show && (last_pointer_mask_ & k_pointer_hidden_buttons) == 0) {
    if (pointer_drawn_ || !pointer_shape_known_ || !old_frame_) return;
    const int32_t width = pointer_shape_.width;
    const int32_t height = pointer_shape_.height;
    const vexa_abi::Rect area{pointer_position_.x - pointer_shape_.hot_spot.x,
                              pointer_position_.y - pointer_shape_.hot_spot.y, width, height};
    vexa_abi::Rect clipped = area;
    if (!clipped.clip({0, 0, desktop_width_, desktop_height_}) || clipped.width == 0 || clipped.height == 0) return;
    const size_t stride = size_t(width) * 4;
    save_under_.resize(stride * size_t(height));
    save_offset_ = static_cast<int32_t>((area.x < 0 ? size_t(-area.x) * 4 : 0) +
                                        (area.y < 0 ? size_t(-area.y) * stride : 0));
    vexa_abi::image_frame_ifc& frame = *frames_[0].get();
    frame.read(clipped, save_under_.data() + save_offset_, static_cast<int32_t>(stride));
    std::vector<uint8_t> drawn(save_under_.data(), save_under_.data() + save_under_.size());
    pointer_shape_.blend_over(drawn.data());
    frame.write(clipped, drawn.data() + save_offset_, static_cast<int32_t>(stride));
    pointer_drawn_ = true;
    drawn_area_ = clipped;
    if (debug_on(debug::decoder_cursor)) {
      g_cursor_log.log(vexa::fmt("show cursor %1%,%2%,%3%,%4%")
                           .add(str(clipped.x))
                           .add(str(clipped.y))
                           .add(str(clipped.width))
                           .add(str(clipped.height))
                           .str());
    }
    return;
  }
  if (!pointer_drawn_) return;
  if (debug_on(debug::decoder_cursor)) g_cursor_log.log("hide cursor");
  frames_[0]->write(drawn_area_, save_under_.data() + save_offset_, pointer_shape_.width * 4);
  pointer_drawn_ = false;
}

void decoder::update_pointer_flag(bool outside) {
  const bool value = outside || (last_pointer_mask_ & k_pointer_hidden_buttons) != 0;
  if (value == pointer_flag_ || !frames_[0] || frames_[0]->version() < k_frame_takes_flag) return;
  pointer_flag_ = value;
  frames_[0]->set_flag(value ? 1 : 0);
}

// --- Debug drawing --------------------------------------------------------------

void decoder::choose_debug_colour() { debug_colour_ = 0xFF000000u | (vexa::rand() & 0x00FFFFFFu); }

void decoder::draw_change_border(const vexa_abi::Rect& r) {
  const uint32_t wanted = current_buffer_ == 0 ? debug_buffer_0 : debug_other_buffers;
  if ((debug_draw_ & wanted) == 0) return;
  const int32_t tw = std::min(r.width, 3);
  const int32_t th = std::min(r.height, 3);
  vexa_abi::image_frame_ifc& frame = current_frame();
  frame.fill({r.x, r.y, r.width, th}, debug_colour_);
  frame.fill({r.x, r.y + r.height - th, r.width, th}, debug_colour_);
  frame.fill({r.x, r.y, tw, r.height}, debug_colour_);
  frame.fill({r.x + r.width - tw, r.y, tw, r.height}, debug_colour_);
}

}  // namespace vskr
