#pragma once

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "base/core/geometry.h"
#include "vskr/sharing/whiteboard_driver.h"

namespace vskr {

// The drawing model shared by the platform whiteboards: lines of segments
// and pointer marks, their ageing, how pointer events change them, what a
// drawing pass owes the overlay, and when the overlay window must exist.
// Whiteboard 0 shows what the viewer draws; whiteboard 1 is the local one,
// whose mode bits join every pointer event. The platform supplies the
// window, the timer that calls expire and the drawing primitives; it calls
// draw when its window paints, serialised with the encoder's calls.
class whiteboard_driver_common : public whiteboard_driver {
public:
  // A pointer mark, or a drawing of segments that starts at position.
  struct segment_line {
    bool pointer = false;
    int64_t time = 0;
    vexa_abi::Point position;
    std::vector<std::pair<vexa_abi::Point, vexa_abi::Point>> segments;
  };
  // The positions of a pointer mark or a drawing, in order of arrival.
  struct point_line {
    bool pointer = false;
    int64_t time = 0;
    std::deque<vexa_abi::Point> positions;
  };

  explicit whiteboard_driver_common(uint8_t kind);

  void reset() override {}
  void set_mode(uint8_t bits) override;
  void pointer_event(uint8_t mask, const vexa_abi::Point& position) override;
  void set_timeout(int32_t seconds) override { timeout_ = seconds; }
  void clear_at_end() override {}
  bool supported() override { return true; }
  // Draws at once; a platform may schedule the drawing in its window.
  void request_redraw() override { draw(); }
  int64_t now() override;

  // Removes the lines older than the timeout (30 s on whiteboard 1).
  void expire();
  // Draws what is owed: everything after a clear, else only what is new.
  void draw();

  // The lines of the model in use: segment lines oldest first, point lines
  // newest first.
  const std::vector<segment_line>& segment_lines() const { return segment_lines_; }
  const std::deque<point_line>& point_lines() const { return point_lines_; }
  bool window_open() const { return window_; }

protected:
  // The next draw clears the overlay and draws every line again, as a new
  // or re-made window needs.
  void redraw_all() { full_redraw_ = true; }

  virtual void begin_draw() = 0;
  virtual void end_draw() = 0;
  virtual void clear() = 0;
  virtual void draw_pointer(const vexa_abi::Point& position) = 0;
  virtual void draw_segment(const vexa_abi::Point& from, const vexa_abi::Point& to) = 0;
  virtual void close_window() = 0;
  virtual void open_window() = 0;
  virtual void start_timer() = 0;

private:
  bool has_lines() const { return !segment_lines_.empty() || !point_lines_.empty(); }
  void open();
  void close();
  void close_if_empty();
  void draw_segment_model();
  void draw_point_model();

  const uint8_t kind_;
  // Read once, so that one whiteboard keeps one model for its life.
  const bool segment_model_;
  uint8_t mode_bits_ = 0;
  int32_t timeout_ = 10;
  bool window_ = false;
  bool pending_ = false;
  uint32_t new_segments_ = 0;
  bool full_redraw_ = false;
  uint8_t last_buttons_;
  vexa_abi::Point last_position_;
  std::vector<segment_line> segment_lines_;
  std::deque<point_line> point_lines_;
};

}  // namespace vskr
