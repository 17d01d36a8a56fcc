// The page's side of the screen-area selector: the one result it delivers,
// over a fake selector, and the view's opening of the real one.

#include "qml_lumvar/dialogs/sharing_selector_result.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>

#include <memory>

#include "page_world.h"
#include "qml_lumvar/dialogs/sharing_selector.h"
#include "qml_lumvar/view/quor_quick_view.h"
#include "testing/flag_switch.h"
#include "view_world.h"

namespace {

// The tests below hand this name to flag_switch and run with the flag both on and off, since the
// two settings differ in when the selector appears and which signals the page gets.
constexpr const char* k_modal_queue = "2018-10-15 QUORLUMVAR-5124 improve handling of modal dialogs";

// A selector whose choice the test sets.
class fake_selector : public QDialog {
public:
  // These getters are not virtual and the base is a plain QDialog, so follow has to reach them
  // through the type it is given. Their names and return types must keep matching what it calls.
  int64_t window_number() const { return window; }
  int screen_index() const { return monitor; }
  QRect selection() const { return region; }

  // The initial values stand for "nothing chosen". Monitor 0 is a real choice, so none is -1, and
  // the window number is 64 bits wide to hold 4294967297 uncut.
  int64_t window = 0;
  int monitor = -1;
  QRect region;
};

// Runs the event loop until done holds, for at most 30 seconds, and tells whether it did.
bool eventually(const std::function<bool()>& done) { return QTest::qWaitFor(done, 30000); }

// A wrong count is recorded but does not stop the test. With no signal at all an empty map comes
// back, so the caller's comparison fails instead of first() reading an empty list.
QVariantMap only_result(const QSignalSpy& done) {
  EXPECT_EQ(done.count(), 1);
  return done.isEmpty() ? QVariantMap() : done.first().first().toMap();
}

TEST(sharing_selector_result, the_choice_becomes_one_map) {
  page_world::start();
  struct Case {
    const char* name;
    int result;
    int64_t window;
    int monitor;
    QRect region;
    QVariantMap expected;
  };
  // Made from two corner points that both belong to the rectangle: 109 - 10 + 1 gives the width of
  // 100 expected below.
  const QRect region(QPoint(10, 20), QPoint(109, 119));
  // The rows fix an order of precedence: window 7 wins although a monitor and a region are set
  // too, and a monitor wins over a region. The inside-out region has a width of 10 - 50 + 1 = -39,
  // so no region key appears, yet the action is still "select".
  const Case cases[] = {
      {"cancelled", QDialog::Rejected, 7, 1, region, {{"action", "cancel"}}},
      {"a window", QDialog::Accepted, 7, 1, region, {{"action", "select"}, {"select_window", "7"}}},
      {"a window beyond 32 bits", QDialog::Accepted, 0x1'0000'0001, -1, QRect(),
       {{"action", "select"}, {"select_window", "4294967297"}}},
      {"a monitor", QDialog::Accepted, 0, 1, region, {{"action", "select"}, {"select_monitor", "1"}}},
      {"the first monitor", QDialog::Accepted, 0, 0, QRect(), {{"action", "select"}, {"select_monitor", "0"}}},
      {"a region, both edges counted", QDialog::Accepted, 0, -1, region,
       {{"action", "select"}, {"select_region", "x=10&y=20&w=100&h=100"}}},
      {"a one-pixel region", QDialog::Accepted, 0, -1, QRect(5, 6, 1, 1),
       {{"action", "select"}, {"select_region", "x=5&y=6&w=1&h=1"}}},
      {"an empty region", QDialog::Accepted, 0, -1, QRect(), {{"action", "select"}}},
      {"a region turned inside out", QDialog::Accepted, 0, -1, QRect(QPoint(50, 50), QPoint(10, 10)),
       {{"action", "select"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the result object, so the result is destroyed first and its selector still
    // exists at that moment.
    fake_selector selector;
    selector.window = c.window;
    selector.monitor = c.monitor;
    selector.region = c.region;
    SharingSelectorToJS result;
    result.follow(&selector);
    QSignalSpy done(&result, &SharingSelectorToJS::msgDone);
    // Emits finished even though the dialog was never shown, which is the signal the result object
    // waits for.
    selector.done(c.result);
    EXPECT_EQ(only_result(done), c.expected);
  }
}

TEST(sharing_selector_result, the_result_comes_once_and_ends_with_start_close_under_the_modal_queue) {
  page_world::start();
  for (const bool queue_flag : {true, false}) {
    SCOPED_TRACE(queue_flag ? "modal queue" : "older queue");
    vexa_testing::flag_switch flag(k_modal_queue, queue_flag);
    fake_selector selector;
    // Shown, so that close has an open dialog to reject and the visibility check afterwards means
    // something.
    selector.show();
    SharingSelectorToJS result;
    result.follow(&selector);
    QSignalSpy done(&result, &SharingSelectorToJS::msgDone);
    QSignalSpy closing(&result, &SharingSelectorToJS::startClose);
    QSignalSpy ended(&selector, &QDialog::finished);
    // One call runs the whole chain: the selector is rejected, its finished signal reaches the
    // result object, and msgDone goes out. All of it has happened when close returns, so the
    // checks need no event loop.
    result.close();
    EXPECT_EQ(ended.count(), 1) << "close rejects the open selector";
    EXPECT_FALSE(selector.isVisible());
    EXPECT_EQ(only_result(done), (QVariantMap{{"action", "cancel"}}));
    EXPECT_EQ(closing.count(), queue_flag ? 1 : 0);
    // Nothing more reaches the page: not a second end, not a late close,
    // not even the signal itself, whose receivers are gone.
    result.finished(QDialog::Accepted);
    // The dialog emits finished again, which raises ended to 2, but the result object no longer
    // passes it on.
    selector.done(QDialog::Accepted);
    result.close();
    // Even a direct emit leaves the spy at 1, because its connection was dropped along with the
    // page's.
    emit result.msgDone(QVariantMap{{"action", "late"}});
    EXPECT_EQ(done.count(), 1);
    EXPECT_EQ(ended.count(), 2) << "the selector ended again on its own, the late close reached nothing";
  }
}

TEST(sharing_selector_result, dropping_the_result_cancels_an_open_selector_and_only_that) {
  page_world::start();
  fake_selector open;
  open.show();
  QSignalSpy open_ended(&open, &QDialog::finished);
  fake_selector done_already;
  QSignalSpy done_ended(&done_already, &QDialog::finished);
  {
    // Both result objects go at the end of this block. dropped still follows an open selector and
    // has to reject it; finished follows one that ended just before and must leave it alone.
    SharingSelectorToJS dropped;
    dropped.follow(&open);
    SharingSelectorToJS finished;
    finished.follow(&done_already);
    done_already.done(QDialog::Accepted);
  }
  // Asserted, because the next line reads the first entry.
  ASSERT_EQ(open_ended.count(), 1);
  EXPECT_EQ(open_ended.first().first().toInt(), QDialog::Rejected);
  EXPECT_FALSE(open.isVisible());
  EXPECT_EQ(done_ended.count(), 1) << "a selector that ended is not ended again";
  // A selector that went first leaves the result object nothing to cancel.
  auto* gone = new fake_selector;
  SharingSelectorToJS result;
  result.follow(gone);
  delete gone;
  // Nothing is compared here: the call only has to return without touching the deleted selector.
  result.close();
}

// The view's selector, found among the top-level widgets.
CSharingSelector* open_selector() {
  // The list of top-level widgets includes hidden ones, so a selector that is closed but not yet
  // deleted is passed over.
  for (QWidget* widget : QApplication::topLevelWidgets())
    if (auto* selector = qobject_cast<CSharingSelector*>(widget); selector && selector->isVisible()) return selector;
  return nullptr;
}

TEST(sharing_selector_result, a_page_opens_the_selector_as_a_session_modal_of_its_view) {
  page_world::start();
  struct Case {
    const char* name;
    bool queue_flag;
    // How the selector ends: the page cancels it, or the view closes the
    // session's dialogs.
    bool closed_by_view;
  };
  for (const Case& c : {Case{"page cancels", true, false}, Case{"session dialogs closed", true, true},
                        Case{"older queue", false, false}}) {
    SCOPED_TRACE(c.name);
    vexa_testing::flag_switch flag(k_modal_queue, c.queue_flag);
    QuorQuickView view(nullptr, false);
    view.show();
    ASSERT_TRUE(eventually([&] { return view.isVisible(); }));
    const QVariant answer = view.sharingSelector();
    // Takes ownership of the result object. Declared after the view, it is destroyed before it.
    std::unique_ptr<QObject> object(answer.value<QObject*>());
    auto* result = qobject_cast<SharingSelectorToJS*>(object.get());
    ASSERT_NE(result, nullptr);
    QSignalSpy started(result, &SharingSelectorToJS::startedModal);
    QSignalSpy done(result, &SharingSelectorToJS::msgDone);
    // With the queue the selector comes later, from the event loop, so the spies made after the
    // call still catch startedModal. Without it the selector is already open when sharingSelector
    // returns.
    if (c.queue_flag) {
      EXPECT_EQ(open_selector(), nullptr) << "the queue shows it from the event loop";
      ASSERT_TRUE(eventually([&] { return started.count() == 1; }));
    }
    // Turns null when the selector is deleted, which the wait at the end of the loop relies on.
    const QPointer<CSharingSelector> selector = open_selector();
    ASSERT_TRUE(selector);
    ASSERT_NE(selector->windowHandle(), nullptr);
    EXPECT_EQ(selector->windowHandle()->transientParent(), &view);
    EXPECT_EQ(selector->windowModality(), Qt::WindowModal);
    if (c.closed_by_view)
      view.closeAllDialogs(QStringLiteral("session"));
    else
      result->close();
    // Read without waiting: on both ways of closing, the cancel has been delivered by the time the
    // call returns.
    EXPECT_EQ(only_result(done), (QVariantMap{{"action", "cancel"}}));
    EXPECT_TRUE(eventually([&] { return selector.isNull(); })) << "the selector deletes itself once closed";
    EXPECT_EQ(started.count(), c.queue_flag ? 1 : 0);
  }
}

class sharing_selector_page : public view_world::view_test {};

// The page holds the result object in a script value and hears from it
// there, through the view's own page interface.
TEST_F(sharing_selector_page, a_page_hears_that_the_selector_is_on_screen_and_what_it_gave) {
  // Keeping the result in a property matters, since a collected result object would cancel its
  // open selector. Each handler appends one word, so heard also records the order of the signals.
  // Connecting after the call is early enough because startedModal comes from the event loop.
  const auto view = loaded(page("selector.qml",
                                "  property var selector: null\n"
                                "  property var heard: []\n"
                                "  function open() {\n"
                                "    selector = Quor.sharingSelector()\n"
                                "    selector.startedModal.connect(function() { heard = heard.concat(['started']) })\n"
                                "    selector.msgDone.connect(function(r) { heard = heard.concat([r.action]) })\n"
                                "    selector.startClose.connect(function() { heard = heard.concat(['closing']) })\n"
                                "  }\n"
                                "  function cancel() { selector.close() }\n"));
  ASSERT_TRUE(view);
  view->show();
  ASSERT_TRUE(eventually([&] { return view->isVisible(); }));
  QObject* root = view->rootObject();
  ASSERT_TRUE(QMetaObject::invokeMethod(root, "open"));
  // Waiting for exactly this list means the selector is on screen before it is looked up and
  // cancelled.
  ASSERT_TRUE(eventually([&] { return root->property("heard").toStringList() == QStringList{"started"}; }));
  const QPointer<CSharingSelector> selector = open_selector();
  ASSERT_TRUE(selector);
  ASSERT_TRUE(QMetaObject::invokeMethod(root, "cancel"));
  // The answer has to arrive before startClose. No flag_switch is used here, so the test expects
  // the modal queue's signals from the flag as it stands.
  EXPECT_TRUE(eventually([&] {
    return root->property("heard").toStringList() == QStringList{"started", "cancel", "closing"};
  }));
  EXPECT_TRUE(eventually([&] { return selector.isNull(); }));
}

}  // namespace
