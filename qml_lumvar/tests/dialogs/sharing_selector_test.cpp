/*
 * Drives CSharingSelector with made-up screens and a made-up cursor, handed in through
 * sharing_selector_sources, so the results do not depend on the real desktop. selector_world owns
 * a shown selector and a spy on its finished signal, and turns global points into mouse events. A
 * drag is a press, a move and a release, after which the tests read the screen index, the
 * selection and whether the dialog is still open. Table tests build a new world per case, because
 * an accepted or rejected selector is closed.
 */
#include "qml_lumvar/dialogs/sharing_selector.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <vector>

namespace {

// Has to run before the first widget is made. The arguments are static because QApplication refers
// to them for as long as it lives.
QApplication& application() {
  static int argc = 1;
  static char name[] = "sharing_selector_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// A selector over two screens side by side, shown, with a cursor the test
// moves.
struct selector_world {
  // The sources capture this and read screens_ and cursor_ at each call, so a test can move the
  // cursor later. For the same reason a world must stay where it was built and not be copied.
  selector_world() {
    application();
    sharing_selector_sources sources;
    sources.screens = [this] { return screens_; };
    sources.cursor = [this] { return cursor_; };
    selector_ = std::make_unique<CSharingSelector>(sources);
    selector_->show();
    // Connected after show, and declared after selector_, so that it is destroyed before the
    // dialog it watches.
    finished_ = std::make_unique<QSignalSpy>(selector_.get(), &QDialog::finished);
  }

  // Moves the cursor source along with the event, so both give the selector the same position. The
  // buttons held are the pressed one on a press and none on a release. The moves sent here carry
  // none either, so the selector has to remember by itself that a drag is on.
  void send(QEvent::Type type, QPoint global, Qt::MouseButton button) {
    cursor_ = global;
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
    QMouseEvent event(type, QPointF(selector_->mapFromGlobal(global)), QPointF(global), button, held,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(selector_.get(), &event);
  }
  void drag(QPoint from, QPoint to, Qt::MouseButton button = Qt::LeftButton) {
    send(QEvent::MouseButtonPress, from, button);
    send(QEvent::MouseMove, to, Qt::NoButton);
    send(QEvent::MouseButtonRelease, to, button);
  }
  // Both conditions count: a dialog that emitted finished or was merely hidden is no longer open.
  bool open() const { return finished_->isEmpty() && selector_->isVisible(); }

  // The second screen is 120 pixels shorter than the first, which leaves a strip below it that
  // belongs to no screen.
  std::vector<QRect> screens_{QRect(0, 0, 800, 600), QRect(800, 0, 640, 480)};
  QPoint cursor_{900, 100};
  std::unique_ptr<CSharingSelector> selector_;
  std::unique_ptr<QSignalSpy> finished_;
};

// Most cases need only one window each.
class SharingSelector : public ::testing::Test, protected selector_world {};

TEST(SharingSelectorTable, ADragOfAtLeast320By240PicksARegionAClickTheMonitorElseItStaysOpen) {
  struct Case {
    const char* name;
    QPoint from, to;
    bool accepted;
    int screen_index;
    QRect selection;
  };
  // The end point is not counted: from 100 to 420 is a width of 320, just enough, while 419 gives
  // 319 and leaves the dialog open. A release 9 pixels away both ways is still a click and takes
  // the monitor; 10 pixels is neither click nor region. A picked region sets the screen index to
  // -1, whereas a picked monitor keeps its small selection.
  const Case cases[] = {
      {"320 x 240", {100, 100}, {420, 340}, true, -1, QRect(100, 100, 320, 240)},
      {"319 x 240", {100, 100}, {419, 340}, false, 0, QRect(100, 100, 319, 240)},
      {"320 x 239", {100, 100}, {420, 339}, false, 0, QRect(100, 100, 320, 239)},
      {"a 10 pixel move", {100, 100}, {110, 100}, false, 0, QRect(100, 100, 10, 0)},
      {"a 9 pixel click on the second screen", {900, 100}, {909, 109}, true, 1, QRect(900, 100, 9, 9)},
      {"a click on the first screen", {50, 60}, {50, 60}, true, 0, QRect(50, 60, 0, 0)},
      {"a drag up and to the left", {420, 340}, {100, 100}, true, -1, QRect(100, 100, 320, 240)},
      {"across both screens", {700, 100}, {1100, 400}, true, -1, QRect(700, 100, 400, 300)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    selector_world fresh;
    fresh.drag(c.from, c.to);
    EXPECT_EQ(fresh.open(), !c.accepted);
    if (c.accepted) {
      // Asserted before the entry is read, since first() needs one.
      ASSERT_EQ(fresh.finished_->size(), 1);
      EXPECT_EQ(fresh.finished_->first().first().toInt(), QDialog::Accepted);
    }
    EXPECT_EQ(fresh.selector_->screen_index(), c.screen_index);
    EXPECT_EQ(fresh.selector_->selection(), c.selection);
    EXPECT_EQ(fresh.selector_->window_number(), 0);
  }
}

TEST(SharingSelectorTable, MirrorDragsGiveOneRectangle) {
  // The three remaining ways to drag across one rectangle. Each gives the top left corner (100,
  // 100) and the size 500 - 100 by 400 - 100.
  const QPoint corners[][2] = {{{500, 400}, {100, 100}}, {{100, 400}, {500, 100}}, {{500, 100}, {100, 400}}};
  for (const auto& corner : corners) {
    selector_world fresh;
    fresh.drag(corner[0], corner[1]);
    EXPECT_EQ(fresh.selector_->selection(), QRect(QPoint(100, 100), QSize(400, 300)));
  }
}

TEST_F(SharingSelector, ATooSmallDragKeepsItsRectangleUntilTheNextPress) {
  drag({100, 100}, {200, 150});
  EXPECT_TRUE(open());
  EXPECT_EQ(selector_->selection(), QRect(100, 100, 100, 50));
  send(QEvent::MouseButtonPress, {300, 300}, Qt::LeftButton);
  // The new press drops the old 100 x 50 rectangle at once and starts an empty one at its own
  // point. The move then makes it 400 x 280, large enough to be accepted.
  EXPECT_EQ(selector_->selection(), QRect(300, 300, 0, 0));
  send(QEvent::MouseMove, {700, 580}, Qt::NoButton);
  send(QEvent::MouseButtonRelease, {700, 580}, Qt::LeftButton);
  EXPECT_FALSE(open());
  EXPECT_EQ(selector_->result(), QDialog::Accepted);
}

TEST_F(SharingSelector, ARightOrMiddlePressStartsNothing) {
  for (Qt::MouseButton button : {Qt::RightButton, Qt::MiddleButton}) {
    // 400 pixels each way would be a region with the left button, so it is the button alone that
    // keeps the selection null.
    drag({100, 100}, {500, 500}, button);
    EXPECT_TRUE(open());
    EXPECT_TRUE(selector_->selection().isNull());
  }
  // A left press during a drag with another button is still the only drag.
  send(QEvent::MouseButtonPress, {100, 100}, Qt::LeftButton);
  send(QEvent::MouseButtonPress, {300, 300}, Qt::LeftButton);
  send(QEvent::MouseMove, {420, 340}, Qt::NoButton);
  // Measured from the first press: 420 - 100 by 340 - 100. Had the second press restarted the
  // drag, the result would be 120 x 40.
  EXPECT_EQ(selector_->selection(), QRect(100, 100, 320, 240));
}

TEST_F(SharingSelector, MovesWithoutADragFollowTheScreenUnderTheMouse) {
  // Known before any mouse event, from the cursor source, which starts at (900, 100) on the second
  // screen.
  EXPECT_EQ(selector_->screen_index(), 1);
  struct Case {
    QPoint at;
    int screen_index;
  };
  // (1000, 590) lies in the strip below the second screen. It follows a point on that screen and
  // still gives 0, so a point on no screen falls back to the first and does not keep the last one.
  // (1439, 479) is the last pixel of the second screen.
  const Case cases[] = {{{10, 10}, 0}, {{1000, 10}, 1}, {{1000, 590}, 0}, {{-5, -5}, 0}, {{1439, 479}, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at.x());
    send(QEvent::MouseMove, c.at, Qt::NoButton);
    EXPECT_EQ(selector_->screen_index(), c.screen_index);
  }
  EXPECT_TRUE(open());
}

TEST(SharingSelectorTable, EscapeAndF11RejectOtherKeysDoNot) {
  struct Case {
    int key;
    bool rejects;
  };
  const Case cases[] = {{Qt::Key_Escape, true}, {Qt::Key_F11, true}, {Qt::Key_A, false}, {Qt::Key_F10, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    selector_world fresh;
    // The cast selects the overload of keyClick that takes a Qt::Key, as the table stores plain
    // numbers.
    QTest::keyClick(fresh.selector_.get(), static_cast<Qt::Key>(c.key));
    EXPECT_EQ(fresh.open(), !c.rejects);
    if (c.rejects) {
      ASSERT_EQ(fresh.finished_->size(), 1);
      EXPECT_EQ(fresh.finished_->first().first().toInt(), QDialog::Rejected);
    }
  }
}

TEST(SharingSelectorWindow, CoversTheUnionOfAllScreens) {
  application();
  struct Case {
    const char* name;
    std::vector<QRect> screens;
    QRect all;
  };
  // In the second case the left edge is -1024 and the right one 800, a width of 1824; the top is
  // -200 and the bottom 600, a height of 800. In the third the lower screen ends at 740, inside
  // the first one's width, so only the height grows, to 600 + 480.
  const Case cases[] = {
      {"side by side", {QRect(0, 0, 800, 600), QRect(800, 0, 640, 480)}, QRect(0, 0, 1440, 600)},
      {"one at negative coordinates", {QRect(0, 0, 800, 600), QRect(-1024, -200, 1024, 768)},
       QRect(-1024, -200, 1824, 800)},
      {"one above the other", {QRect(0, 0, 800, 600), QRect(100, 600, 640, 480)}, QRect(0, 0, 800, 1080)},
      {"only one", {QRect(0, 0, 800, 600)}, QRect(0, 0, 800, 600)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sharing_selector_sources sources;
    sources.screens = [&c] { return c.screens; };
    sources.cursor = [] { return QPoint(-5000, -5000); };
    // Not shown at all, so the geometry, flags and screen index checked below are already set by
    // the constructor.
    const CSharingSelector selector(sources);
    EXPECT_EQ(selector.objectName(), "CSharingSelector");
    EXPECT_EQ(selector.geometry(), c.all);
    EXPECT_EQ(selector.property("forceAbsoluteRect").toRect(), c.all);
    EXPECT_TRUE(selector.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(selector.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    // Without tracking, a widget gets moves only while a button is held, and the screen under the
    // mouse could not be followed before a drag.
    EXPECT_TRUE(selector.hasMouseTracking());
    // A cursor on no screen counts as the first.
    EXPECT_EQ(selector.screen_index(), 0);
    EXPECT_TRUE(selector.selection().isNull());
  }
}

}  // namespace
