// The main view's window methods for pages on an X display of their own
// under openbox: what the X server and the window manager make of the
// geometry, full screen and the clipboard.

#include <gtest/gtest.h>

#include <QScreen>
#include <QTest>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "qml_lumvar/view/quor_quick_view.h"
#include "view_world.h"
#include "x11_testing/x_servers.h"
#include "x11_windows.h"

namespace {

constexpr int k_bound_ms = 30000;

// One display and window manager for the program; the application that
// the fixture starts opens it.
class x11_environment : public testing::Environment {
public:
  void SetUp() override {
    const x11_testing::xvfb& display = x11_testing::program_display("1280x1024x24");
    ASSERT_TRUE(display.ready()) << display.errors();
    openbox_ = std::make_unique<x11_windows::window_manager>(display);
    ASSERT_TRUE(openbox_->running());
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("QT_XCB_GL_INTEGRATION", "none", 1);
    // Xvfb reports 100 dpi, which the application's high-DPI scaling turns
    // into a factor of 1.04; at 96 dpi a logical pixel is a server pixel, so
    // the server's sizes are the ones the view was asked for.
    setenv("QT_FONT_DPI", "96", 1);
  }
  void TearDown() override { openbox_.reset(); }

private:
  std::unique_ptr<x11_windows::window_manager> openbox_;
};
[[maybe_unused]] testing::Environment* const g_environment = testing::AddGlobalTestEnvironment(new x11_environment);

const x11_testing::xvfb& display() { return x11_testing::program_display(); }

std::string wm_state(const QuorQuickView& view) {
  return x11_testing::run_x_tool(display(), {"xprop", "-id", std::to_string(view.winId()), "_NET_WM_STATE"});
}

bool has_state(const std::string& states, const std::string& name) {
  return states.find("_NET_WM_STATE_" + name) != std::string::npos;
}

class window_geometry_x11 : public view_world::view_test {
protected:
  // A view shown and framed by the window manager.
  std::unique_ptr<QuorQuickView> framed() {
    std::unique_ptr<QuorQuickView> view = loaded(page("page.qml", "width: 320; height: 240"), "geometry_x11");
    if (!view) return nullptr;
    view->setTitle("geometry test");
    view->setGeometry(200, 150, 320, 240);
    view->show();
    if (!QTest::qWaitFor([&] { return view->isExposed() && view->frameMargins().top() > 0; }, k_bound_ms))
      return nullptr;
    return view;
  }

  // Turns the loop until the server has the client area at area.
  static bool server_has(const QuorQuickView& view, const QRect& area) {
    QRect last;
    const bool reached = QTest::qWaitFor(
        [&] {
          const x11_windows::window_area a = x11_windows::window_area_of(display(), view.winId());
          last = QRect(a.x, a.y, a.width, a.height);
          return last == area;
        },
        k_bound_ms);
    if (!reached) ADD_FAILURE() << "server has " << last.x() << "," << last.y() << " " << last.width() << "x"
                                << last.height();
    return reached;
  }
};

TEST_F(window_geometry_x11, fitting_a_remote_desktop_gives_its_size_to_the_client_area) {
  const std::unique_ptr<QuorQuickView> view = framed();
  ASSERT_TRUE(view);
  ASSERT_TRUE(view->fitWindowToRemoteDesktopSize(800, 600));
  QSize size;
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        const x11_windows::window_area a = x11_windows::window_area_of(display(), view->winId());
        size = QSize(a.width, a.height);
        return size == QSize(800, 600);
      },
      k_bound_ms))
      << size.width() << "x" << size.height();
  // The frame stays on the screen's available area.
  EXPECT_TRUE(QTest::qWaitFor([&] { return view->size() == QSize(800, 600); }, k_bound_ms));
  EXPECT_TRUE(view->screen()->availableGeometry().contains(view->frameGeometry()));
}

TEST_F(window_geometry_x11, outer_rectangles_keep_the_frame_outside_the_client_area) {
  const std::unique_ptr<QuorQuickView> view = framed();
  ASSERT_TRUE(view);
  const QMargins m = view->frameMargins();
  ASSERT_GT(m.top(), 0);
  view->setWindowGeometry(120, 90, 640, 480);
  EXPECT_TRUE(server_has(*view, QRect(120 + m.left(), 90 + m.top(), 640 - m.left() - m.right(),
                                      480 - m.top() - m.bottom())));
  view->setWindowGeometryIncludingFrame(300, 200, 700, 500);
  EXPECT_TRUE(server_has(*view, QRect(300 + m.left(), 200 + m.top(), 700 - m.left() - m.right(),
                                      500 - m.top() - m.bottom())));
}

TEST_F(window_geometry_x11, full_screen_returns_to_the_state_it_left) {
  struct Case {
    const char* name;
    bool maximised;
  };
  const Case cases[] = {{"maximised", true}, {"normal", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<QuorQuickView> view = framed();
    ASSERT_TRUE(view);
    if (c.maximised) {
      view->showMaximized();
      ASSERT_TRUE(QTest::qWaitFor(
          [&] { return has_state(wm_state(*view), "MAXIMIZED_VERT") && view->currentWindowState().toInt() == 2; },
          k_bound_ms));
    }
    ASSERT_TRUE(view->toggleFullScreenMode());
    std::string states;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          states = wm_state(*view);
          return has_state(states, "FULLSCREEN") && view->currentWindowState().toInt() == 4;
        },
        k_bound_ms))
        << states;
    const quorjson::element saved = view->pageState().get("desktop.window.saved_state");
    ASSERT_TRUE(saved.c_number());
    EXPECT_EQ(*saved.c_number(), c.maximised ? 2 : 0);
    ASSERT_TRUE(view->toggleFullScreenMode());
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
          states = wm_state(*view);
          return !has_state(states, "FULLSCREEN") && has_state(states, "MAXIMIZED_VERT") == c.maximised &&
                 has_state(states, "MAXIMIZED_HORZ") == c.maximised &&
                 view->currentWindowState().toInt() == (c.maximised ? 2 : 0);
        },
        k_bound_ms))
        << states;
  }
}

TEST_F(window_geometry_x11, another_process_reads_the_text_put_on_the_clipboard) {
  const std::unique_ptr<QuorQuickView> view = framed();
  ASSERT_TRUE(view);
  for (const std::string text : {"session code 123 456 789", "zweite Zeile: ünïcödé\nand a line & <more>"}) {
    SCOPED_TRACE(text);
    view->saveToClipboard(QString::fromStdString(text));
    // The selection is served from this loop while the reader waits.
    std::atomic<bool> done{false};
    std::string read, failure;
    std::thread reader([&] {
      try {
        read = x11_testing::run_x_tool(display(), {"xclip", "-selection", "clipboard", "-o"});
      } catch (const std::runtime_error& e) {
        failure = e.what();
      }
      done = true;
    });
    const bool ended = QTest::qWaitFor([&] { return done.load(); }, k_bound_ms * 2);
    reader.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(read, text);
  }
}

}  // namespace
