/*
 * Shows a CSharingSelector on an 800x600 X display through Qt's xcb platform, then asks the X
 * server for the mapped window of that title and compares its rectangle with Qt's screen geometry.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QTest>

#include <cstdlib>
#include <optional>
#include <string>

#include "qml_lumvar/dialogs/sharing_selector.h"
#include "x11_testing/x_servers.h"
#include "x11_windows.h"

namespace {

constexpr int k_bound_ms = 30000;

TEST(SharingSelectorOnX, TheShownWindowCoversTheDisplaysScreen) {
  const x11_testing::xvfb& display = x11_testing::program_display("800x600x24");
  // Qt picks its platform plugin while the application object is constructed, so both variables
  // must be set before app.
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  // Widgets need no OpenGL here.
  setenv("QT_XCB_GL_INTEGRATION", "none", 1);
  // QApplication keeps references to argc and argv for its whole life, hence the static storage.
  static int argc = 1;
  static char name[] = "sharing_selector_x11_test";
  static char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  ASSERT_EQ(QGuiApplication::screens().size(), 1);
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  EXPECT_EQ(screen, QRect(0, 0, 800, 600));

  CSharingSelector selector;
  selector.setWindowTitle("sharing selector");
  EXPECT_EQ(selector.property("forceAbsoluteRect").toRect(), screen);
  selector.show();
  std::optional<x11_windows::window_area> shown;
  EXPECT_TRUE(QTest::qWaitFor([&] { return (shown = x11_windows::mapped_window(display, "sharing selector")).has_value(); },
                              k_bound_ms));
  ASSERT_TRUE(shown);
  EXPECT_EQ(QRect(shown->x, shown->y, shown->width, shown->height), screen);
}

}  // namespace
