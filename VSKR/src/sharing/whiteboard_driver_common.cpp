#include "vskr/sharing/whiteboard_driver_common.h"

#include <algorithm>
#include <ctime>

#include "flags/item.h"

namespace vskr {
namespace {

const flag::item g_segment_model("2019-03-18 LIB-997 draw missing whiteboard lines", false);

constexpr uint8_t k_buttons = 0x0F;
constexpr uint8_t k_clear = 0x40;
constexpr uint8_t k_pointer_mark = 0x80;
// The local whiteboard's lines always last this long.
constexpr int64_t k_local_timeout = 30;

bool operator!=(const vexa_abi::Point& a, const vexa_abi::Point& b) { return a.x != b.x || a.y != b.y; }

}  // namespace

whiteboard_driver_common::whiteboard_driver_common(uint8_t kind)
    : kind_(kind), segment_model_(g_segment_model.enabled()), last_buttons_(segment_model_ ? 0 : 255) {}

int64_t whiteboard_driver_common::now() { return int64_t(std::time(nullptr)); }

void whiteboard_driver_common::open() {
  open_window();
  window_ = true;
}

void whiteboard_driver_common::close() {
  close_window();
  window_ = false;
}

void whiteboard_driver_common::set_mode(uint8_t bits) {
  if (kind_ != 1) return;
  if (bits != 0 && (bits & k_clear) == 0) {
    mode_bits_ = bits;
    open();
    pointer_event(bits, vexa_abi::Point{0, 0});
  } else {
    close();
  }
}

void whiteboard_driver_common::pointer_event(uint8_t mask, const vexa_abi::Point& position) {
  if (kind_ == 1) mask |= mode_bits_;
  if (mask & k_clear) {
    segment_lines_.clear();
    point_lines_.clear();
    full_redraw_ = true;
    new_segments_ = 0;
  } else {
    const uint8_t buttons = mask & k_buttons;
    const bool was_down = (last_buttons_ & k_buttons) != 0;
    if (mask & k_pointer_mark) {
      // A pointing gesture ends with the release.
      if (buttons == 0 && was_down) {
        if (segment_model_) {
          segment_lines_.push_back(segment_line{true, now(), position, {}});
          ++new_segments_;
        } else {
          point_lines_.push_front(point_line{true, now(), {position}});
          pending_ = true;
        }
      }
    } else if (segment_model_) {
      if (buttons != 0 && was_down && position != last_position_) {
        if (segment_lines_.empty() || segment_lines_.back().pointer) {
          segment_lines_.push_back(segment_line{false, 0, position, {}});
        }
        segment_line& line = segment_lines_.back();
        line.time = now();
        line.segments.emplace_back(last_position_, position);
        ++new_segments_;
      }
    } else {
      if (!was_down || point_lines_.empty()) point_lines_.push_front(point_line{});
      point_line& line = point_lines_.front();
      line.time = now();
      line.positions.push_back(position);
      if (line.positions.size() >= 2) pending_ = true;
    }
    last_buttons_ = buttons;
    last_position_ = position;
  }

  if (!has_lines()) {
    close_if_empty();
  } else if (!window_) {
    open();
    start_timer();
  }
  request_redraw();
}

void whiteboard_driver_common::expire() {
  const int64_t timeout = kind_ == 1 ? k_local_timeout : timeout_;
  const int64_t at = now();
  if (segment_model_) {
    const auto young = std::find_if(segment_lines_.begin(), segment_lines_.end(),
                                    [&](const segment_line& line) { return at - line.time <= timeout; });
    if (young == segment_lines_.begin()) return;
    segment_lines_.erase(segment_lines_.begin(), young);
    full_redraw_ = true;
    new_segments_ = 0;
    close_if_empty();
    request_redraw();
    return;
  }
  const size_t before = point_lines_.size();
  std::erase_if(point_lines_,
                [&](const point_line& line) { return at - line.time > timeout || line.positions.empty(); });
  if (point_lines_.size() == before) return;
  full_redraw_ = true;
  close_if_empty();
  request_redraw();
}

// The overlay stays only while it has lines to show, also when the last
// ones aged out.
void whiteboard_driver_common::close_if_empty() {
  if (!has_lines() && window_) close();
}

void whiteboard_driver_common::draw() {
  if (!full_redraw_ && new_segments_ == 0 && !pending_) return;
  begin_draw();
  if (full_redraw_) {
    clear();
    full_redraw_ = false;
    new_segments_ = 0;
    pending_ = false;
  }
  if (segment_model_) {
    draw_segment_model();
  } else {
    draw_point_model();
  }
  end_draw();
}

void whiteboard_driver_common::draw_segment_model() {
  if (new_segments_ > 0) {
    uint32_t owed = new_segments_;
    for (auto line = segment_lines_.rbegin(); line != segment_lines_.rend() && owed > 0; ++line) {
      if (line->pointer) {
        draw_pointer(line->position);
        --owed;
        continue;
      }
      const size_t k = std::min<size_t>(line->segments.size(), owed);
      for (size_t i = line->segments.size() - k; i < line->segments.size(); ++i) {
        draw_segment(line->segments[i].first, line->segments[i].second);
      }
      owed -= uint32_t(k);
    }
    new_segments_ = 0;
    return;
  }
  for (const segment_line& line : segment_lines_) {
    if (line.pointer) {
      draw_pointer(line.position);
      continue;
    }
    for (const auto& [from, to] : line.segments) draw_segment(from, to);
  }
}

void whiteboard_driver_common::draw_point_model() {
  if (pending_) {
    pending_ = false;
    if (point_lines_.empty()) return;
    const point_line& newest = point_lines_.front();
    const size_t n = newest.positions.size();
    if (newest.pointer && n > 0) {
      draw_pointer(newest.positions.back());
    } else if (!newest.pointer && n >= 2) {
      draw_segment(newest.positions[n - 2], newest.positions[n - 1]);
    }
    return;
  }
  for (auto line = point_lines_.rbegin(); line != point_lines_.rend(); ++line) {
    const size_t n = line->positions.size();
    if (line->pointer) {
      if (n > 0) draw_pointer(line->positions.back());
      continue;
    }
    for (size_t i = n; i >= 2; --i) draw_segment(line->positions[i - 1], line->positions[i - 2]);
  }
}

}  // namespace vskr
