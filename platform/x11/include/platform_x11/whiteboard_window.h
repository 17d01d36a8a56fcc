#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/core/geometry.h"
#include "platform_x11/whiteboard_picture.h"
#include "platform_x11/x_types.h"

// The overlay window that strokes and pointer marks are drawn in, over
// everything else on the display. Without a compositor a translucent
// window would be drawn opaque over the shared screen, so the window is
// shaped instead: its bounding region is exactly the pixels drawn, and the
// desktop shows through everywhere else. Only when a compositor runs (it
// owns _NET_WM_CM_S<screen>) the window is translucent (alpha 0.9) and the
// local board lays a faint veil over the whole screen.
//
// The local board catches pointer and keys on an invisible input window
// over the whole frame and takes the keyboard focus; the remote board has
// an empty input region, so clicks reach the applications below, and never
// takes the focus. Everything here runs on the main loop.

namespace platform_x11 {

// The primary monitor's rectangle of the display (the first monitor when
// none is primary, the whole screen without RandR monitors).
vexa_abi::Rect primary_monitor(Display* display);

// Whether a compositing manager runs on the display's default screen.
bool compositor_running(Display* display);

class whiteboard_window {
public:
  struct handlers {
    // The local board's pointer: the buttons held (bit 0 left, 1 middle,
    // 2 right) and the position in window coordinates.
    std::function<void(uint8_t buttons, int32_t x, int32_t y)> pointer;
    // Escape pressed on the local board.
    std::function<void()> escape;
  };

  // Maps the window over frame on the main loop's display; the local board
  // takes the focus. Throws vexa::exception (function "whiteboard_window")
  // without a display.
  whiteboard_window(const vexa_abi::Rect& frame, bool local, handlers on_input);
  ~whiteboard_window();
  whiteboard_window(const whiteboard_window&) = delete;
  whiteboard_window& operator=(const whiteboard_window&) = delete;

  x_window id() const;

  // The colour of the lines that follow (components 0 to 1).
  void set_colour(double red, double green, double blue);
  // Removes everything drawn; the local board on a compositor gets its
  // veil back.
  void clear();
  // A line 3 pixels wide, in window coordinates.
  void line(const vexa_abi::Point& from, const vexa_abi::Point& to);
  // A picture with its top-left corner at `at`; pixels with alpha below
  // one half stay see-through without a compositor.
  void picture(const vexa_abi::Point& at, const argb_image& image);
  // Shows what was drawn since the last show.
  void show();

  class impl;

private:
  std::unique_ptr<impl> impl_;
};

}  // namespace platform_x11
