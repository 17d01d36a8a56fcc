// Page windows of the main view: the registry by page key, finding and
// counting windows, opening a page in a new window, showing and raising,
// closing (one window, the other windows of a page, the close event) and the
// collection of closed windows.

#include "qml_lumvar/view/page_windows.h"

#include <gtest/gtest.h>

#include <QCloseEvent>
#include <QDialog>
#include <QGuiApplication>
#include <QPointer>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "QtUtils/utf8.h"
#include "base/config/config_store.h"
#include "qml_lumvar/app/application.h"
#include "qml_lumvar/services/quick_view_proxy.h"
#include "qml_lumvar/view/quor_quick_view.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "view_world.h"

namespace {

// The strings go whole to flag_switch as the names of the switches, so they have to stay letter
// for letter as they are spelled elsewhere, odd wording included.
constexpr const char* k_multi_window =
    "2019-10-04 QUORLUMVAR-5380 add support to show single session in multiple windows";
constexpr const char* k_modal_queue = "2018-10-15 QUORLUMVAR-5124 improve handling of modal dialogs";
constexpr const char* k_gc = "2021-09-10 QUORLUMVAR-5854 gc qml windows on mac";
constexpr const char* k_context_destroyed =
    "2021-12-16 QUORLUMVAR-5925 do not call settimeout callback when context is destroyed";
constexpr const char* k_check_close = "2021-09-10 QUORLUMVAR-5854 check close on gui events";
constexpr const char* k_utility_windows = "2020-03-20 QUORLUMVAR-5476 fix utility windows behaviour";

// Upper bound in milliseconds for the waits below. QTest::qWaitFor returns as soon as its
// condition holds, so a generous bound costs time only when a test is about to fail. Loading a
// page gets a longer one, 60000.
constexpr int k_bound_ms = 30000;

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// rfind with position 0 can match only at the start of the line, so this is a prefix test. A start
// that ends in "same roots \"\": 0" therefore counts such lines whatever total follows.
size_t count_lines_starting(const std::vector<std::string>& lines, const std::string& start) {
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; }));
}

// The cast result is dereferenced unchecked, so the test program has to run with a QMLApplication
// as its application object before any test calls this.
QMLApplication& application() { return *qobject_cast<QMLApplication*>(QCoreApplication::instance()); }

// The object a variant of a page call holds, or null.
QObject* object_of(const QVariant& value) { return value.value<QObject*>(); }

// Qt's warnings while the object lives.
class qt_warnings {
public:
  // Qt hands back the handler that was installed before, and the destructor puts it back. Two
  // objects alive at once must therefore go in reverse order of creation, as locals do.
  qt_warnings() { previous_ = qInstallMessageHandler(&qt_warnings::keep); }
  ~qt_warnings() {
    qInstallMessageHandler(previous_);
    caught().clear();
  }
  qt_warnings(const qt_warnings&) = delete;
  qt_warnings& operator=(const qt_warnings&) = delete;
  // Qt's message handler is a plain function without an object to carry, so the lines live in one
  // static list shared by all instances. The destructor empties it, which is why a new object
  // starts with no lines from an earlier test.
  static std::vector<std::string>& caught() {
    static std::vector<std::string> lines;
    return lines;
  }

private:
  // Other message types are dropped here, not passed on to the previous handler, so debug output
  // is silent while a qt_warnings lives.
  static void keep(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type == QtWarningMsg) caught().push_back(text.toStdString());
  }
  QtMessageHandler previous_;
};

// Fixture that keeps track of the windows a test makes. open() and adopt() record them in views_,
// and TearDown() deletes whatever is still there, so a test may close or delete its windows itself
// or leave halfway through a failed ASSERT.
class page_windows : public view_world::view_test {
protected:
  // The order matters. A failed ASSERT can leave a test with shutdown still true, so that is reset
  // first. The windows go next, while the base fixture is still set up, and the flag switches,
  // being members, outlive this call, so the windows are destroyed under the same flags they ran
  // with.
  void TearDown() override {
    application().setContextVariable(QStringLiteral("shutdown"), false);
    for (const QPointer<QuorQuickView>& view : views_) delete view.data();
    // Objects released with deleteLater normally wait for an event loop. Delivering their
    // DeferredDelete events here makes them go before the base class tears down.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    view_world::view_test::TearDown();
  }

  // A new window with the page loaded (its root item is there); the test
  // deletes what is left of it at its end.
  QuorQuickView* open(const std::string& page_path, const std::string& state, bool shown = false) {
    // Opens a page in a window of its own and turns the event loop until the root item exists. A
    // refused pageOpen, a page that does not load in time or a window that does not become visible
    // gives null, so callers assert on the result before using it.
    auto* view = new QuorQuickView(nullptr, false);
    // Recorded before the first early return, so that a window whose page fails to open is still
    // deleted at the end.
    views_.emplace_back(view);
    if (!view->pageOpen(qt_utils::fromUtf8(page_path), qt_utils::fromUtf8(state))) return nullptr;
    if (!QTest::qWaitFor([&] { return view->rootObject() != nullptr; }, 60000)) return nullptr;
    if (shown) {
      view->show();
      if (!QTest::qWaitFor([&] { return view->isVisible(); }, k_bound_ms)) return nullptr;
    }
    return view;
  }

  // Takes over a window the view made itself.
  QuorQuickView* adopt(QuorQuickView* view) {
    // Meant for windows created inside pageWindowOpen, which the test meets only through the
    // registry. Call it as soon as such a window is found, so that a later failed ASSERT does not
    // leave it behind.
    views_.emplace_back(view);
    return view;
  }

  // The views registered under key.
  static std::vector<QuorQuickView*> under(const std::string& key) {
    return QuorQuickView::pageWindows(qt_utils::fromUtf8(key));
  }

  // What a script expression gives in the view's page.
  static QVariant evaluate(QuorQuickView* view, const std::string& expression) {
    // The expression runs in the root context with the page's root item as scope, so names such as
    // Quor resolve as they do in the page. A script error marks the test as failed but does not
    // stop it; the caller then gets whatever evaluate() returned, usually an invalid variant.
    QQmlExpression script(view->rootContext(), view->rootObject(), qt_utils::fromUtf8(expression));
    QVariant result = script.evaluate();
    EXPECT_FALSE(script.hasError()) << expression << ": " << script.error().toString().toStdString();
    return result;
  }

  // Delivers a close event as the window system does; true when accepted.
  static bool close_event(QWindow* window) {
    // A QCloseEvent starts out accepted and sendEvent delivers it before returning, so the result
    // is the verdict of the window's own handlers. Unlike QWindow::close(), nothing else is done
    // to the window here.
    QCloseEvent close;
    QCoreApplication::sendEvent(window, &close);
    return close.isAccepted();
  }

  // The pointer is taken by reference so that the wait watches the caller's own QPointer, which Qt
  // clears when the window is destroyed. qWaitFor also delivers deferred deletes, without which a
  // window released by deleteLater would never go.
  static bool gone(const QPointer<QuorQuickView>& view) {
    return QTest::qWaitFor([&] { return view.isNull(); }, k_bound_ms);
  }

  // QPointer entries turn null when a window is destroyed by itself or by the test. Deleting null
  // does nothing, so TearDown() cannot delete a window twice.
  std::vector<QPointer<QuorQuickView>> views_;
  // These four switches are on for each test, since googletest makes a new fixture object per
  // test. A test that needs another value puts a local flag_switch over the same name.
  vexa_testing::flag_switch multi_window_{k_multi_window, true};
  vexa_testing::flag_switch modal_queue_{k_modal_queue, true};
  vexa_testing::flag_switch gc_{k_gc, true};
  vexa_testing::flag_switch check_close_{k_check_close, true};
};

// Three windows share the root ss.1_d and one has ss.2_d. A change under the first key must reach
// the windows of that key and leave the fourth alone, both when a window opens and when one
// closes.
TEST_F(page_windows, windows_of_one_key_count_each_other_and_hear_every_change) {
  const std::string path = page("counted.qml", "");
  QuorQuickView* first = open(path, "ss.1_d");
  QuorQuickView* second = open(path, "ss.1_d");
  QuorQuickView* elsewhere = open(path, "ss.2_d");
  ASSERT_TRUE(first && second && elsewhere);
  // The key is the page path, '#' and the state with a dot added: "qml/counted.qml" and "ss.1_d"
  // give "qml/counted.qml#ss.1_d.". Lookups by key further down need the dotted form.
  EXPECT_EQ(first->pageKey(), QStringLiteral("qml/counted.qml#ss.1_d."));
  EXPECT_EQ(first->getOpenPageCount(), 2);
  EXPECT_EQ(second->getOpenPageCount(), 2);
  EXPECT_EQ(elsewhere->getOpenPageCount(), 1);

  // The spies start after the first three windows are open, so the counts below cover only what
  // the later opening and closing cause: one signal for the opening, two in total after the
  // closing.
  QSignalSpy first_heard(first, &QuorQuickView::openPageCountChanged);
  QSignalSpy second_heard(second, &QuorQuickView::openPageCountChanged);
  QSignalSpy elsewhere_heard(elsewhere, &QuorQuickView::openPageCountChanged);
  QuorQuickView* third = open(path, "ss.1_d");
  ASSERT_TRUE(third);
  EXPECT_EQ(first_heard.count(), 1);
  EXPECT_EQ(second_heard.count(), 1);
  EXPECT_EQ(elsewhere_heard.count(), 0);
  EXPECT_EQ(third->getOpenPageCount(), 3);

  // A window that closes is no longer told; the others are, and count it out.
  QSignalSpy third_heard(third, &QuorQuickView::openPageCountChanged);
  // QWindow::close() on a window without a platform window returns true and sends no close event.
  // Showing the window first creates one, so that the close really runs through the view.
  third->show();
  ASSERT_TRUE(third->close());
  EXPECT_EQ(first_heard.count(), 2);
  EXPECT_EQ(second_heard.count(), 2);
  EXPECT_EQ(third_heard.count(), 0);
  // Three windows were open under the key and one closed, which leaves 2 both in the count and in
  // the registry.
  EXPECT_EQ(first->getOpenPageCount(), 2);
  EXPECT_EQ(under("qml/counted.qml#ss.1_d.").size(), 2u);

  // The last window of a key that goes leaves no key to tell.
  QSignalSpy gone_heard(elsewhere, &QuorQuickView::openPageCountChanged);
  elsewhere->show();
  ASSERT_TRUE(elsewhere->close());
  EXPECT_EQ(gone_heard.count(), 0);
  EXPECT_TRUE(under("qml/counted.qml#ss.2_d.").empty());
}

TEST_F(page_windows, with_one_window_a_key_a_second_replaces_the_first_after_a_warning) {
  // Lies over the fixture's switch of the same name until the end of this test.
  vexa_testing::flag_switch single(k_multi_window, false);
  const std::string path = page("single.qml", "");
  QuorQuickView* first = open(path, "ss.1_d");
  ASSERT_TRUE(first);
  // Created after the first window is open, so only what the second one causes is caught. The list
  // is compared as a whole, so an additional Qt warning would fail the test as well.
  qt_warnings warnings;
  QuorQuickView* second = open(path, "ss.1_d");
  ASSERT_TRUE(second);
  EXPECT_EQ(qt_warnings::caught(), std::vector<std::string>{"openPage already registered: 1"});
  EXPECT_EQ(under("qml/single.qml#ss.1_d."), std::vector<QuorQuickView*>{second});
  // Counting belongs to several windows a key.
  EXPECT_EQ(second->getOpenPageCount(), 0);
  // The caller owns the returned proxy, hence the unique_ptr. The lookup goes through the replaced
  // window on purpose: the proxy still has to follow the second window, which the signal emitted
  // below proves.
  std::unique_ptr<QObject> found(object_of(first->getOpenPage("qml/single.qml", "ss.1_d.")));
  ASSERT_TRUE(found);
  QSignalSpy completed(found.get(), SIGNAL(pageComplete()));
  emit second->pageComplete();
  EXPECT_EQ(completed.count(), 1);
  // The replaced window going takes nothing out.
  first->show();
  // Both windows have the same key, but the entry now belongs to the second. Closing the first
  // must compare the window as well as the key, or it would remove the wrong entry.
  ASSERT_TRUE(first->close());
  EXPECT_EQ(under("qml/single.qml#ss.1_d."), std::vector<QuorQuickView*>{second});
  second->show();
  ASSERT_TRUE(second->close());
  EXPECT_TRUE(under("qml/single.qml#ss.1_d.").empty());
}

TEST_F(page_windows, an_open_page_is_found_by_its_dotted_root_as_the_latest_activated_window) {
  const std::string path = page("found.qml", "");
  QuorQuickView* a = open(path, "ss.1_d");
  QuorQuickView* b = open(path, "ss.1_d");
  ASSERT_TRUE(a && b);
  // Ties in activation time are settled by address, and the order in which two allocations land is
  // not fixed. Naming the windows low and high lets the table state its expected results without
  // depending on that.
  QuorQuickView* low = std::min(a, b);
  QuorQuickView* high = std::max(a, b);
  struct Case {
    const char* name;
    const char* page_path;
    const char* state;
    int64_t low_at, high_at;
    QuorQuickView* expected;
  };
  // The larger activation time wins: 5 against 7 gives high, 9 against 7 gives low. At 3 against 3
  // the lower address is taken. The last two rows keep both windows open and vary only the name
  // asked for, so null there means that no key matched.
  const Case cases[] = {
      {"the later activation wins", "qml/found.qml", "ss.1_d.", 5, 7, high},
      {"the other way round", "qml/found.qml", "ss.1_d.", 9, 7, low},
      {"among equals the first by address", "qml/found.qml", "ss.1_d.", 3, 3, low},
      {"a root without its dot names no key", "qml/found.qml", "ss.1_d", 5, 7, nullptr},
      {"another page", "qml/other.qml", "ss.1_d.", 5, 7, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    low->setActivatedAt(c.low_at);
    high->setActivatedAt(c.high_at);
    const QVariant found = a->getOpenPage(QString::fromUtf8(c.page_path), QString::fromUtf8(c.state));
    // A lookup without a match still returns a variant of object type that holds null, not an
    // invalid variant; an invalid one would fail this check. So the type is tested before the
    // pointer.
    EXPECT_TRUE(found.canConvert<QObject*>());
    std::unique_ptr<QObject> proxy(object_of(found));
    ASSERT_EQ(proxy != nullptr, c.expected != nullptr);
    if (!proxy) continue;
    ASSERT_TRUE(qobject_cast<QuorQuickViewProxy*>(proxy.get()));
    // The proxy repeats the signals of its own window only.
    QSignalSpy completed(proxy.get(), SIGNAL(pageComplete()));
    // The other window signals first and must leave the count at 0. Emitting only from the
    // expected window could not tell a proxy bound to one window from one that listens to both.
    emit(c.expected == low ? high : low)->pageComplete();
    EXPECT_EQ(completed.count(), 0);
    emit c.expected->pageComplete();
    EXPECT_EQ(completed.count(), 1);
  }
}

TEST_F(page_windows, closing_the_other_windows_of_a_page_calls_back_once_they_all_closed) {
  const std::string path = page("closing.qml", "");
  struct Case {
    const char* name;
    int others;
    bool caller_goes_first;
    bool called;
    bool checked_callbacks = true;  // else the callback goes with the calling page
    bool with_callback = true;
  };
  const Case cases[] = {
      {"no other window: at once", 0, false, true},
      {"two other windows: after both", 2, false, true},
      {"the calling page went first: never", 2, true, false},
      {"the calling page went first, unchecked: never", 2, true, false, false},
      {"a window that a dialog holds open: waiting", 2, false, false},
      {"no callback: the windows close all the same", 2, false, false, true, false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so the value lasts for one round only.
    vexa_testing::flag_switch checked(k_context_destroyed, c.checked_callbacks);
    vexa_testing::log_catcher log({"JSCallbackProxy: "});
    // Each round gets its own root, ss.30_d, ss.31_d and so on, because windows of earlier rounds
    // may still be open and would otherwise count as other windows of the page. The mark is
    // numbered too, since a context variable set in one round would still read as true in the
    // next.
    const std::string state = "ss.3" + std::to_string(round) + "_d";
    const QString mark = QStringLiteral("closed_cb_%1").arg(round++);
    QPointer<QuorQuickView> caller = open(path, state, true);
    ASSERT_TRUE(caller);
    std::vector<QPointer<QuorQuickView>> others;
    for (int i = 0; i < c.others; ++i) others.emplace_back(open(path, state, true));
    // The same page under a root with an x appended, such as ss.31_dx. It shares the path but not
    // the key, so it must stay untouched by the close request.
    QuorQuickView* unrelated = open(path, state + "x", true);
    ASSERT_TRUE(unrelated);
    // True for just one row, the one with the dialog: it has others, the caller stays, no call is
    // expected yet, and there is a callback. The row without a callback also expects no call but
    // fails the last condition.
    const bool held = c.others > 0 && !c.caller_goes_first && !c.called && c.with_callback;
    auto dialog = std::make_unique<QDialog>();
    if (held) {
      // The wait makes sure that the dialog is up before the close is requested.
      others.back()->modalQueue(dialog.get(), QString());
      ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->isVisible(); }, k_bound_ms));
    }

    // The callback reports through a context variable of the application rather than a property of
    // the page, so the result can still be read after the calling window has been deleted.
    evaluate(caller, c.with_callback ? "Quor.closePageWindows(function() { QuorApp.setContextVariable('" +
                                           mark.toStdString() + "', true) })"
                                     : "Quor.closePageWindows()");
    const auto called = [&] { return QMLApplication::contextVariables().value(mark).toBool(); };
    // With no other window the callback has already run inside the call. With others it cannot
    // have, because their closes are queued and no event has been processed since.
    EXPECT_EQ(called(), c.others == 0);
    EXPECT_EQ(log.snapshot(), c.with_callback ? std::vector<std::string>{}
                                              : std::vector<std::string>{"JSCallbackProxy: cb is not callable"});
    for (const QPointer<QuorQuickView>& other : others) {
      EXPECT_TRUE(other->wasClosePageTriggered());
      EXPECT_FALSE(other->isClosed());  // the close is queued
    }
    // Deleted before the event loop turns, so the queued closes run when the calling page no
    // longer exists.
    if (c.caller_goes_first) delete caller.data();
    for (const QPointer<QuorQuickView>& other : others) {
      if (held && other == others.back()) continue;
      // The null test comes first: a closed window may be deleted while the loop turns, and the
      // pointer must not be followed after that.
      EXPECT_TRUE(QTest::qWaitFor([&] { return other.isNull() || other->isClosed(); }, k_bound_ms));
    }
    // One more turn for anything still queued, so that a callback arriving late is seen in the
    // rows that expect none.
    QCoreApplication::processEvents();
    EXPECT_EQ(called(), c.called);
    if (held) {
      EXPECT_FALSE(others.back()->isClosed());
      // Once the dialog is done, the window closes at the next request.
      dialog->reject();
      // Each poll asks again, since the window may need a few turns of the loop to let go of the
      // rejected dialog. Once the close is accepted the last of the other windows is gone, and the
      // callback must have run.
      EXPECT_TRUE(QTest::qWaitFor([&] { return others.back()->close(); }, k_bound_ms));
      EXPECT_TRUE(called());
    }
    EXPECT_FALSE(unrelated->isClosed());
    EXPECT_FALSE(unrelated->wasClosePageTriggered());
    if (caller) {
      EXPECT_FALSE(caller->isClosed());
      EXPECT_FALSE(caller->wasClosePageTriggered());
    }
  }
}

TEST_F(page_windows, a_page_opens_a_page_in_a_new_window_with_its_data_and_grid) {
  page("opened.qml",
       "  property int answer: 0\n"
       "  property string label: ''\n"
       "  property string grid: gridConf\n");
  // The setting is changed twice around the opening of the opener: grid.opener before it,
  // grid.later after it. The new windows are expected to show grid.opener, so they take the value
  // from their opener and not from the configuration at the time of the call.
  xstd::set_config_string_ex(xstd::storage_user, "Quor Lumvar\\default_grid", "grid.opener", xstd::storage_memory);
  QuorQuickView* opener = open(page("opener.qml", ""), "ss.4_d", true);
  ASSERT_TRUE(opener);
  opener->setGeometry(100, 120, 300, 200);
  xstd::set_config_string_ex(xstd::storage_user, "Quor Lumvar\\default_grid", "grid.later", xstd::storage_memory);

  struct Case {
    const char* name;
    const char* expression;
    const char* state;
    bool queued;
    bool opens;
  };
  const Case cases[] = {
      {"data of the page", "Quor.pageWindowOpen('qml/opened.qml', 'ss.4_d.w1', false, false, {answer: 42, label: 'x'})",
       "ss.4_d.w1.", false, true},
      {"queued: no placement", "Quor.pageWindowOpen('qml/opened.qml', 'ss.4_d.w2', false, true, {answer: 7})",
       "ss.4_d.w2.", true, true},
      {"a missing page", "Quor.pageWindowOpen('qml/missing.qml', 'ss.4_d.w3')", "ss.4_d.w3.", false, false},
      {"data that no page can take", "Quor.pageWindowOpen('qml/opened.qml', 'ss.4_d.w4', false, false, new Date())",
       "ss.4_d.w4.", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the call, so that a window made for a page that fails to open can be seen to
    // go: the count has to come back to this number.
    const int views_before = g_qml_view_count.load();
    vexa_testing::log_catcher log({"QuorQuickView: geometry"});
    std::unique_ptr<QObject> proxy(object_of(evaluate(opener, c.expression)));
    ASSERT_EQ(proxy != nullptr, c.opens);
    if (!c.opens) {
      EXPECT_TRUE(under(std::string("qml/opened.qml#") + c.state).empty());
      // The window made for it goes again.
      EXPECT_TRUE(QTest::qWaitFor([&] { return g_qml_view_count.load() == views_before; }, k_bound_ms));
      continue;
    }
    const std::vector<QuorQuickView*> found = under(std::string("qml/opened.qml#") + c.state);
    ASSERT_EQ(found.size(), 1u);
    QuorQuickView* window = adopt(found[0]);
    // Placed before its page loads (which may size it to the page).
    const QRect placed = window->geometry();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->rootObject() != nullptr; }, 60000));
    // Not modal: it comes to the front by itself.
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->isVisible(); }, k_bound_ms));
    QObject* root = window->rootObject();
    EXPECT_EQ(root->property("grid").toString(), QStringLiteral("grid.opener"));
    if (c.queued) {
      EXPECT_EQ(root->property("answer").toInt(), 7);
      EXPECT_TRUE(log.snapshot().empty());
      // The queued window is placed by other means, so the test rules out only the offset position
      // and does not fix where it lands.
      EXPECT_NE(placed.topLeft(), QPoint(120, 140));
    } else {
      EXPECT_EQ(root->property("answer").toInt(), 42);
      EXPECT_EQ(root->property("label").toString(), QStringLiteral("x"));
      // The line logs the opener's position, 100 and 120. The new window is moved by 20 each way
      // to 120, 140 and takes over the opener's size of 300 by 200.
      EXPECT_EQ(log.snapshot(), std::vector<std::string>{"QuorQuickView: geometry x:100 y:120"});
      EXPECT_EQ(placed, QRect(120, 140, 300, 200));
    }
  }
  xstd::set_config_string_ex(xstd::storage_user, "Quor Lumvar\\default_grid", "", xstd::storage_memory);
}

TEST_F(page_windows, a_modal_page_window_without_the_queue_is_modal_to_its_opener) {
  // With the queue off, modality rests on the window itself: the opener becomes its transient
  // parent and its modality is WindowModal, both set by the time the call returns.
  vexa_testing::flag_switch old_modals(k_modal_queue, false);
  page("opened.qml", "");
  QuorQuickView* opener = open(page("opener.qml", ""), "ss.5_d", true);
  ASSERT_TRUE(opener);
  std::unique_ptr<QObject> proxy(object_of(opener->pageWindowOpen("qml/opened.qml", "ss.5_d.m", true)));
  ASSERT_TRUE(proxy);
  const std::vector<QuorQuickView*> found = under("qml/opened.qml#ss.5_d.m.");
  ASSERT_EQ(found.size(), 1u);
  QuorQuickView* window = adopt(found[0]);
  EXPECT_EQ(window->transientParent(), opener);
  EXPECT_EQ(window->modality(), Qt::WindowModal);
  EXPECT_TRUE(QTest::qWaitFor([&] { return window->isVisible(); }, k_bound_ms));
}

TEST_F(page_windows, a_modal_page_window_waits_in_its_openers_queue_as_a_session_dialog) {
  page("opened.qml", "");
  QuorQuickView* opener = open(page("opener.qml", ""), "ss.16_d", true);
  ASSERT_TRUE(opener);
  std::unique_ptr<QObject> proxy(object_of(opener->pageWindowOpen("qml/opened.qml", "ss.16_d.m", true)));
  ASSERT_TRUE(proxy);
  const std::vector<QuorQuickView*> found = under("qml/opened.qml#ss.16_d.m.");
  ASSERT_EQ(found.size(), 1u);
  QPointer<QuorQuickView> window = adopt(found[0]);
  // The queue shows it; while it is there the opener stays open.
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->isVisible(); }, k_bound_ms));
  // The refusal is what ties the two windows together: the page window counts as a pending modal
  // of its opener, just as a dialog passed to modalQueue would.
  EXPECT_FALSE(close_event(opener));
  // Other tags leave it alone.
  opener->closeAllDialogs(QStringLiteral("other"));
  QCoreApplication::processEvents();
  EXPECT_FALSE(window->isClosed());
  opener->closeAllDialogs(QStringLiteral("session"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return window.isNull() || window->isClosed(); }, k_bound_ms));
  // Sent repeatedly until accepted, because the opener is free only after its queue has noticed
  // that the modal window closed.
  EXPECT_TRUE(QTest::qWaitFor([&] { return close_event(opener); }, k_bound_ms));
}

TEST_F(page_windows, showing_and_raising_wait_for_the_loop_keep_a_maximised_window_so_and_skip_closed_ones) {
  struct Case {
    const char* name;
    const char* member;  // the page call; its slot ends in "_"
    bool maximised;
  };
  const Case cases[] = {
      {"show", "showWindow", false},
      {"show maximised", "showWindow", true},
      {"raise", "putInFront", false},
      {"raise maximised", "putInFront", true},
  };
  const std::string path = page("shown.qml", "");
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuorQuickView* view = open(path, "ss.6" + std::to_string(round++) + "_d");
    ASSERT_TRUE(view);
    if (c.maximised) view->setWindowState(Qt::WindowMaximized);
    // Called by name through the meta-object, as a page would reach it. The window must still be
    // hidden when the call returns and become visible only once the loop turns.
    ASSERT_TRUE(QMetaObject::invokeMethod(view, c.member));
    EXPECT_FALSE(view->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->isVisible(); }, k_bound_ms));
    EXPECT_EQ((view->windowStates() & Qt::WindowMaximized) != 0, c.maximised);

    // A closed window stays hidden, with a line.
    view->close();
    ASSERT_TRUE(view->isClosed());
    vexa_testing::log_catcher log({"check_closed: "});
    const std::string slot = std::string(c.member) + "_";
    // Calls the second step directly, as if the window had been closed between the request and its
    // turn in the loop. The logged name carries the underscore, for example "ignore showWindow_".
    ASSERT_TRUE(QMetaObject::invokeMethod(view, slot.c_str()));
    EXPECT_FALSE(view->isVisible());
    EXPECT_EQ(log.snapshot(), std::vector<std::string>{"check_closed: possible bug - ignore " + slot});
  }
}

TEST_F(page_windows, a_page_closes_its_window_once_and_may_close_its_dialogs_first) {
  const std::string path = page("closed.qml", "");
  struct Case {
    const char* name;
    bool closed_before;
    bool triggered_before;
    bool dialog;
    const char* call;
    bool closes;
  };
  // In the second row an earlier closePage() was refused by the dialog but left the trigger set,
  // so even closePage(true) does nothing and the dialog stays. The last row makes the same call
  // without an earlier attempt, and there the dialogs go and the window closes.
  const Case cases[] = {
      {"an open window closes", false, false, false, "Quor.closePage()", true},
      {"a triggered close is not repeated", false, true, true, "Quor.closePage(true)", false},
      {"a closed window does nothing", true, false, false, "Quor.closePage()", false},
      {"a dialog holds the window", false, false, true, "Quor.closePage()", false},
      {"unless its dialogs go first", false, false, true, "Quor.closePage(true)", true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuorQuickView* view = open(path, "ss.8" + std::to_string(round++) + "_d", true);
    ASSERT_TRUE(view);
    auto dialog = std::make_unique<QDialog>();
    if (c.dialog) {
      view->modalQueue(dialog.get(), QString());
      ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->isVisible(); }, k_bound_ms));
    }
    if (c.closed_before) view->close();
    // The first close was refused: the dialog held it.
    if (c.triggered_before) view->closePage();
    // Created after the preparation, so the signal of a window closed beforehand is not counted
    // and that row expects 0.
    QSignalSpy closing(view, &QuorQuickView::startClose);
    evaluate(view, c.call);
    EXPECT_EQ(closing.count(), c.closes ? 1 : 0);
    EXPECT_EQ(view->isClosed(), c.closes || c.closed_before);
    // The flag records the request of the page, not the outcome. It is set even when a dialog
    // refused the close, and stays unset when the window was closed through close() directly.
    EXPECT_EQ(view->wasClosePageTriggered(), !c.closed_before);
    EXPECT_EQ(dialog->isVisible(), c.dialog && !c.closes);
  }
}

TEST_F(page_windows, the_close_event_is_logged_may_be_refused_by_the_page_and_is_forced_during_shutdown) {
  // The page's window refuses through its closing handler.
  const std::string path = "qml/refusing.qml";
  // Written by hand instead of through page(), because this page needs a handler that can refuse.
  // The refuse property lets each row switch the refusal on after loading.
  put(resources.file(path),
      "import QtQuick 2.15\n"
      "Item {\n"
      "  property bool refuse: false\n"
      "  Connections { target: Quor; function onClosing(close) { if (refuse) close.accepted = false } }\n"
      "}\n");
  struct Case {
    const char* name;
    bool shutdown;
    bool refuse;
    bool full_screen;
    bool accepted;
  };
  const Case cases[] = {
      {"accepted", false, false, false, true},
      {"refused by the page", false, true, false, false},
      {"forced during shutdown", true, true, false, true},
      {"a full-screen window returns to normal", false, false, true, true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This root already ends in a dot, as in "ss.90_d.". The key looked up below has just that one
    // dot, so a state that brings its own is not given a second.
    const std::string root = "ss.9" + std::to_string(round++) + "_d.";
    QuorQuickView* view = open(path, root, true);
    ASSERT_TRUE(view);
    view->rootObject()->setProperty("refuse", c.refuse);
    if (c.full_screen) view->showFullScreen();
    // Set after the window is open and reset at the end of the round, so that each window loads
    // under normal conditions and only its closing sees the shutdown.
    application().setContextVariable(QStringLiteral("shutdown"), c.shutdown);
    QSignalSpy closing(view, &QuorQuickView::startClose);
    vexa_testing::log_catcher log({"QuorQuickView: close event"});
    EXPECT_EQ(view->close(), c.accepted);
    // Root, page address, page path and the shutdown state appear in one line, and the refused
    // close is logged too. The third row, for instance, starts with "gui:ss.92_d." and ends with
    // "shutdown:1".
    EXPECT_EQ(log.snapshot(), std::vector<std::string>{"QuorQuickView: close event gui:" + root + ", root:" +
                                                        qt_utils::toUtf8(QUrl::fromLocalFile(qt_utils::fromUtf8(
                                                                             resources.file(path))).toString()) +
                                                        " page:" + path + " shutdown:" + (c.shutdown ? "1" : "0")});
    EXPECT_EQ(view->isClosed(), c.accepted);
    EXPECT_EQ(closing.count(), c.accepted ? 1 : 0);
    EXPECT_EQ(view->isVisible(), !c.accepted);
    EXPECT_EQ(under(path + "#" + root).size(), c.accepted ? 0u : 1u);
    // Holds in each row: the full-screen window has left that state by the time close() returns,
    // the others were never in it.
    EXPECT_FALSE(view->windowStates() & Qt::WindowFullScreen);
    application().setContextVariable(QStringLiteral("shutdown"), false);
  }
}

TEST_F(page_windows, a_pending_modal_holds_the_window_open_except_during_shutdown_which_closes_it_too) {
  const std::string path = page("holding.qml", "");
  struct Case {
    const char* name;
    bool shutdown;
    bool shown_first;  // else the dialog still waits in the queue
  };
  const Case cases[] = {
      {"a shown dialog", false, true},
      {"a queued dialog", false, false},
      {"a shown dialog during shutdown", true, true},
      {"a queued dialog during shutdown", true, false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuorQuickView* view = open(path, "ss.17" + std::to_string(round++) + "_d", true);
    ASSERT_TRUE(view);
    auto dialog = std::make_unique<QDialog>();
    // Rows with a waiting dialog rely on the event loop not turning between here and the close
    // event. Processing events in between would show the dialog and make them the same as the rows
    // with a shown one.
    view->modalQueue(dialog.get(), QString());
    if (c.shown_first) {
      ASSERT_TRUE(QTest::qWaitFor([&] { return dialog->isVisible(); }, k_bound_ms));
    }
    application().setContextVariable(QStringLiteral("shutdown"), c.shutdown);
    QSignalSpy closing(view, &QuorQuickView::startClose);
    // Without shutdown both a shown and a waiting dialog refuse the close; with shutdown neither
    // does, and the dialog must not be visible afterwards.
    EXPECT_EQ(close_event(view), c.shutdown);
    EXPECT_EQ(view->isClosed(), c.shutdown);
    EXPECT_EQ(closing.count(), c.shutdown ? 1 : 0);
    QCoreApplication::processEvents();
    if (c.shutdown) {
      EXPECT_FALSE(dialog->isVisible());
    } else {
      // Still the view's modal, shown now or soon.
      EXPECT_TRUE(QTest::qWaitFor([&] { return dialog->isVisible(); }, k_bound_ms));
      dialog->reject();
      // Proves that the refusal was only for as long as the dialog was pending: once it is
      // rejected, a later close event is accepted.
      EXPECT_TRUE(QTest::qWaitFor([&] { return close_event(view); }, k_bound_ms));
    }
    application().setContextVariable(QStringLiteral("shutdown"), false);
  }
}

TEST_F(page_windows, the_signal_the_program_entry_connects_by_name_follows_the_accepted_close) {
  const std::string path = page("dialog.qml", "");
  QuorQuickView* dialog = open(path, "dialogs.sod", true);
  QuorQuickView* first = open(path, "ss.10_d");
  ASSERT_TRUE(dialog && first);
  // A connection by SIGNAL and SLOT text is checked at run time, so renaming startClose or
  // changing its parameters still compiles. The assertion on the result is what catches it.
  ASSERT_TRUE(QObject::connect(dialog, SIGNAL(startClose()), first, SLOT(show())));
  EXPECT_FALSE(first->isVisible());
  dialog->close();
  // Checked without turning the event loop: the connection is direct, so the first window has to
  // be visible by the time close() returns.
  EXPECT_TRUE(first->isVisible());
}

TEST_F(page_windows, a_hidden_page_window_closes_and_a_hidden_helper_page_does_not) {
  const std::string path = page("hidden.qml", "");
  for (const bool helper : {false, true}) {
    SCOPED_TRACE(helper ? "helper page" : "page window");
    // The constructor flag and the opening call go together: true with pageHelper, false with
    // pageOpen.
    auto* view = adopt(new QuorQuickView(nullptr, helper));
    const QString state = helper ? QStringLiteral("ss.11_h") : QStringLiteral("ss.11_w");
    ASSERT_TRUE(helper ? view->pageHelper(qt_utils::fromUtf8(path), state)
                       : view->pageOpen(qt_utils::fromUtf8(path), state));
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->rootObject() != nullptr; }, 60000));
    view->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->isVisible(); }, k_bound_ms));
    QSignalSpy closing(view, &QuorQuickView::startClose);
    view->hide();
    if (!helper) {
      EXPECT_TRUE(QTest::qWaitFor([&] { return closing.count() == 1; }, k_bound_ms));
      EXPECT_TRUE(view->isClosed());
      continue;
    }
    // Turned well past the queued close a page window would get.
    QSignalSpy turned(view, &QuorQuickView::pageComplete);
    // That nothing happens cannot be waited for directly. A reload needs the event loop until
    // pageComplete arrives, which gives a close queued by hide() ample time to show itself before
    // the checks.
    view->reload();
    ASSERT_TRUE(QTest::qWaitFor([&] { return turned.count() == 1; }, k_bound_ms));
    EXPECT_EQ(closing.count(), 0);
    EXPECT_FALSE(view->isClosed());
  }
}

TEST_F(page_windows, a_main_page_that_is_shown_keeps_its_root_from_being_hidden) {
  vexa_testing::flag_switch utility(k_utility_windows, true);
  const std::string path = page("main.qml", "");
  struct Case {
    const char* name;
    const char* root;
    bool main_page;
    bool hidden;
  };
  const Case cases[] = {
      {"a shown main page", "ss.12_d", true, false},
      {"no main page", "ss.13_d", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QuorQuickView* view = open(path, c.root, true);
    ASSERT_TRUE(view);
    if (c.main_page) evaluate(view, "Quor.setThisIsMainWindow()");
    QSignalSpy hidden(&application(), &QMLApplication::stateRootHide);
    // The application is given the dotted root, so the dot is added to the state that was used to
    // open the page. The signal is counted right after the call, without turning the loop.
    application().visibilityHidden(std::string(c.root) + ".");
    EXPECT_EQ(hidden.count(), c.hidden ? 1 : 0);
  }
}

// Collection: closed windows wait while their root is still shown.
TEST_F(page_windows, five_closed_windows_of_the_empty_root_wait_and_the_sixth_deletes_all_six) {
  const std::string path = page("empty_root.qml", "");
  std::vector<QPointer<QuorQuickView>> closed;
  std::vector<QPointer<QQuickItem>> pages;
  vexa_testing::log_catcher log({"QuorQuickView: schedule", "QuorQuickView: waiting"});
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    QuorQuickView* view = open(path, "", true);
    ASSERT_TRUE(view);
    closed.emplace_back(view);
    pages.emplace_back(view->rootObject());
    view->close();
    // Waits for each closed window to be taken into the collection before the next is opened, so
    // the number waiting grows one by one and the limit is reached at a known point.
    ASSERT_TRUE(QTest::qWaitFor([&] { return lumvar_qml::closed_windows_waiting("") == closed.size(); },
                                k_bound_ms));
  }
  for (const QPointer<QuorQuickView>& view : closed) EXPECT_FALSE(view.isNull());
  // A waiting window holds no page any more.
  for (const QPointer<QQuickItem>& item : pages) EXPECT_TRUE(item.isNull());
  // The 0 says that no shown window shares the root. These windows wait for their number alone,
  // unlike those in the next test. The match stops before the total, which differs from line to
  // line.
  EXPECT_EQ(count_lines_starting(log.snapshot(), "QuorQuickView: waiting on other windows to close. same roots \"\": 0"),
            5u);
  QuorQuickView* sixth = open(path, "", true);
  ASSERT_TRUE(sixth);
  closed.emplace_back(sixth);
  // The sixth close finds five waiting. It releases those five, hence the 5 in the log line, and
  // goes itself, so all six pointers turn null and none is left waiting.
  sixth->close();
  for (const QPointer<QuorQuickView>& view : closed) EXPECT_TRUE(gone(view));
  EXPECT_EQ(lumvar_qml::closed_windows_waiting(""), 0u);
  EXPECT_TRUE(has_line(log.snapshot(), "QuorQuickView: schedule others delete: 5"));
}

TEST_F(page_windows, closed_windows_of_a_root_wait_for_its_last_shown_window) {
  const std::string path = page("rooted.qml", "");
  const std::string other = page("other.qml", "");
  // A different page under the same root as the windows closed below. Waiting goes by the root and
  // not by the page key, so this one window is enough to hold them.
  QPointer<QuorQuickView> last = open(other, "ss.14_d", true);
  ASSERT_TRUE(last);
  std::vector<QPointer<QuorQuickView>> closed;
  vexa_testing::log_catcher log({"QuorQuickView: waiting", "QuorQuickView: schedule"});
  for (int i = 0; i < 3; ++i) {
    QuorQuickView* view = open(path, "ss.14_d", true);
    ASSERT_TRUE(view);
    closed.emplace_back(view);
    view->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return lumvar_qml::closed_windows_waiting("ss.14_d.") == closed.size(); },
                                k_bound_ms));
  }
  // The window still shown counts as the same root; the total adds those
  // already waiting.
  const std::string waiting = "QuorQuickView: waiting on other windows to close. same roots \"ss.14_d.\": 1 total: ";
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{waiting + "1", waiting + "2", waiting + "3"}));
  for (const QPointer<QuorQuickView>& view : closed) EXPECT_FALSE(view.isNull());
  last->close();
  // Added after its close, when the pointer may already be null; gone() then succeeds at once. The
  // log counts 3 others because this window is not among those that waited.
  closed.push_back(last);
  for (const QPointer<QuorQuickView>& view : closed) EXPECT_TRUE(gone(view));
  EXPECT_TRUE(has_line(log.snapshot(), "QuorQuickView: schedule others delete: 3"));
  EXPECT_EQ(lumvar_qml::closed_windows_waiting("ss.14_d."), 0u);
}

TEST_F(page_windows, without_collection_or_as_a_helper_a_closed_window_goes_at_once) {
  const std::string path = page("at_once.qml", "");
  QuorQuickView* shown = open(path, "ss.15_d", true);
  ASSERT_TRUE(shown);
  struct Case {
    const char* name;
    bool gc;
    bool helper;
  };
  // Each row isolates one reason for going at once: the first is an ordinary page window with
  // collection off, the second a helper page with collection on.
  const Case cases[] = {
      {"collection off", false, false},
      {"a helper page", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::flag_switch gc(k_gc, c.gc);
    QPointer<QuorQuickView> view = adopt(new QuorQuickView(nullptr, c.helper));
    // The same root is still shown: a collected window would wait.
    ASSERT_TRUE(c.helper ? view->pageHelper(qt_utils::fromUtf8(path), "ss.15_d")
                         : view->pageOpen(qt_utils::fromUtf8(path), "ss.15_d"));
    view->show();
    view->close();
    ASSERT_TRUE(view->isClosed());
    EXPECT_TRUE(gone(view));
    // The window has to be gone without ever entering the collection's count, although the window
    // opened at the top still shows the same root.
    EXPECT_EQ(lumvar_qml::closed_windows_waiting("ss.15_d."), 0u);
  }
}

}  // namespace
