#pragma once

#include <cstdint>
#include <vector>

#include "base/core/geometry.h"
#include "platform_x11/x_types.h"

// The pointer and its picture on the default screen, and synthetic pointer
// input through XTest.

namespace platform_x11 {

// The pointer's position in root coordinates; false when it is on another
// screen or the server did not answer.
bool pointer_position(Display* display, vexa_abi::Point& out);

// The current cursor as XFixes gives it: ARGB words with premultiplied
// alpha (the Render convention that cursor images are made in), rows top
// down, and the hotspot.
struct cursor_picture {
  int32_t width = 0;
  int32_t height = 0;
  int32_t hot_x = 0;
  int32_t hot_y = 0;
  std::vector<uint32_t> argb;
};
// False when the server has no cursor image to give.
bool read_cursor(Display* display, cursor_picture& out);

// Whether the server takes XTest input.
bool has_xtest(Display* display);
// Moves the pointer to a root point; false when XTest refused it.
bool post_motion(Display* display, const vexa_abi::Point& root_point);
// Presses or releases X button 1 to 5 (4 and 5 are the wheel's up and
// down); false when XTest refused it.
bool post_button(Display* display, unsigned button, bool down);

}  // namespace platform_x11
