#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QTest>

#include <cstdlib>
#include <regex>
#include <sstream>
#include <string>

#include "qml_lumvar/sharing_selector.h"
#include "x11_testing/x_servers.h"

namespace {

constexpr int k_bound_ms = 30000;

int field(const std::string& info, const std::string& name) {
  std::smatch match;
  if (!std::regex_search(info, match, std::regex(name + ":\\s*(-?[0-9]+)"))) return -1;
  return std::stoi(match[1].str());
}

// The X geometry of the viewable top-level window named title, null when
// there is none yet.
QRect mapped_window(const x11_testing::xvfb& display, const std::string& title) {
  std::istringstream tree(x11_testing::run_x_tool(display, {"xwininfo", "-root", "-tree"}));
  const std::string named = " \"" + title + "\":";
  for (std::string line; std::getline(tree, line);) {
    if (line.find(named) == std::string::npos) continue;
    std::istringstream words(line);
    std::string id;
    words >> id;
    const std::string info = x11_testing::run_x_tool(display, {"xwininfo", "-id", id});
    if (info.find("Map State: IsViewable") == std::string::npos) continue;
    return QRect(field(info, "Absolute upper-left X"), field(info, "Absolute upper-left Y"), field(info, "Width"),
                 field(info, "Height"));
  }
  return QRect();
}

TEST(SharingSelectorOnX, TheShownWindowCoversTheDisplaysScreen) {
  const x11_testing::xvfb& display = x11_testing::program_display("800x600x24");
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  // Widgets need no OpenGL here.
  setenv("QT_XCB_GL_INTEGRATION", "none", 1);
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
  QRect shown;
  EXPECT_TRUE(QTest::qWaitFor([&] { return (shown = mapped_window(display, "sharing selector")).isValid(); }, k_bound_ms));
  EXPECT_EQ(shown, screen);
}

}  // namespace
