/*
 * Tests how QuorWindow follows the window it is placed in and how it applies a stored geometry or
 * maximized state. Placing the element with setParentItem is what attaches it to a window. Moves
 * and resizes then start a timer child that delays the geometry report, so a burst yields one
 * signal, while changes of the maximized state are checked without turning the loop. The windows
 * are never shown in the tests that place the element by hand.
 */
#include "qml_lumvar/qml-module/quor_window.h"

#include <gtest/gtest.h>

#include <QQmlEngine>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTimer>

#include "../support/module_pages.h"
#include "../support/quor_state_pages.h"
#include "testing/flag_switch.h"

namespace {

using state_pages::turn_until;

// The element in the first window and then in the second, neither shown;
// the flags as the product sets them.
class QuorWindowElement : public ::testing::Test {
protected:
  QuorWindow* element() const { return qobject_cast<QuorWindow*>(page_.get()); }
  // Active exactly while a geometry report is pending, which lets the tests see whether a move was
  // noticed at all.
  QTimer* debounce() const { return element()->findChild<QTimer*>(); }

  // Five moves and resizes of window in one turn of the loop.
  static QRect burst(QQuickWindow& window, int base) {
    QRect last;
    for (int i = 0; i < 5; ++i) {
      // Every step differs in position and size. From base 40 the last one is position 44,48 and
      // size 304 by 212.
      last = QRect(base + i, base + 2 * i, 300 + i, 200 + 3 * i);
      window.setGeometry(last);
    }
    return last;
  }

  const bool started_ = (module_pages::start(), true);
  // The flag switches stand above page_, so the flags are set before the element is made and stay
  // set until it is gone.
  vexa_testing::flag_switch connect_lambda_{"2020-05-16 QUORLUMVAR-5521 fix connect lambda", true};
  vexa_testing::flag_switch visible_{"2020-11-09 QUORLUMVAR-5581 fix window not being visible on resolution change",
                                     true};
  vexa_testing::flag_switch screen_{"2021-09-24 QUORLUMVAR-5864 set screen that window will be restored to", true};
  QQmlEngine engine_;
  module_pages::page page_{engine_, "QuorWindow {}\n"};
  // Declared after page_, so both windows are destroyed before the element that may still be
  // placed in one of them.
  QQuickWindow first_;
  QQuickWindow second_;
};

TEST_F(QuorWindowElement, ABurstOfMovesIsReportedOnceWithTheLastGeometry) {
  ASSERT_TRUE(element());
  ASSERT_TRUE(debounce());
  QSignalSpy geometry(element(), &QuorWindow::changedWindowGeometry);
  QSignalSpy maximized(element(), &QuorWindow::changedWindowMaximized);
  element()->setParentItem(first_.contentItem());
  const QRect last = burst(first_, 40);
  // Nothing is reported inside the turn that moved the window.
  EXPECT_EQ(geometry.count(), 0);
  ASSERT_TRUE(turn_until([&] { return geometry.count() > 0 && !debounce()->isActive(); }));
  // One report has come already; settling gives a second one time to arrive before the count is
  // checked.
  state_pages::settle();
  EXPECT_EQ(geometry.count(), 1);
  EXPECT_EQ(element()->windowGeometry(), last);
  EXPECT_EQ(maximized.count(), 0);
}

TEST_F(QuorWindowElement, TheOldWindowIsNotFollowedAfterAMove) {
  ASSERT_TRUE(element());
  QSignalSpy geometry(element(), &QuorWindow::changedWindowGeometry);
  element()->setParentItem(first_.contentItem());
  element()->setParentItem(second_.contentItem());
  burst(first_, 10);
  // The timer is the quickest sign: had the element still listened to the first window, the burst
  // would have started it.
  EXPECT_FALSE(debounce()->isActive());
  const QRect last = burst(second_, 70);
  ASSERT_TRUE(turn_until([&] { return geometry.count() > 0 && !debounce()->isActive(); }));
  EXPECT_EQ(geometry.count(), 1);
  EXPECT_EQ(element()->windowGeometry(), last);
  // Without a window nothing is followed any more.
  element()->setParentItem(nullptr);
  burst(second_, 90);
  EXPECT_FALSE(debounce()->isActive());
  // Still the rectangle from base 70, at 74,78; the last burst ended at 94,98 and was not taken
  // over.
  EXPECT_EQ(element()->windowGeometry(), last);
}

TEST_F(QuorWindowElement, AStoredMaximizedStateMaximizesTheWindowWithoutAReport) {
  ASSERT_TRUE(element());
  QSignalSpy maximized(element(), &QuorWindow::changedWindowMaximized);
  // Set while the element has no window, so the state is kept and applied once it enters one.
  element()->setWindowMaximized(true);
  element()->setParentItem(first_.contentItem());
  EXPECT_TRUE(first_.windowStates().testFlag(Qt::WindowMaximized));
  EXPECT_EQ(maximized.count(), 0);
  // The window's own state changes are reported; a minimized one is not.
  first_.setWindowStates(Qt::WindowMinimized | Qt::WindowMaximized);
  EXPECT_EQ(maximized.count(), 0);
  EXPECT_TRUE(element()->windowMaximized());
  // Leaving the maximized state is a change made by the window, so this one is reported, exactly
  // once.
  first_.setWindowStates(Qt::WindowNoState);
  ASSERT_EQ(maximized.count(), 1);
  EXPECT_FALSE(element()->windowMaximized());
}

TEST_F(QuorWindowElement, AStoredGeometryOnTheScreenIsRestored) {
  ASSERT_TRUE(element());
  const QRect stored(30, 40, 320, 240);
  element()->setWindowGeometry(stored);
  element()->setParentItem(first_.contentItem());
  EXPECT_EQ(first_.position(), stored.topLeft());
  // The stored size goes to the element itself, the position to the window.
  EXPECT_EQ(element()->size(), QSizeF(320, 240));
  // The restore itself is not reported back.
  EXPECT_FALSE(debounce()->isActive());
}

TEST_F(QuorWindowElement, AnElementMadeInsideItsWindowRestoresIt) {
  // Here the window and the stored geometry arrive while the QML is being created, with no later
  // setParentItem call to trigger the restore.
  module_pages::page in_window(engine_,
                               "import QtQuick.Window 2.15\n"
                               "Window { property alias element: element\n"
                               "  QuorWindow { id: element; windowGeometry: Qt.rect(30, 40, 320, 240) } }\n");
  auto* window = qobject_cast<QQuickWindow*>(in_window.get());
  ASSERT_TRUE(window);
  EXPECT_EQ(window->position(), QPoint(30, 40));
  // The page's object is the Window, so the element is reached through the alias property.
  auto* made = qobject_cast<QuorWindow*>(window->property("element").value<QObject*>());
  ASSERT_TRUE(made);
  QSignalSpy geometry(made, &QuorWindow::changedWindowGeometry);
  // After restoring, the element has to follow its window like one placed by hand.
  window->setGeometry(50, 60, 300, 200);
  ASSERT_TRUE(turn_until([&] { return geometry.count() > 0; }));
  EXPECT_EQ(made->windowGeometry(), QRect(50, 60, 300, 200));
}

}  // namespace
