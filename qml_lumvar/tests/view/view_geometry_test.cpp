// The main view's window methods for pages, offscreen: the cursor stack,
// the keys, full screen and the screen areas. What needs a window manager
// is in window_geometry_x11_test.cpp.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QImage>
#include <QMessageBox>
#include <QGuiApplication>
#include <QPointer>
#include <QQuickItem>
#include <QScreen>
#include <QTest>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/config/configuration.h"
#include "frame_testing.h"
#include "qml_lumvar/video/frame_registry.h"
#include "qml_lumvar/view/quor_quick_view.h"
#include "qml_lumvar/view/window_geometry.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "view_world.h"

namespace {

constexpr const char* k_check_close = "2021-09-10 QUORLUMVAR-5854 check close on gui events";
constexpr const char* k_saved_state = "desktop.window.saved_state";
constexpr int k_bound_ms = 30000;

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines)
    if (l == line) return true;
  return false;
}

QVariantMap area_map(const QRect& r) {
  return {{"x", r.x()}, {"y", r.y()}, {"width", r.width()}, {"height", r.height()}};
}

// The message boxes that exist, shown or waiting in a queue.
std::vector<QMessageBox*> message_boxes() {
  std::vector<QMessageBox*> boxes;
  for (QWidget* widget : QApplication::allWidgets())
    if (auto* box = qobject_cast<QMessageBox*>(widget)) boxes.push_back(box);
  return boxes;
}

// The override cursor's shape, none without one.
std::optional<int> override_shape() {
  const QCursor* cursor = QGuiApplication::overrideCursor();
  if (!cursor) return std::nullopt;
  return cursor->shape();
}

class view_geometry : public view_world::view_test {
protected:
  // A shown view of a small page, on a state node of its own.
  std::unique_ptr<QuorQuickView> shown() {
    const std::string state = "geometry_test_" + std::to_string(++views_);
    std::unique_ptr<QuorQuickView> view = loaded(page("page.qml", "width: 200; height: 150"), state);
    if (!view) return nullptr;
    view->show();
    if (!QTest::qWaitForWindowExposed(view.get(), k_bound_ms)) return nullptr;
    // Placed once shown: the offscreen screen scales by a fraction, which a
    // geometry set before the platform window exists does not survive.
    view->setGeometry(50, 60, 400, 300);
    if (!QTest::qWaitFor([&] { return view->geometry() == QRect(50, 60, 400, 300); }, k_bound_ms)) return nullptr;
    return view;
  }

  static std::optional<long long> saved_state(const QuorQuickView& view) {
    const quorjson::element saved = view.pageState().get(k_saved_state);
    if (const long long* number = saved.c_number()) return *number;
    return std::nullopt;
  }

  int views_ = 0;
};

TEST_F(view_geometry, the_cursor_override_is_a_stack) {
  const std::unique_ptr<QuorQuickView> view = shown();
  ASSERT_TRUE(view);
  struct Step {
    int shape;
    std::optional<int> top;  // the override after the call
  };
  const Step steps[] = {
      {Qt::CrossCursor, Qt::CrossCursor},
      {Qt::WaitCursor, Qt::WaitCursor},
      // Popping gives back the first shape, not the default cursor.
      {0, Qt::CrossCursor},
      {-1, std::nullopt},
      // Nothing left to pop.
      {0, std::nullopt},
      {Qt::IBeamCursor, Qt::IBeamCursor},
      {0, std::nullopt},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.shape);
    view->updateCursor(static_cast<Qt::CursorShape>(step.shape));
    EXPECT_EQ(override_shape(), step.top);
  }
}

TEST_F(view_geometry, full_screen_keeps_the_state_it_leaves_for_the_way_back) {
  struct Case {
    const char* name;
    Qt::WindowState before;
    long long saved;
  };
  const Case cases[] = {
      {"normal", Qt::WindowNoState, 0},
      {"maximised", Qt::WindowMaximized, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<QuorQuickView> view = shown();
    ASSERT_TRUE(view);
    view->setWindowStates(c.before);
    ASSERT_EQ(view->currentWindowState().toInt(), c.before);
    vexa_testing::log_catcher log({"qml_view: toggle"});
    EXPECT_TRUE(view->toggleFullScreenMode());
    EXPECT_TRUE(QTest::qWaitFor([&] { return view->currentWindowState().toInt() == Qt::WindowFullScreen; },
                                k_bound_ms));
    EXPECT_EQ(saved_state(*view), c.saved);
    EXPECT_TRUE(view->toggleFullScreenMode());
    EXPECT_TRUE(QTest::qWaitFor([&] { return view->currentWindowState().toInt() == c.before; }, k_bound_ms));
    EXPECT_EQ(log.snapshot(), std::vector<std::string>(2, "qml_view: toggle full screen mode"));
  }
}

TEST_F(view_geometry, a_minimised_window_stays_minimised) {
  const std::unique_ptr<QuorQuickView> view = shown();
  ASSERT_TRUE(view);
  view->setWindowStates(Qt::WindowMinimized);
  vexa_testing::log_catcher log({"qml_view: "});
  EXPECT_TRUE(view->toggleFullScreenMode());
  EXPECT_EQ(view->windowStates(), Qt::WindowMinimized);
  EXPECT_EQ(view->currentWindowState().toInt(), Qt::WindowMinimized);
  EXPECT_FALSE(saved_state(*view));
  EXPECT_TRUE(log.snapshot().empty());
}

TEST_F(view_geometry, alt_shift_f_toggles_full_screen_on_a_window_with_the_button) {
  struct Case {
    const char* name;
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    bool without_button;
    bool toggles;
  };
  const Case cases[] = {
      {"Alt+Shift+F", Qt::Key_F, Qt::AltModifier | Qt::ShiftModifier, false, true},
      {"Ctrl+Alt+Shift+F", Qt::Key_F, Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier, false, true},
      {"Alt+F", Qt::Key_F, Qt::AltModifier, false, false},
      {"Shift+F", Qt::Key_F, Qt::ShiftModifier, false, false},
      {"Alt+Shift+G", Qt::Key_G, Qt::AltModifier | Qt::ShiftModifier, false, false},
      {"Alt+Shift+F without the full-screen button", Qt::Key_F, Qt::AltModifier | Qt::ShiftModifier, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<QuorQuickView> view = shown();
    ASSERT_TRUE(view);
    ASSERT_TRUE(view->flags().testFlag(Qt::WindowFullscreenButtonHint));
    if (c.without_button) view->setFlags(view->flags() & ~Qt::WindowFullscreenButtonHint);
    QTest::keyClick(view.get(), c.key, c.modifiers);
    // The toggle runs inside the key press, before it returns.
    EXPECT_EQ(view->windowStates().testFlag(Qt::WindowFullScreen), c.toggles);
    EXPECT_EQ(saved_state(*view).has_value(), c.toggles);
    if (!c.toggles) continue;
    QTest::keyClick(view.get(), c.key, c.modifiers);
    EXPECT_FALSE(view->windowStates().testFlag(Qt::WindowFullScreen));
  }
}

TEST_F(view_geometry, f5_reloads_the_page_from_its_file_where_refresh_is_allowed) {
  // Read once, by the first view of the process.
  quor_lumvar::configuration_simple("config.qml.debug")->set("allow_refresh", "true");
  const std::string file = page("page.qml", "objectName: \"first\"");
  std::unique_ptr<QuorQuickView> view = loaded(file);
  ASSERT_TRUE(view);
  ASSERT_TRUE(lumvar_qml::allow_refresh());
  view->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get(), k_bound_ms));
  page("page.qml", "objectName: \"second\"");

  // Another key, and F5 pressed only, leave the page as it is: a reload
  // would have replaced the root before the key call returned.
  const QPointer<QQuickItem> first = view->rootObject();
  QTest::keyRelease(view.get(), Qt::Key_F4);
  QTest::keyPress(view.get(), Qt::Key_F5);
  EXPECT_EQ(view->rootObject(), first.data());
  EXPECT_TRUE(first);

  // The cleared component cache reads the changed file.
  QTest::keyRelease(view.get(), Qt::Key_F5);
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return view->rootObject() && view->rootObject()->objectName() == QStringLiteral("second"); }, k_bound_ms));
  EXPECT_FALSE(first);
}

TEST_F(view_geometry, a_closed_window_is_left_alone_while_closed_windows_are_checked) {
  for (const bool check : {true, false}) {
    SCOPED_TRACE(check ? "checked" : "not checked");
    vexa_testing::flag_switch check_close(k_check_close, check);
    std::unique_ptr<QuorQuickView> owned = shown();
    ASSERT_TRUE(owned);
    EXPECT_TRUE(owned->forceHostFocus());
    // The closed window deletes itself from the event loop.
    QPointer<QuorQuickView> view = owned.release();
    view->close();
    ASSERT_TRUE(view);
    ASSERT_TRUE(view->isClosed());
    vexa_testing::log_catcher log({"check_closed: "});
    EXPECT_EQ(view->toggleFullScreenMode(), !check);
    EXPECT_EQ(view->forceHostFocus(), !check);
    EXPECT_EQ(view->windowStates().testFlag(Qt::WindowFullScreen), !check);
    const std::vector<std::string> expected =
        check ? std::vector<std::string>{"check_closed: possible bug - ignore toggleFullScreenMode",
                                         "check_closed: possible bug - ignore forceHostFocus"}
              : std::vector<std::string>{};
    EXPECT_EQ(log.snapshot(), expected);
    view->deleteLater();
    EXPECT_TRUE(QTest::qWaitFor([&] { return view.isNull(); }, k_bound_ms));
  }
}

TEST_F(view_geometry, the_available_area_comes_from_the_windows_screen) {
  const std::unique_ptr<QuorQuickView> view = shown();
  ASSERT_TRUE(view);
  const QScreen* screen = view->screen();
  ASSERT_TRUE(screen);
  const QRect area = screen->availableGeometry();
  const QRect desktop = screen->availableVirtualGeometry();
  vexa_testing::log_catcher log({"qml_view: "});
  QVariantMap expected = area_map(area);
  expected.insert("desktopX", desktop.x());
  expected.insert("desktopY", desktop.y());
  expected.insert("desktopWidth", desktop.width());
  expected.insert("desktopHeight", desktop.height());
  EXPECT_EQ(view->availableScreenGeometry().toMap(), expected);
  EXPECT_EQ(log.snapshot(), std::vector<std::string>{"qml_view: screen geometry detected using qt implementation: (" +
                                                     std::to_string(area.x()) + "," + std::to_string(area.y()) +
                                                     ")x(" + std::to_string(area.width()) + "," +
                                                     std::to_string(area.height()) + ")"});
}

// What the system-information plug-in was asked, and what it answers.
std::vector<vexa_abi::Point> g_asked;
vexa_abi::Rect g_answer;
vexa_abi::Rect answer(vexa_abi::Point point) {
  g_asked.push_back(point);
  return g_answer;
}

TEST_F(view_geometry, the_display_under_a_point_comes_from_the_system_information) {
  const std::unique_ptr<QuorQuickView> view = shown();
  ASSERT_TRUE(view);
  const QPoint corner = view->geometry().topLeft();
  ASSERT_FALSE(corner.isNull());
  const QVariantMap available = view->availableScreenGeometry().toMap();
  struct Case {
    const char* name;
    bool plugin;
    QPoint point;
    vexa_abi::Rect found;
    QPoint asked;
    QVariantMap result;
    std::string line;  // the last line logged
  };
  const Case cases[] = {
      {"a display found", true, QPoint(700, 20), {640, 0, 1024, 768}, QPoint(700, 20),
       area_map(QRect(640, 0, 1024, 768)), "qml_view: screen geometry detected: (640,0)x(1024,768)"},
      {"no point: the window's corner", true, QPoint(0, 0), {0, 0, 800, 600}, corner, area_map(QRect(0, 0, 800, 600)),
       "qml_view: screen geometry detected: (0,0)x(800,600)"},
      {"a negative width: the available area", true, QPoint(5, 6), {0, 0, -1, 600}, QPoint(5, 6), available,
       "qml_view: screen geometry detected using qt implementation: (" + available["x"].toString().toStdString() +
           "," + available["y"].toString().toStdString() + ")x(" + available["width"].toString().toStdString() + "," +
           available["height"].toString().toStdString() + ")"},
      {"a negative height: the available area", true, QPoint(5, 6), {0, 0, 800, -1}, QPoint(5, 6), available, ""},
      {"no plug-in: the available area", false, QPoint(5, 6), {}, QPoint(), available, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_asked.clear();
    g_answer = c.found;
    quor_sysinfo::g_screen_geometry_from_point = c.plugin ? &answer : nullptr;
    vexa_testing::log_catcher log({"qml_view: "});
    EXPECT_EQ(view->screenGeometryFromPoint_deprecated(c.point).toMap(), c.result);
    const std::vector<std::string> lines = log.snapshot();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "qml_view: identify screen geometry for point(" + std::to_string(c.point.x()) + "," +
                                 std::to_string(c.point.y()) + ")");
    EXPECT_EQ(has_line(lines, "qml_view: NULL scren point specified, set initial point to window coordinates (" +
                                  std::to_string(corner.x()) + "," + std::to_string(corner.y()) + ")"),
              c.point.isNull());
    EXPECT_EQ(has_line(lines, "qml_view: invalid screen geometry detected"), c.found.is_empty());
    if (!c.line.empty()) {
      EXPECT_EQ(lines.back(), c.line);
    }
    if (c.plugin) {
      ASSERT_EQ(g_asked.size(), 1u);
      EXPECT_EQ(QPoint(g_asked[0].x, g_asked[0].y), c.asked);
    }
  }
  quor_sysinfo::g_screen_geometry_from_point = nullptr;
}

TEST_F(view_geometry, a_resize_applies_to_the_window_and_a_refusal_leaves_it) {
  const std::unique_ptr<QuorQuickView> view = shown();
  ASSERT_TRUE(view);
  struct Step {
    const char* name;
    std::function<bool()> call;
    bool changed;
    QSize client;  // after the call
  };
  const Step steps[] = {
      {"grow", [&] { return view->adjustWindowSize(true); }, true, QSize(440, 330)},
      {"shrink", [&] { return view->adjustWindowSize(false); }, true, QSize(396, 297)},
      {"fit", [&] { return view->fitWindowToRemoteDesktopSize(320, 240); }, true, QSize(320, 240)},
      {"fit too small", [&] { return view->fitWindowToRemoteDesktopSize(99, 240); }, false, QSize(320, 240)},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(step.call(), step.changed);
    EXPECT_EQ(view->width(), step.client.width());
    EXPECT_EQ(view->height(), step.client.height());
  }
  view->setWindowStates(Qt::WindowMaximized);
  const QRect maximised = view->geometry();
  EXPECT_FALSE(view->adjustWindowSize(true));
  EXPECT_FALSE(view->fitWindowToRemoteDesktopSize(300, 200));
  EXPECT_EQ(view->geometry(), maximised);
}

TEST_F(view_geometry, a_frame_goes_to_the_clipboard_and_a_missing_one_gives_an_error_box) {
  const auto switches = frame_testing::select_shared_frames();
  image_ref_startup();
  frame_registry* registry = frame_registry::instance();
  ASSERT_NE(registry, nullptr);
  const vexa_abi::refc_obj<vexa_abi::image_frame_ifc> frame(registry->allocate("remote", 4, 3, nullptr));
  frame->fill({0, 0, 4, 3}, 0xFF00FF00u);
  const std::unique_ptr<QuorQuickView> view = shown();
  ASSERT_TRUE(view);
  ASSERT_TRUE(message_boxes().empty());

  view->screenToClipboard("remote");
  const QImage image = QGuiApplication::clipboard()->image();
  EXPECT_EQ(image.size(), QSize(4, 3));
  EXPECT_EQ(image.pixel(3, 2) & 0xFFFFFF, 0x00FF00u);
  // The box is made at once, whenever its queue shows it.
  EXPECT_TRUE(message_boxes().empty());

  QGuiApplication::clipboard()->setText("kept");
  view->screenToClipboard("no such frame");
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "kept");
  const std::vector<QMessageBox*> boxes = message_boxes();
  ASSERT_EQ(boxes.size(), 1u);
  QMessageBox* box = boxes[0];
  EXPECT_EQ(box->icon(), QMessageBox::Critical);
  EXPECT_EQ(box->windowTitle(), "Error");
  EXPECT_EQ(box->text(), "Unable to take screenshot of remote desktop.");
  EXPECT_EQ(box->standardButtons(), QMessageBox::Close);
  frame->unregister();
}

}  // namespace
