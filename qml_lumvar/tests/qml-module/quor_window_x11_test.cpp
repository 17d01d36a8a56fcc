/*
 * Runs QuorWindow on a virtual X server with a real window manager and checks that it reports what
 * happens to the window from outside. One window goes through its states in turn: maximized,
 * minimized, back to normal, then dragged by its title bar. Each stage builds on the one before,
 * and each waits for the asynchronous answers of server and window manager before checking. The
 * final geometry is compared with the server's own record, not with what Qt believes.
 */
#include <gtest/gtest.h>

#include <QQmlEngine>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTimer>

#include <cstdlib>
#include <optional>
#include <string>

#include "../support/module_pages.h"
#include "../support/quor_state_pages.h"
#include "qml_lumvar/qml-module/quor_window.h"
#include "testing/flag_switch.h"
#include "x11_testing/x_servers.h"
#include "x11_windows.h"

namespace {

using state_pages::turn_until;

// The client area of the X window as the server has it.
QRect server_geometry(const x11_testing::xvfb& display, WId id) {
  const x11_windows::window_area area = x11_windows::window_area_of(display, id);
  return QRect(area.x, area.y, area.width, area.height);
}

TEST(QuorWindowOnX, FollowsWhatTheWindowManagerDoes) {
  const x11_testing::xvfb& display = x11_testing::program_display("1024x768x24");
  ASSERT_TRUE(display.ready()) << display.errors();
  // Needed for the rest: maximizing, minimizing and the title bar that is dragged are the window
  // manager's work. Declared after the display's reference and before the window, it outlives the
  // window.
  x11_windows::window_manager openbox(display);
  ASSERT_TRUE(openbox.running());
  // Qt chooses its platform plugin when the application object is made, so this has to come before
  // start().
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  module_pages::start();
  vexa_testing::flag_switch connect_lambda("2020-05-16 QUORLUMVAR-5521 fix connect lambda", true);
  vexa_testing::flag_switch visible("2020-11-09 QUORLUMVAR-5581 fix window not being visible on resolution change",
                                    true);
  vexa_testing::flag_switch screen("2021-09-24 QUORLUMVAR-5864 set screen that window will be restored to", true);

  QQmlEngine engine;
  module_pages::page page(engine, "QuorWindow { width: 320; height: 240 }\n");
  auto* element = qobject_cast<QuorWindow*>(page.get());
  ASSERT_TRUE(element);
  // Given before the element enters the window, so it acts as a stored geometry to be restored.
  element->setWindowGeometry(QRect(100, 120, 320, 240));
  QQuickWindow window;
  window.setTitle("quor window test");
  element->setParentItem(window.contentItem());
  window.resize(320, 240);
  window.show();
  ASSERT_TRUE(turn_until([&] { return window.isExposed(); }));
  // Made only once the window is exposed, so signals from the setup are not counted.
  QSignalSpy maximized(element, &QuorWindow::changedWindowMaximized);

  // Maximized by the window manager: reported.
  window.showMaximized();
  // The screen is 1024 wide and the normal window 320, so a width above 900 can only mean
  // maximized. The element is awaited as well, since it may learn of the state at another moment.
  ASSERT_TRUE(turn_until([&] { return window.width() > 900 && element->windowMaximized(); }));
  // The number of reports on the way is left open, so later stages compare with this count and not
  // with 1.
  const int reports = maximized.count();
  EXPECT_GE(reports, 1);

  // Minimized from maximized: nothing changes.
  x11_testing::run_x_tool(display, {"xdotool", "windowminimize", std::to_string(window.winId())});
  ASSERT_TRUE(turn_until([&] { return window.windowStates().testFlag(Qt::WindowMinimized); }));
  // The next checks expect no change, so late events get their time first.
  state_pages::settle();
  EXPECT_TRUE(element->windowMaximized());
  EXPECT_EQ(maximized.count(), reports);

  // Back to normal: reported as not maximized.
  window.showNormal();
  // Waits for all four conditions, because the exposure, the size and the state may arrive
  // separately and in any order.
  ASSERT_TRUE(turn_until([&] {
    return window.isExposed() && window.width() < 900 && !window.windowStates().testFlag(Qt::WindowMinimized) &&
           !element->windowMaximized();
  }));
  EXPECT_GT(maximized.count(), reports);

  // Dragged by its title bar: the last report is where the window ended.
  QTimer* debounce = element->findChild<QTimer*>();
  ASSERT_TRUE(debounce);
  // The return to normal may have started a report; it must be finished before the spy for the
  // drag is made, or it would be counted as part of it.
  ASSERT_TRUE(turn_until([&] { return !debounce->isActive(); }));
  // The title bar is where the drag starts: its height is known once the
  // window manager has told the frame's extents, which a loaded machine
  // delays past the window's return to normal.
  ASSERT_TRUE(turn_until([&] { return window.frameMargins().top() > 0; }));
  const QRect before = server_geometry(display, window.winId());
  const QRect frame = window.frameGeometry();
  const std::string grab_x = std::to_string(frame.center().x());
  // Halfway between the top of the frame and the top of the client area: with the frame at 100 and
  // the client area at 120 the pointer goes to 110.
  const std::string grab_y = std::to_string(frame.top() + (window.y() - frame.top()) / 2);
  QSignalSpy geometry(element, &QuorWindow::changedWindowGeometry);
  x11_testing::run_x_tool(display, {"xdotool", "mousemove", grab_x, grab_y, "mousedown", "1"});
  // Eight steps of 15 and 10 pixels, 120 and 80 in all. Processing events in between lets the
  // element see the window at places on the way, so the last report has to replace earlier ones.
  for (int step = 0; step < 8; ++step) {
    x11_testing::run_x_tool(display, {"xdotool", "mousemove_relative", "--", "15", "10"});
    QCoreApplication::processEvents();
  }
  x11_testing::run_x_tool(display, {"xdotool", "mouseup", "1"});
  // Declared outside the lambda so that the failure message can print the last position read.
  QRect moved;
  ASSERT_TRUE(turn_until([&] {
    // While the timer runs a newer geometry is still to come, so comparing now could catch a place
    // on the way.
    if (geometry.count() == 0 || debounce->isActive()) return false;
    moved = server_geometry(display, window.winId());
    // Differs from before and agrees with the server: the exact distance is left open, as the
    // window manager decides where the window lands.
    return moved != before && element->windowGeometry() == moved;
  })) << "server " << moved.x() << "," << moved.y() << " element " << element->windowGeometry().x() << ","
      << element->windowGeometry().y();
  // An equal size shows that the pointer held the title bar and not a border, which would have
  // resized the window.
  EXPECT_EQ(moved.size(), before.size());
}

}  // namespace
