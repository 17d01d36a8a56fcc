#pragma once

#include <QRect>
#include <QSize>
#include <Qt>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/core/geometry.h"

// The arithmetic behind the main view's window methods for pages: how a
// window grows or shrinks by a tenth, how it fits a remote desktop, where
// an outer rectangle puts the client area, and which single state a window
// reports. Pure: the view reads its window and screen, asks here and
// applies the answer. Everything is computed in 64 bits, so that a page's
// extreme sizes plus the frame margins cannot overflow.
namespace lumvar_qml {

struct area64 {
  int64_t x = 0;
  int64_t y = 0;
  int64_t width = 0;
  int64_t height = 0;
  friend bool operator==(const area64&, const area64&) = default;
};

// The widths that the window frame adds around the client area.
struct margins64 {
  int64_t left = 0;
  int64_t top = 0;
  int64_t right = 0;
  int64_t bottom = 0;
};

// What a resize reads of the window and of its screen.
struct window_facts {
  area64 available;  // the available area of the window's screen
  area64 client;     // the window's rectangle without its frame
  margins64 margins;
  int64_t minimum_width = 0;
  int64_t minimum_height = 0;
  int visibility = 0;  // QWindow::Visibility, only logged
  bool maximized_or_full_screen = false;
};

// The outer (frame) rectangle to apply, none when the resize is refused,
// and the log lines of the way there, in order.
struct resize_plan {
  std::optional<area64> frame;
  std::vector<std::string> log;
};

// Grows the client area by 10 % (shrinks it by 10 % without increase) and
// moves the window back onto the available area; refuses tiny screens,
// maximised or full-screen windows, sizes at or below the minimum, results
// below 100 pixels and results equal to the current size.
resize_plan plan_adjust_window_size(const window_facts& facts, bool increase);

// The outer rectangle whose client area is width x height, moved onto the
// available area and cut to it; refuses remote sizes below 100, tiny
// screens and maximised or full-screen windows.
resize_plan plan_fit_to_remote_desktop(const window_facts& facts, int64_t width, int64_t height);

// The client rectangle of an outer rectangle with the given frame margins,
// held to what a QRect holds: a negative size gives 0, and a rectangle
// that would end beyond INT_MAX ends there.
QRect client_of_frame(const area64& frame, const margins64& margins);
// The client size of an outer size; a negative size gives 0, and INT_MAX
// is the most.
QSize client_size_of_frame(int64_t width, int64_t height, const margins64& margins);

// A window's one state as pages see it: 1 minimised (wins over all), else
// 4 full screen, else 2 maximised, else 0.
int single_window_state(Qt::WindowStates states);

}  // namespace lumvar_qml

// The display that contains a point, as the system-information plug-in
// finds it.
namespace quor_sysinfo {

// Set by the system-information plug-in; unset, no display is found.
extern vexa_abi::Rect (*g_screen_geometry_from_point)(vexa_abi::Point point);

// The bounds of the display that contains point; a negative width or
// height when there is none.
vexa_abi::Rect screenGeometryFromPoint(vexa_abi::Point point);

}  // namespace quor_sysinfo
