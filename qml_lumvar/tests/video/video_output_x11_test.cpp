// The video item's input on an X display of the program's own, driven by
// xdotool as a user would: keys reach the frame's owner with their X keysym
// and state, and a drag continues into a second window showing the frame.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "qml_lumvar/video/frame_registry.h"
#include "qml_lumvar/video/video_output.h"
#include "testing/log_catcher.h"
#include "video_output_testing.h"
#include "x11_testing/x_servers.h"

// Last: Xlib's macros would otherwise rename Qt's names.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

using video_output_testing::k_bound_ms;
using video_output_testing::process_until;
using video_output_testing::recording_owner;
using video_output_testing::test_frame;

class x11_environment : public testing::Environment {
public:
  void SetUp() override {
    x11_testing::program_display("640x480x24");
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    new QGuiApplication(argc_, argv_);
    image_ref_startup();
  }

private:
  int argc_ = 1;
  char name_[24] = "video_output_x11_test";
  char* argv_[2] = {name_, nullptr};
};
[[maybe_unused]] testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new x11_environment);

std::string xdotool(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return x11_testing::run_x_tool(x11_testing::program_display(), argv);
}

// A window at x on the display whose video item shows "x11" one to one,
// with the page's mouse area handing the pointer to the item in viewport
// coordinates.
class video_window {
public:
  video_window(QQmlEngine& engine, int x) {
    QQmlComponent component(&engine);
    component.setData(
        "import QtQuick 2.12\n"
        "import QuorLumvar 1.0\n"
        "QuorVideoOutput {\n"
        "  id: video; width: 200; height: 200; path: 'x11'; focus: true\n"
        "  fillMode: QuorVideoOutput.FillModeNone\n"
        "  MouseArea {\n"
        "    x: video.viewPortRect.x; y: video.viewPortRect.y\n"
        "    width: video.viewPortRect.width; height: video.viewPortRect.height\n"
        "    onPressed: video.vpr_mouseEvent(QuorVideoOutput.Pressed, mouse.x, mouse.y, mouse.buttons)\n"
        "    onPositionChanged: video.vpr_mouseEvent(QuorVideoOutput.PositionChanged, mouse.x, mouse.y, "
        "mouse.buttons)\n"
        "    onReleased: video.vpr_mouseEvent(QuorVideoOutput.Released, mouse.x, mouse.y, mouse.buttons)\n"
        "  }\n"
        "}\n",
        QUrl::fromLocalFile("/x11.qml"));
    item.reset(qobject_cast<QQuorDeclarativeVideoOutput*>(component.create()));
    EXPECT_NE(item, nullptr) << component.errorString().toStdString();
    window.setGeometry(x, 0, 200, 200);
    if (item) item->setParentItem(window.contentItem());
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window, k_bound_ms));
  }

  QQuickWindow window;
  std::unique_ptr<QQuorDeclarativeVideoOutput> item;
};

class VideoOutputX11 : public testing::Test {
protected:
  void SetUp() override { ASSERT_TRUE(frame_); }

  // The owner's calls of one kind, as they came.
  std::vector<std::string> calls_starting(const std::vector<std::string>& calls, const std::string& head) {
    std::vector<std::string> found;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(found),
                 [&](const std::string& call) { return call.rfind(head, 0) == 0; });
    return found;
  }

  QQmlEngine engine_;
  recording_owner owner_{8};
  test_frame frame_{"x11", 200, 200, &owner_};
};

// The key code of keysym on the program's display.
int key_code(KeySym keysym) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return -1;
  const int code = XKeysymToKeycode(display, keysym);
  XCloseDisplay(display);
  return code;
}

TEST_F(VideoOutputX11, KeysReachTheOwnerWithTheirKeyCodeAndStateMask) {
  video_window shown(engine_, 0);
  ASSERT_NE(shown.item, nullptr);
  shown.window.requestActivate();
  ASSERT_TRUE(process_until([&] { return QGuiApplication::focusWindow() == &shown.window; }));
  shown.item->forceActiveFocus();
  owner_.take();
  xdotool({"key", "a", "shift+b"});
  std::vector<std::string> seen;
  ASSERT_TRUE(process_until([&] {
    for (std::string& call : owner_.take()) seen.push_back(std::move(call));
    return calls_starting(seen, "qt_key 7 66 ").size() == 1;
  }));
  // Qt's key and modifiers, the text's character, the X key code (what the
  // viewer's copy of the layout is indexed by), the X state.
  const std::string a = std::to_string(key_code(XK_a)), b = std::to_string(key_code(XK_b));
  EXPECT_EQ(calls_starting(seen, "qt_key 6 65 "), std::vector<std::string>{"qt_key 6 65 0 97 " + a + " 0"});
  EXPECT_EQ(calls_starting(seen, "qt_key 7 65 "), std::vector<std::string>{"qt_key 7 65 0 97 " + a + " 0"});
  EXPECT_EQ(calls_starting(seen, "qt_key 6 66 "), std::vector<std::string>{"qt_key 6 66 33554432 66 " + b + " 1"});
}

TEST_F(VideoOutputX11, ADragContinuesInASecondWindowShowingTheFrame) {
  video_window first(engine_, 0);
  video_window second(engine_, 300);
  ASSERT_NE(first.item, nullptr);
  ASSERT_NE(second.item, nullptr);
  ASSERT_TRUE(process_until([&] { return frame_registry::instance()->showing_count("x11") == 2; }));
  owner_.take();
  std::vector<std::string> seen;
  // Qt folds queued motions into one, so each step waits for its effect.
  auto step = [&](const std::vector<std::string>& action, auto done) {
    xdotool(action);
    return process_until([&] {
      for (std::string& call : owner_.take()) seen.push_back(std::move(call));
      return done();
    });
  };
  auto owner_saw = [&](const std::string& head) { return [&, head] { return !calls_starting(seen, head).empty(); }; };
  ASSERT_TRUE(step({"mousemove", "100", "100"}, [] { return true; }));
  ASSERT_TRUE(step({"mousedown", "1"}, owner_saw("mouse 2 ")));
  ASSERT_TRUE(step({"mousemove", "150", "100"}, owner_saw("mouse 5 150,100")));
  // Over the second window's frame the drag is handed over.
  vexa_testing::log_catcher log({"mouse: raising"});
  ASSERT_TRUE(step({"mousemove", "350", "100"}, [&] { return !log.snapshot().empty(); }))
      << testing::PrintToString(seen);
  ASSERT_TRUE(step({"mousemove", "400", "100"}, owner_saw("mouse 5 100,100"))) << testing::PrintToString(seen);
  ASSERT_TRUE(step({"mouseup", "1"}, owner_saw("mouse 3 "))) << testing::PrintToString(seen);
  EXPECT_EQ(calls_starting(seen, "mouse 2 "), std::vector<std::string>{"mouse 2 100,100 1"});
  EXPECT_EQ(calls_starting(seen, "mouse 3 "), std::vector<std::string>{"mouse 3 100,100 0"});
  EXPECT_GE(calls_starting(seen, "mouse 5 ").size(), 2u);
}

TEST_F(VideoOutputX11, WithOneWindowADragOutsideSendsNothingUntilTheReleaseAtTheLastPosition) {
  video_window only(engine_, 0);
  ASSERT_NE(only.item, nullptr);
  ASSERT_TRUE(process_until([&] { return frame_registry::instance()->showing_count("x11") == 1; }));
  owner_.take();
  xdotool({"mousemove", "150", "50"});
  xdotool({"mousedown", "1"});
  xdotool({"mousemove", "170", "50"});
  std::vector<std::string> seen;
  auto collect = [&] {
    for (std::string& call : owner_.take()) seen.push_back(std::move(call));
  };
  ASSERT_TRUE(process_until([&] {
    collect();
    return !calls_starting(seen, "mouse 5 170,50").empty();
  }));
  xdotool({"mousemove", "400", "50"});
  xdotool({"mouseup", "1"});
  ASSERT_TRUE(process_until([&] {
    collect();
    return !calls_starting(seen, "mouse 3 ").empty();
  }));
  EXPECT_EQ(calls_starting(seen, "mouse 3 "), std::vector<std::string>{"mouse 3 170,50 0"});
  // Nothing of the pointer's after the release (the window's activation
  // may still tell the owner of the focus).
  EXPECT_EQ(calls_starting(seen, "mouse ").back(), "mouse 3 170,50 0");
  EXPECT_TRUE(calls_starting(seen, "mouse 5 400").empty());
}

}  // namespace
