// The view's modal queue, offscreen: which modal shows when, what ends a
// turn, what the close marker and closing all dialogs do, under the fix
// flags that change them.

#include "qml_lumvar/view/modal_queue.h"

#include <gtest/gtest.h>

#include <QDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "page_world.h"
#include "qml_lumvar/dialogs/sharing_selector.h"
#include "qml_lumvar/view/quor_quick_view.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"

namespace {

// The text is the key handed to flag_switch, so it has to stay letter for letter the name the view
// asks for.
constexpr const char* k_modal_queue = "2018-10-15 QUORLUMVAR-5124 improve handling of modal dialogs";
constexpr const char* k_update_modals = "2018-11-13 QUORLUMVAR-5180 update modal dialogs";
constexpr const char* k_absolute_rect = "2019-01-04 QUORLUMVAR-5212 use absoluteRect info";
constexpr const char* k_connect_lambda = "2020-05-16 QUORLUMVAR-5521 fix connect lambda";
constexpr const char* k_modal_position = "2021-09-15 QUORLUMVAR-5857 fix position of opened modals";

// The flags of one case; all on is the product's setting.
struct flag_set {
  // With every default on, a case names just the flag it turns off: {.connect_lambda = false}
  // leaves the other four true.
  bool modal_queue = true;
  bool update_modals = true;
  bool absolute_rect = true;
  bool connect_lambda = true;
  bool modal_position = true;
};

// Holds the switches of one case for as long as it lives. The tests that use it declare it ahead
// of their queue_world; locals are destroyed in reverse order, so the view is both created and
// destroyed while the switches are held.
class flags_for_case {
public:
  explicit flags_for_case(const flag_set& f)
      : queue_(k_modal_queue, f.modal_queue),
        update_(k_update_modals, f.update_modals),
        rect_(k_absolute_rect, f.absolute_rect),
        lambda_(k_connect_lambda, f.connect_lambda),
        position_(k_modal_position, f.modal_position) {}

private:
  vexa_testing::flag_switch queue_, update_, rect_, lambda_, position_;
};

// Counts the close requests a window receives, accepted or not.
class close_counter : public QObject {
public:
  int closes = 0;

protected:
  // Returning false passes the event on, so the view still handles its own close; the count is
  // taken before that handling.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Close) ++closes;
    return false;
  }
};

// Lets every chain of queued calls run out: each round waits for a call
// queued behind everything queued so far.
void settle() {
  // A queued call may queue another, and each round gets one link further. A call that queues a
  // second one needs two rounds, for example, and a chain of more than eight links would outlast
  // the loop. Timers are not waited for.
  for (int round = 0; round < 8; ++round) {
    bool ran = false;
    QMetaObject::invokeMethod(qApp, [&ran] { ran = true; }, Qt::QueuedConnection);
    // ASSERT_TRUE needs a void function and returns from settle() alone; the calling test carries
    // on, already marked as failed.
    ASSERT_TRUE(QTest::qWaitFor([&ran] { return ran; }, 30000));
  }
}

// Runs the event loop while it waits, which the view's queued checks need in order to happen at
// all, and returns as soon as the condition holds. After 30 seconds it gives false, which the
// caller has to assert on.
bool eventually(const std::function<bool()>& done) { return QTest::qWaitFor(done, 30000); }

// A dialog whose minimum size hint, which centring reads, is the test's.
class hinted_dialog : public QDialog {
public:
  explicit hinted_dialog(QSize hint) : hint_(hint) {}
  QSize minimumSizeHint() const override { return hint_; }

private:
  QSize hint_;
};

// The view sits off the origin, so a centred position that leaves out the view's own offset comes
// out 100 too small in both directions.
const QRect k_view_geometry(100, 100, 600, 400);

// A view with the modals of one case. Dialogs and windows are the test's;
// the view deletes itself once it accepts its close.
class queue_world {
public:
  // The comma expression runs page_world::start() before the view is built, since a window needs
  // the application to exist. The event filter is declared before the view pointer and lives until
  // after the destructor's body, so it is still there when the view is deleted.
  explicit queue_world(bool visible) : view_((page_world::start(), new QuorQuickView(nullptr, false))) {
    view_->installEventFilter(&closes_);
    if (visible) {
      view_->show();
      EXPECT_TRUE(eventually([this] { return view_->isVisible(); }));
    }
    // The geometry is set after showing and then waited for, so that a placement made by the
    // platform on showing does not replace it. Expected positions are worked out from this
    // rectangle.
    view_->setGeometry(k_view_geometry);
    EXPECT_TRUE(eventually([this] { return view_->geometry() == k_view_geometry; }));
  }
  // The modals go first and the view last, so the view is still there when they disappear. Windows
  // the queue has already deleted, and a view that deleted itself on closing, read as null here,
  // and deleting null does nothing.
  ~queue_world() {
    dialogs_.clear();
    for (QPointer<QWindow>& window : windows_) delete window.data();
    delete view_.data();
  }
  queue_world(const queue_world&) = delete;
  queue_world& operator=(const queue_world&) = delete;

  // The world owns the dialog and the queue merely refers to it. The returned pointer holds until
  // drop() or the end of the world; growth of the vector moves the unique_ptrs, not the dialogs.
  QDialog* dialog(const QString& tag = {}) {
    dialogs_.push_back(std::make_unique<QDialog>());
    QDialog* d = dialogs_.back().get();
    d->setMinimumSize(200, 100);
    view_->modalQueue(d, tag);
    return d;
  }
  // Unlike a dialog, a page window is deleted by the queue when its turn ends, so the world keeps
  // a QPointer and frees just what is left over. A caller that looks at the window after its turn
  // needs a QPointer too.
  QWindow* window(const QString& tag = {}) {
    auto* w = new QWindow;
    w->resize(160, 120);
    windows_.emplace_back(w);
    view_->modalQueue(w, tag);
    return w;
  }
  // Destroys the dialog at once, even while it waits in the queue. The caller's pointer is
  // dangling afterwards.
  void drop(QDialog* d) {
    std::erase_if(dialogs_, [d](const std::unique_ptr<QDialog>& held) { return held.get() == d; });
  }

  QuorQuickView* view() { return view_.data(); }
  int closes() const { return closes_.closes; }

private:
  close_counter closes_;
  QPointer<QuorQuickView> view_;
  std::vector<std::unique_ptr<QDialog>> dialogs_;
  std::vector<QPointer<QWindow>> windows_;
};

TEST(modal_queue, dialogs_show_one_at_a_time_in_arrival_order_and_the_dead_are_skipped) {
  struct Case {
    const char* name;
    flag_set flags;
    bool visible;
  };
  for (const Case& c : {Case{"all flags on", {}, true}, Case{"hidden view", {}, false},
                        Case{"plain window ends", {.connect_lambda = false}, true},
                        Case{"no absolute rectangles", {.absolute_rect = false}, true}}) {
    SCOPED_TRACE(c.name);
    flags_for_case flags(c.flags);
    queue_world world(c.visible);
    QDialog* first = world.dialog();
    QDialog* second = world.dialog();
    QDialog* gone = world.dialog();
    QDialog* third = world.dialog();
    EXPECT_FALSE(first->isVisible()) << "the check runs from the event loop, never inside the caller";
    ASSERT_TRUE(eventually([&] { return first->isVisible(); }));
    // Checking that something did not happen means little until the queue has had its chance to do
    // it, so the calls still pending run out first.
    settle();
    EXPECT_FALSE(second->isVisible());
    EXPECT_FALSE(third->isVisible());

    first->accept();
    ASSERT_TRUE(eventually([&] { return second->isVisible(); }));
    // With the second dialog on screen, the destroyed one is next in line. Rejecting the second
    // must therefore carry the queue past the gap to the third, without a separate event to push
    // it on.
    world.drop(gone);
    second->reject();
    ASSERT_TRUE(eventually([&] { return third->isVisible(); }));
    EXPECT_FALSE(first->isVisible());
    EXPECT_FALSE(second->isVisible());
    third->accept();
    // An emptied queue is no reason to close the view: no marker was queued, so no close request
    // may arrive.
    settle();
    EXPECT_EQ(world.closes(), 0);
  }
}

TEST(modal_queue, a_shown_dialog_is_tied_to_a_visible_view_and_placed_by_its_rectangle_or_centred) {
  struct Case {
    const char* name;
    bool visible;
    bool absolute_rect_flag;
    int hint_width;
    // No value means the property is not set at all, which is a different case from a property
    // that holds something other than a rectangle.
    std::optional<QVariant> forced;
    // The dialog's expected geometry, or only its position where the size
    // is empty; none where the view leaves the dialog alone.
    std::optional<QRect> geometry;
  };
  // The view is at 100,100 600x400, the dialog's minimum size hint is
  // hint_width x 100; halves truncate toward zero.
  const QRect forced(30, 40, 250, 150);
  // From the view's rectangle: x is 100 + (600 - 200) / 2 = 300 and y is 100 + (400 - 100) / 2 =
  // 250. The zero size makes the rectangle empty, so the position alone is compared.
  const QRect centred(300, 250, 0, 0);
  // The width 201 gives 100 + 399 / 2 = 100 + 199 = 299. The width 801 gives 100 + (-201) / 2 =
  // 100 - 100 = 0, where rounding down would give -1.
  const Case cases[] = {
      {"forced rectangle", true, true, 200, QVariant(forced), forced},
      {"forced rectangle as real numbers", true, true, 200, QVariant(QRectF(forced)), forced},
      {"forced rectangle without the flag", true, false, 200, QVariant(forced), centred},
      {"no rectangle", true, true, 200, std::nullopt, centred},
      {"a property that is no rectangle", true, true, 200, QVariant(QStringLiteral("30,40,250,150")), centred},
      {"odd width", true, true, 201, std::nullopt, QRect(299, 250, 0, 0)},
      {"wider than the view", true, true, 801, std::nullopt, QRect(0, 250, 0, 0)},
      {"hidden view", false, true, 200, QVariant(forced), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    flags_for_case flags({.absolute_rect = c.absolute_rect_flag});
    queue_world world(c.visible);
    // Declared after the world, so it is destroyed while the view still exists.
    auto dialog = std::make_unique<hinted_dialog>(QSize(c.hint_width, 100));
    // A position that no centred or forced case expects: the hidden view has to leave it as it is,
    // and the other cases have to change it.
    dialog->move(7, 9);
    if (c.forced) dialog->setProperty("forceAbsoluteRect", *c.forced);
    world.view()->modalQueue(dialog.get(), {});
    ASSERT_TRUE(eventually([&] { return dialog->isVisible(); }));
    // A dialog has a native window handle only once that window has been created, so it is fetched
    // after the dialog is visible.
    QWindow* native = dialog->windowHandle();
    ASSERT_NE(native, nullptr);
    if (!c.geometry) {
      EXPECT_EQ(native->transientParent(), nullptr);
      EXPECT_EQ(dialog->windowModality(), Qt::NonModal);
      EXPECT_EQ(dialog->pos(), QPoint(7, 9));
      continue;
    }
    EXPECT_EQ(native->transientParent(), world.view());
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    if (c.geometry->isEmpty()) {
      EXPECT_EQ(dialog->pos(), c.geometry->topLeft());
    } else {
      EXPECT_EQ(dialog->geometry(), *c.geometry);
    }
  }
}

TEST(modal_queue, a_modal_that_declares_started_modal_hears_it_once_it_is_on_screen) {
  queue_world world(true);
  CSharingSelector selector;
  // The spy is attached before the selector is queued, so a signal sent too early, at queueing
  // time, would be counted as well.
  QSignalSpy started(&selector, &CSharingSelector::startedModal);
  // This dialog takes the first turn and keeps the selector waiting, which separates being queued
  // from being shown: the count must still be 0 while it is up.
  QDialog* before = world.dialog();
  world.view()->modalQueue(&selector, QStringLiteral("session"));
  ASSERT_TRUE(eventually([&] { return before->isVisible(); }));
  settle();
  EXPECT_EQ(started.count(), 0);
  before->accept();
  ASSERT_TRUE(eventually([&] { return started.count() == 1; }));
  EXPECT_TRUE(selector.isVisible());
  selector.reject();
  // Ending the turn must not announce the selector a second time, so the count is read again after
  // the queue has run out.
  settle();
  EXPECT_EQ(started.count(), 1);
}

TEST(modal_queue, a_finish_for_a_modal_not_shown_only_drops_its_tag) {
  queue_world world(true);
  QDialog* shown = world.dialog();
  QDialog* waiting = world.dialog(QStringLiteral("session"));
  ASSERT_TRUE(eventually([&] { return shown->isVisible(); }));
  // The call goes by name through Qt's meta-object system, so modalFinished must stay a slot or
  // invokable with a QObject* argument. Both objects live in this thread, so it has run by the
  // time the line is done.
  QMetaObject::invokeMethod(world.view(), "modalFinished", Q_ARG(QObject*, waiting));
  settle();
  EXPECT_TRUE(shown->isVisible()) << "the shown modal keeps its turn";
  // Without its tag the waiting dialog no longer belongs to the session.
  world.view()->closeAllDialogs(QStringLiteral("session"));
  shown->accept();
  // Had the tag still been there, closing the session's dialogs would have taken this one out of
  // the queue and it would not get its turn.
  ASSERT_TRUE(eventually([&] { return waiting->isVisible(); }));
}

// How the turn of a page window ends, and what becomes of it.
TEST(modal_queue, a_page_window_ends_its_turn_when_hidden_and_is_closed_and_deleted) {
  struct Case {
    const char* name;
    flag_set flags;
  };
  for (const Case& c : {Case{"watcher", {}}, Case{"plain end", {.connect_lambda = false}}}) {
    SCOPED_TRACE(c.name);
    flags_for_case flags(c.flags);
    queue_world world(true);
    // The queue deletes this window during the test. The QPointer turns null then, which is also
    // how the deletion is noticed, and the conditions below test it before they use it.
    QPointer<QWindow> window = world.window(QStringLiteral("session"));
    QDialog* next = world.dialog();
    ASSERT_TRUE(eventually([&] { return window && window->isVisible(); }));
    EXPECT_EQ(window->transientParent(), world.view());
    EXPECT_EQ(window->modality(), Qt::WindowModal);
    // The next dialog has to stay hidden for as long as the window is up, even after all pending
    // checks have run.
    settle();
    EXPECT_FALSE(next->isVisible());
    window->hide();
    EXPECT_TRUE(eventually([&] { return window.isNull(); })) << "closed and deleted";
    EXPECT_TRUE(eventually([&] { return next->isVisible(); }));
  }
}

TEST(modal_queue, a_page_window_that_outlives_its_view_reaches_no_deleted_view) {
  struct Case {
    const char* name;
    flag_set flags;
    // The watcher still closes and deletes the window; the plain end went
    // with the view.
    bool window_deleted;
  };
  for (const Case& c : {Case{"watcher", {}, true}, Case{"plain end", {.connect_lambda = false}, false}}) {
    SCOPED_TRACE(c.name);
    flags_for_case flags(c.flags);
    auto world = std::make_unique<queue_world>(true);
    // Not the world's: it stays when the world goes.
    QPointer<QWindow> window = new QWindow;
    world->view()->modalQueue(window, QStringLiteral("session"));
    ASSERT_TRUE(eventually([&] { return window && window->isVisible(); }));
    // The view is deleted while its modal is still on screen. The hide that follows sets off
    // whatever is still connected to the window, and none of that may touch the view.
    world.reset();
    window->hide();
    settle();
    EXPECT_EQ(window.isNull(), c.window_deleted);
    // Frees the window in the plain case, where it is left over; after the watcher has deleted it
    // the pointer is null and this does nothing.
    delete window.data();
  }
}

TEST(modal_queue, a_modal_view_announces_itself_and_a_view_that_outlives_its_modal_carries_on) {
  queue_world world(true);
  // Kept outside the world, because the test itself ends the life of this view while it is on
  // screen.
  QPointer<QuorQuickView> modal(new QuorQuickView(nullptr, false));
  QSignalSpy started(modal.data(), &QuorQuickView::startedModal);
  world.view()->modalQueue(modal, QStringLiteral("session"));
  QDialog* next = world.dialog();
  ASSERT_TRUE(eventually([&] { return started.count() == 1; }));
  EXPECT_TRUE(modal->isVisible());
  // Deleted while shown, without hiding first: the queue moves on.
  delete modal.data();
  // No hide or close was asked for, so the destruction alone has to count as the end of the turn.
  EXPECT_TRUE(eventually([&] { return next->isVisible(); }));
}

TEST(modal_queue, a_window_dequeued_after_close_at_end_is_closed_and_deleted_unseen) {
  queue_world world(true);
  QDialog* first = world.dialog();
  QPointer<QWindow> window = world.window(QStringLiteral("session"));
  // The window is gone by the time of the check and cannot be asked whether it was ever visible.
  // The spy keeps the recorded changes beyond the window's life.
  QSignalSpy shown(window.data(), &QWindow::visibleChanged);
  ASSERT_TRUE(eventually([&] { return first->isVisible(); }));
  // The marker lands behind the window, so the order is now the first dialog, the window, then the
  // marker.
  world.view()->closeAtEnd();
  EXPECT_FALSE(world.view()->pageOpen(QStringLiteral("qml/page.qml"))) << "no page opens once the end is asked";
  first->accept();
  EXPECT_TRUE(eventually([&] { return window.isNull(); }));
  // A change to hidden would be harmless here; what must not appear is a change to visible.
  EXPECT_TRUE(std::none_of(shown.begin(), shown.end(), [](const QList<QVariant>& args) { return args[0].toBool(); }));
  EXPECT_TRUE(eventually([&] { return world.closes() == 1; })) << "then the marker closes the view";
}

TEST(modal_queue, the_close_marker_closes_the_view_once_the_modals_before_it_are_done) {
  struct Case {
    const char* name;
    int dialogs_before;
    bool one_behind;
  };
  for (const Case& c : {Case{"empty queue", 0, false}, Case{"behind two dialogs", 2, false},
                        Case{"a dialog behind the marker stays queued", 1, true}}) {
    SCOPED_TRACE(c.name);
    queue_world world(true);
    std::vector<QDialog*> before;
    // With no dialogs before it the marker is at the head of the queue, and the loops over this
    // list do nothing.
    for (int i = 0; i < c.dialogs_before; ++i) before.push_back(world.dialog());
    world.view()->closeAtEnd();
    // Queued after closeAtEnd(), so it stands behind the marker and gets no turn. The world still
    // owns it and frees it.
    QDialog* behind = c.one_behind ? world.dialog() : nullptr;
    for (QDialog* d : before) {
      ASSERT_TRUE(eventually([&] { return d->isVisible(); }));
      settle();
      EXPECT_EQ(world.closes(), 0);
      d->accept();
    }
    EXPECT_TRUE(eventually([&] { return world.closes() == 1; }));
    settle();
    if (behind) {
      EXPECT_FALSE(behind->isVisible()) << "the check stops at the marker";
    }
  }
}

TEST(modal_queue, closing_dialogs_by_tag_or_all_of_them) {
  struct Case {
    const char* name;
    flag_set flags;
    QString tag;
    // The modals that still get their turn afterwards, in order: a modal
    // left in the queue by mistake would show in between and hold up the
    // next one.
    std::vector<std::string> turns;
    // Close requests the view gets: the marker queued last, reached in its
    // turn or closed with all the others.
    int closes;
  };
  // Under the tag session the dialogs current and waiting and the window are taken, so other and
  // untagged have their turns and the marker then closes the view once. An empty tag takes
  // everything, with no turns left; the marker is then taken too, and update_modals decides
  // whether it still closes the view (1) or not (0).
  const Case cases[] = {
      {"session tag", {}, QStringLiteral("session"), {"other", "untagged"}, 1},
      {"other tag", {}, QStringLiteral("other"), {"current", "waiting", "window", "untagged"}, 1},
      {"all", {}, QString(), {}, 1},
      {"all, older rule for markers", {.update_modals = false}, QString(), {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    flags_for_case flags(c.flags);
    queue_world world(true);
    // Dialogs and windows share one map through their QObject base. The order of the queue is that
    // of the statements below, not the alphabetical order of the map, which matters only to the
    // last loop.
    std::map<std::string, QPointer<QObject>> modals;
    modals["current"] = world.dialog(QStringLiteral("session"));
    modals["waiting"] = world.dialog(QStringLiteral("session"));
    modals["window"] = world.window(QStringLiteral("session"));
    modals["other"] = world.dialog(QStringLiteral("other"));
    modals["untagged"] = world.dialog();
    auto* current = qobject_cast<QDialog*>(modals["current"].data());
    QSignalSpy current_done(current, &QDialog::finished);
    ASSERT_TRUE(eventually([&] { return current->isVisible(); }));
    // The marker alone: the end of the window would also close page windows unseen.
    world.view()->modalQueue(new MyCloseModal(world.view()), {});
    world.view()->closeAllDialogs(c.tag);
    // The dialog current is on screen first, so if it survives it must head the list of turns. For
    // the tag other it does, and finished is expected 0 times; in the remaining cases it is taken,
    // and the count is 1.
    const bool current_taken = c.turns.empty() || c.turns.front() != "current";
    // No event loop runs between the call and this check, so closeAllDialogs() has to finish the
    // shown dialog before it returns.
    EXPECT_EQ(current_done.count(), current_taken ? 1 : 0) << "a shown modal taken is closed";
    for (const std::string& name : c.turns) {
      SCOPED_TRACE(name);
      const QPointer<QObject> modal = modals[name];
      // A dialog ends its turn by being accepted, a page window by being hidden.
      if (auto* dialog = qobject_cast<QDialog*>(modal)) {
        ASSERT_TRUE(eventually([&] { return dialog->isVisible(); }));
        dialog->accept();
      } else {
        ASSERT_TRUE(eventually([&] { return modal && qobject_cast<QWindow*>(modal)->isVisible(); }));
        qobject_cast<QWindow*>(modal)->hide();
      }
    }
    if (c.closes > 0) {
      EXPECT_TRUE(eventually([&] { return world.closes() == c.closes; }));
    }
    // The wait above stops at the first matching count; running the queue out also catches a close
    // request too many, or one where none is expected.
    settle();
    EXPECT_EQ(world.closes(), c.closes);
    // Modals already deleted read as null, fail both casts and are passed over.
    for (const auto& [name, modal] : modals) {
      SCOPED_TRACE(name);
      if (auto* dialog = qobject_cast<QDialog*>(modal.data())) {
        EXPECT_FALSE(dialog->isVisible());
      }
      if (auto* window = qobject_cast<QWindow*>(modal.data())) {
        EXPECT_FALSE(window->isVisible());
      }
    }
  }
}

TEST(modal_queue, a_modal_page_window_off_its_screen_is_moved_onto_it_with_a_line) {
  page_world::start();
  const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
  // The position expected when the window goes on screen: in the middle of the available area,
  // 20,40 from its top left corner, or where the test put it.
  enum class placed { centred, at_offset, unmoved };
  struct Case {
    const char* name;
    bool position_flag;
    // The window's client area; the frame adds the platform's margins.
    QRect client;
    placed expected;
    std::vector<std::string> lines;
  };
  const QSize small(300, 200);
  // The first window starts 100 pixels in from the bottom right corner, so of its 300x200 some 199
  // columns and 99 rows lie outside. The second is 10 wider than the area: centring puts it 5 past
  // the left edge, still not fully visible, hence the second line and the fixed offset. The third
  // is 75x50 at the centre and stays put.
  const Case cases[] = {
      {"partly outside", true, QRect(available.bottomRight() - QPoint(100, 100), small), placed::centred,
       {"modalCheck: modal not fully visible, centering"}},
      {"larger than the screen", true, QRect(available.topLeft(), available.size() + QSize(10, 0)), placed::at_offset,
       {"modalCheck: modal not fully visible, centering", "modalCheck: possible bug: modal cannot be centered"}},
      {"inside", true, QRect(available.center(), small / 4), placed::unmoved, {}},
      {"partly outside without the flag", false, QRect(available.bottomRight() - QPoint(100, 100), small),
       placed::unmoved, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    flags_for_case flags({.modal_position = c.position_flag});
    queue_world world(true);
    // The queue deletes the window once its turn is over.
    auto* window = new QWindow;
    const QPointer<QWindow> held(window);
    window->setGeometry(c.client);
    const QRect frame = window->frameGeometry();
    // Where the window is when it goes on screen: the offscreen platform
    // then places it anew, as a window manager would.
    QPoint placed = frame.topLeft();
    // Each axis has its own signal, and a move along one axis sends just that one. Moves made
    // after the window is visible are ignored, so the last value recorded is the position it was
    // shown at.
    QObject::connect(window, &QWindow::xChanged, [&] { if (!window->isVisible()) placed.setX(window->x()); });
    QObject::connect(window, &QWindow::yChanged, [&] { if (!window->isVisible()) placed.setY(window->y()); });
    // The point hides the enum of the same name, but a name in front of :: is looked up among
    // types and namespaces, so placed::centred still means the enum.
    const QPoint expected = c.expected == placed::centred
                                ? QPoint(available.left() + (available.width() - frame.width()) / 2,
                                         available.top() + (available.height() - frame.height()) / 2)
                            : c.expected == placed::at_offset ? available.topLeft() + QPoint(20, 40)
                                                              : frame.topLeft();
    vexa_testing::log_catcher log({"modalCheck: "});
    world.view()->modalQueue(window, {});
    ASSERT_TRUE(eventually([&] { return window->isVisible(); }));
    // Before its platform window exists a window has no frame margins: its
    // frame is its client area.
    EXPECT_EQ(placed, expected);
    EXPECT_EQ(log.snapshot(), c.lines);
    window->hide();
    // The lambdas above refer to this round's variables, so the window they hang on has to be gone
    // before the round ends.
    EXPECT_TRUE(eventually([&] { return held.isNull(); }));
  }
}

TEST(modal_queue, the_older_queue_shows_boxes_in_turn_and_a_null_entry_closes_the_view) {
  // The switch is set before the view is created, so the view lives under the older queue from the
  // start.
  flags_for_case flags({.modal_queue = false});
  queue_world world(true);
  auto first = std::make_unique<QMessageBox>(QMessageBox::Information, "first", "first");
  auto gone = std::make_unique<QMessageBox>(QMessageBox::Information, "gone", "gone");
  auto second = std::make_unique<QMessageBox>(QMessageBox::Information, "second", "second");
  // The boxes remain the test's own: the unique_ptrs free them, and the queue must cope with one
  // that vanishes.
  world.view()->deprecated_queueMessageBox(first.get());
  world.view()->deprecated_queueMessageBox(gone.get());
  world.view()->deprecated_queueMessageBox(second.get());
  world.view()->closeAtEnd();
  ASSERT_TRUE(eventually([&] { return first->isVisible(); }));
  // The box is destroyed while it waits, which leaves its place in the queue without a box. That
  // must not be mistaken for the entry queued by closeAtEnd(), which closes the view.
  gone.reset();
  settle();
  EXPECT_FALSE(second->isVisible());
  first->done(QMessageBox::Ok);
  ASSERT_TRUE(eventually([&] { return second->isVisible(); })) << "the box that went is skipped, not taken for the end";
  settle();
  EXPECT_EQ(world.closes(), 0);
  // The first box ended with Ok and this one ends with Cancel; the queue moves on after either.
  second->done(QMessageBox::Cancel);
  EXPECT_TRUE(eventually([&] { return world.closes() == 1; }));
}

TEST(modal_queue, the_older_queue_closes_boxes_by_tag_or_all_of_them) {
  flags_for_case flags({.modal_queue = false});
  struct Case {
    const char* name;
    QString tag;
    bool shown_closes;
    bool tagged_closes;
    bool untagged_closes;
  };
  for (const Case& c : {Case{"session tag", QStringLiteral("session"), false, true, false},
                        Case{"all", QString(), true, true, true}}) {
    SCOPED_TRACE(c.name);
    queue_world world(true);
    auto shown = std::make_unique<QMessageBox>(QMessageBox::Information, "shown", "shown");
    auto tagged = std::make_unique<QMessageBox>(QMessageBox::Information, "tagged", "tagged");
    auto untagged = std::make_unique<QMessageBox>(QMessageBox::Information, "untagged", "untagged");
    QSignalSpy shown_done(shown.get(), &QDialog::finished);
    world.view()->deprecated_queueMessageBox(shown.get());
    world.view()->deprecated_queueMessageBox(tagged.get(), QStringLiteral("session"));
    world.view()->deprecated_queueMessageBox(untagged.get());
    ASSERT_TRUE(eventually([&] { return shown->isVisible(); }));
    world.view()->closeAllDialogs(c.tag);
    // Read right after the call, before any event runs: with the empty tag the shown box has to be
    // finished by then, and with session, a tag it does not carry, it has to be left alone.
    EXPECT_EQ(shown_done.count(), c.shown_closes ? 1 : 0);
    // A box that was spared still holds the turn, so the test ends it to let the untagged one come
    // up.
    if (!c.shown_closes) shown->done(QMessageBox::Ok);
    if (!c.untagged_closes) {
      ASSERT_TRUE(eventually([&] { return untagged->isVisible(); }));
      untagged->done(QMessageBox::Ok);
    }
    settle();
    EXPECT_FALSE(tagged->isVisible()) << "a box taken by its tag never shows";
    EXPECT_FALSE(untagged->isVisible());
    // No marker was queued in this test, so even closing every box leaves the view open.
    EXPECT_EQ(world.closes(), 0);
  }
}

TEST(modal_queue, a_panel_marked_as_fence_keeps_tab_focus_among_its_children) {
  page_world::start();
  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData("import QtQuick 2.15\n"
                    "Item {\n"
                    "  Item { objectName: 'before'; activeFocusOnTab: true }\n"
                    "  Item { objectName: 'panel'\n"
                    "    Item { objectName: 'first'; activeFocusOnTab: true }\n"
                    "    Item { objectName: 'last'; activeFocusOnTab: true }\n"
                    "  }\n"
                    "  Item { objectName: 'after'; activeFocusOnTab: true }\n"
                    "}\n",
                    QUrl());
  std::unique_ptr<QObject> root(component.create());
  ASSERT_NE(root, nullptr) << component.errorString().toStdString();
  QQuickWindow window;
  // This sets the visual parent, which puts the items into the window's focus chain; ownership
  // stays with the unique_ptr.
  qobject_cast<QQuickItem*>(root.get())->setParentItem(window.contentItem());
  auto* panel = root->findChild<QQuickItem*>("panel");
  auto* first = root->findChild<QQuickItem*>("first");
  auto* last = root->findChild<QQuickItem*>("last");
  ASSERT_TRUE(panel && first && last);
  // The state before the fence: Tab leaves the panel from its last child.
  EXPECT_EQ(last->nextItemInFocusChain(true)->objectName(), "after");
  QuorQuickView view(nullptr, false);
  QObject not_an_item;
  // An object that is no item, and null, have to be accepted without effect; the panel is fenced
  // after them on the same view.
  view.keepTabFocusInside(&not_an_item);
  view.keepTabFocusInside(nullptr);
  view.keepTabFocusInside(panel);
  // The chain now closes on itself in both directions: forward from last comes first, not after,
  // and backward from first comes last, not before.
  EXPECT_EQ(last->nextItemInFocusChain(true), first);
  EXPECT_EQ(first->nextItemInFocusChain(false), last);
}

}  // namespace
