/*
 * Plans where a window's frame goes when it is grown, shrunk or fitted to a remote desktop, and
 * converts frames to client rectangles. The two planners take plain facts and return a plan, so
 * nothing here touches a window. Each logs the screen, runs its checks, lets place() fit the outer
 * size into the available area, and hands the result to accept(). A refusal writes a log line and
 * returns the plan without a frame, so callers must look at the frame before using it. Lengths
 * stay in 64 bits until the conversion to Qt's int types. At the end, a replaceable function
 * pointer answers screen lookups by point.
 */
#include "qml_lumvar/view/window_geometry.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "base/log/fmt.h"

namespace lumvar_qml {

namespace {

constexpr const char* k_adjust = "aborting adjust window size procedure";
constexpr const char* k_fit = "aborting fit window to match remote desktop size procedure";

// Values fill the placeholders in order, the first going to %1%, so a text and its list must agree
// in count and order.
std::string line(const std::string& text, std::initializer_list<int64_t> values) {
  vexa::fmt f(text);
  for (const int64_t value : values) f.add(std::to_string(value));
  return f.str();
}

// A refusal ends with the procedure's own tail.
std::string refusal(const std::string& text, const char* tail, std::initializer_list<int64_t> values = {}) {
  // The tail joins the text before the values are filled in, so it must hold no placeholders of
  // its own.
  return line(text + tail, values);
}

// A size of 0 to INT_MAX.
int size_in_int_range(int64_t size) { return static_cast<int>(std::clamp<int64_t>(size, 0, INT_MAX)); }

// Both procedures start with the screen they fit the window on.
void log_screen(const window_facts& facts, resize_plan& plan) {
  const area64& s = facts.available;
  plan.log.emplace_back("screen dimensions");
  plan.log.push_back(line("x: %1%", {s.x}));
  plan.log.push_back(line("y: %1%", {s.y}));
  plan.log.push_back(line("width: %1%", {s.width}));
  plan.log.push_back(line("height: %1%", {s.height}));
}

// The bound is inclusive: an area of 250 x 250 passes, one of 249 x 2000 is refused.
bool screen_size_accepted(const window_facts& facts, const char* tail, resize_plan& plan) {
  if (facts.available.width >= 250 && facts.available.height >= 250) return true;
  plan.log.push_back(refusal("possibly wrong screen size detected, ", tail));
  return false;
}

// The state is logged even when it is accepted. The decision rests on the separate flag, not on
// the logged number.
bool visibility_accepted(const window_facts& facts, const char* tail, resize_plan& plan) {
  plan.log.push_back(line("window visiblity state is set to: %1%", {facts.visibility}));
  if (!facts.maximized_or_full_screen) return true;
  plan.log.push_back(refusal("invalid visibility state detected, ", tail));
  return false;
}

// One axis of the placement: the offset of the frame's edge from the
// area's start, taken as a distance, pulled back so that the outer length
// ends inside the area, and the length cut to what is left.
struct axis {
  int64_t offset;
  int64_t length;
  bool reduced;
};

// With an area of 1000 from 0, an edge at 700 and a length of 500 end at 1200, so the offset drops
// to 500 and the length stays. A length of 1200 gets offset 0, is cut to 1000 and marked reduced.
// An edge at -30 counts as a distance of 30, which puts the window inside the area.
axis place_axis(int64_t frame_edge, int64_t area_start, int64_t area_length, int64_t length) {
  axis a{std::abs(frame_edge - area_start), length, false};
  if (a.offset + a.length > area_length) {
    a.offset = std::max<int64_t>(area_length - a.length, 0);
    if (a.offset + a.length > area_length) {
      a.length = area_length - a.offset;
      a.reduced = true;
    }
  }
  return a;
}

// The frame is in screen coordinates with the margins included. The flags tell the caller which
// lengths were cut.
struct placed {
  area64 frame;
  bool width_reduced;
  bool height_reduced;
};

// Width and height are outer lengths. The client position less the margin gives the frame's edge,
// so a client x of 108 with a left margin of 8 starts from 100.
std::optional<placed> place(const window_facts& facts, int64_t width, int64_t height, const char* tail,
                            resize_plan& plan) {
  const area64& s = facts.available;
  const axis h = place_axis(facts.client.x - facts.margins.left, s.x, s.width, width);
  const axis v = place_axis(facts.client.y - facts.margins.top, s.y, s.height, height);
  const area64 frame{s.x + h.offset, s.y + v.offset, h.length, v.length};
  // With the offsets kept as distances and the lengths cut to the area,
  // none of these can hold; they guard the rectangle handed to the window.
  if (frame.x < s.x) {
    plan.log.push_back(refusal("calculated screen coordinate X is off-screen: %1%, ", tail, {frame.x}));
  } else if (frame.y < s.y) {
    plan.log.push_back(refusal("calculated screen coordinate Y is off-screen: %1%, ", tail, {frame.y}));
  } else if (frame.width > s.width) {
    plan.log.push_back(
        refusal("calculated width:%1% is bigger than screen width available:%2%, ", tail, {frame.width, s.width}));
  } else if (frame.height > s.height) {
    plan.log.push_back(refusal("calculated height:%1% is bigger than screen height available:%2%, ", tail,
                               {frame.height, s.height}));
  } else {
    return placed{frame, h.reduced, v.reduced};
  }
  return std::nullopt;
}

// Setting the frame is what marks a plan as accepted, so this comes after the last check.
void accept(const area64& frame, resize_plan& plan) {
  plan.log.push_back(line("updating window position and size to (x:%1%,y:%2%,w:%3%,h:%4%)",
                          {frame.x, frame.y, frame.width, frame.height}));
  plan.frame = frame;
}

}  // namespace

resize_plan plan_adjust_window_size(const window_facts& facts, bool increase) {
  resize_plan plan;
  log_screen(facts, plan);
  if (!screen_size_accepted(facts, k_adjust, plan) || !visibility_accepted(facts, k_adjust, plan)) return plan;
  // The factor applies to the client size, not the margins, and the cast drops the fraction: 805
  // becomes 885 or 724.
  const double factor = increase ? 1.1 : 0.9;
  const auto new_width = static_cast<int64_t>(static_cast<double>(facts.client.width) * factor);
  const auto new_height = static_cast<int64_t>(static_cast<double>(facts.client.height) * factor);
  // Equality refuses too, and growing is checked like shrinking: with a minimum of 400, a client
  // width of 300 that would grow to 330 is refused.
  if (new_width <= facts.minimum_width) {
    plan.log.push_back(refusal("calculated width:%1% is lower than minimum allowed width:%2%, ", k_adjust,
                               {new_width, facts.minimum_width}));
    return plan;
  }
  if (new_height <= facts.minimum_height) {
    plan.log.push_back(refusal("calculated height:%1% is lower than minimum allowed height:%2%, ", k_adjust,
                               {new_height, facts.minimum_height}));
    return plan;
  }
  const margins64& m = facts.margins;
  const int64_t outer_width = new_width + m.left + m.right;
  const int64_t outer_height = new_height + m.top + m.bottom;
  const std::optional<placed> p = place(facts, outer_width, outer_height, k_adjust, plan);
  if (!p) return plan;
  const area64& frame = p->frame;
  // A cut length equals the area's, which is at least 250 here, so this catches sizes that were
  // small before placing.
  if (frame.width < 100 || frame.height < 100) {
    plan.log.push_back(refusal("possibly wrong calculation of width or height detected:(%1% x %2%), ", k_adjust,
                               {frame.width, frame.height}));
    return plan;
  }
  if (p->width_reduced)
    plan.log.push_back(
        line("calculated width:%1% has been reduced:%2% to fit window on screen", {outer_width, frame.width}));
  if (p->height_reduced)
    plan.log.push_back(
        line("calculated height:%1% has been reduced:%2% to fit window on screen", {outer_height, frame.height}));
  // A window that already fills the area ends here. With an area of 1000, side margins of 8 and a
  // client width of 984, growing gives 1082, outer 1098, cut to 1000, which is 984 again. Both
  // axes must match, and a changed position alone does not count.
  if (frame.width - m.left - m.right == facts.client.width && frame.height - m.top - m.bottom == facts.client.height) {
    plan.log.push_back(refusal("calculated window size:(%1% x %2%) is equal to current window size, ", k_adjust,
                               {frame.width, frame.height}));
    return plan;
  }
  accept(frame, plan);
  return plan;
}

// The given size is the wanted client size, tested before the margins are added. The window's own
// minimum size plays no part here.
resize_plan plan_fit_to_remote_desktop(const window_facts& facts, int64_t width, int64_t height) {
  resize_plan plan;
  log_screen(facts, plan);
  if (width < 100 || height < 100) {
    plan.log.push_back(refusal("possibly wrong remote desktop size detected:(%1% x %2%), ", k_fit, {width, height}));
    return plan;
  }
  if (!screen_size_accepted(facts, k_fit, plan) || !visibility_accepted(facts, k_fit, plan)) return plan;
  const margins64& m = facts.margins;
  const std::optional<placed> p = place(facts, width + m.left + m.right, height + m.top + m.bottom, k_fit, plan);
  if (!p) return plan;
  if (p->frame.width > 99 && p->frame.height > 99) {
    accept(p->frame, plan);
  } else {
    plan.log.push_back(refusal("possibly wrong calculation of width or height detected:(%1% x %2%), ", k_fit,
                               {p->frame.width, p->frame.height}));
  }
  return plan;
}

// A frame at (100, 50) of 816 x 638, with a top margin of 30 and 8 on the other sides, gives a
// client at (108, 80) of 800 x 600.
QRect client_of_frame(const area64& frame, const margins64& margins) {
  // QRect keeps its last column and row, start + size - 1, in an int: the
  // start leaves room below for it and the size ends by INT_MAX.
  const auto start = [](int64_t at) { return std::clamp<int64_t>(at, int64_t{INT_MIN} + 1, INT_MAX); };
  const int64_t x = start(frame.x + margins.left);
  const int64_t y = start(frame.y + margins.top);
  const QSize size = client_size_of_frame(frame.width, frame.height, margins);
  // The subtraction runs in 64 bits, so a negative start cannot overflow it. A start of INT_MAX -
  // 10 cuts a width of 50 to 10.
  return QRect(static_cast<int>(x), static_cast<int>(y), static_cast<int>(std::min<int64_t>(size.width(), INT_MAX - x)),
               static_cast<int>(std::min<int64_t>(size.height(), INT_MAX - y)));
}

// Margins larger than the frame give 0, not a negative size.
QSize client_size_of_frame(int64_t width, int64_t height, const margins64& margins) {
  return QSize(size_in_int_range(width - margins.left - margins.right),
               size_in_int_range(height - margins.top - margins.bottom));
}

// Several flags can be set at once, and the order of the tests decides: minimized together with
// maximized reports minimized. Flags not tested here, such as the active one, end as no state.
int single_window_state(Qt::WindowStates states) {
  if (states.testFlag(Qt::WindowMinimized)) return Qt::WindowMinimized;
  if (states.testFlag(Qt::WindowFullScreen)) return Qt::WindowFullScreen;
  if (states.testFlag(Qt::WindowMaximized)) return Qt::WindowMaximized;
  return Qt::WindowNoState;
}

}  // namespace lumvar_qml

namespace quor_sysinfo {

// While this is null, the lookup below answers with the empty rectangle.
vexa_abi::Rect (*g_screen_geometry_from_point)(vexa_abi::Point point) = nullptr;

vexa_abi::Rect screenGeometryFromPoint(vexa_abi::Point point) {
  return g_screen_geometry_from_point ? g_screen_geometry_from_point(point) : vexa_abi::Rect::empty_rect();
}

}  // namespace quor_sysinfo
