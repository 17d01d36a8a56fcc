// The video item of the single-view frames, which the start-up registers
// when a selection flag is off; the start-up selects once per process, so
// these cases live in a program of their own.

#include "qml_lumvar/video/declarative_video_output.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frame_testing.h"
#include "qml_lumvar/video/frame_registry.h"
#include "qml_lumvar/video/video_node.h"
#include "qml_lumvar/video/video_shader.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "video_output_testing.h"

namespace {

using video_output_testing::k_bound_ms;
using video_output_testing::process_until;
using video_output_testing::recording_completion;
using video_output_testing::recording_owner;
using video_output_testing::test_frame;

using Item = lumvar_qml::single_view::QQuorDeclarativeVideoOutput;

constexpr const char* k_context_fix = "2021-11-24 QUORLUMVAR-4991 fix opengl context usage";

// The program's start-up with the multi-window flag off.
QGuiApplication& app() {
  // The lambda runs once, at the first call, and later calls return the same pointer. The order
  // inside matters: the application and the host come first, then the flags are set, then the
  // start-up reads them.
  static QGuiApplication* instance = [] {
    QGuiApplication* made = &frame_testing::app();
    frame_testing::host();
    // Held in a local so that the switches are still in force when image_ref_startup() runs; as an
    // unnamed temporary they would be gone before that line.
    const auto switches = frame_testing::select_shared_frames(0);
    image_ref_startup();
    return made;
  }();
  return *instance;
}

// An item made in C++ (complete at once) whose paint passes the test runs.
class painted_item : public Item {
public:
  // Stands in for the scene graph's paint pass: the root from the last pass goes back in as the
  // old node, and whatever comes out is kept for the next one, null included. A test can therefore
  // compare two results to see whether the root was reused.
  QSGNode* paint() {
    node_ = updatePaintNode(node_, nullptr);
    return node_;
  }
  // The root that paint() got belongs to this object, so it is deleted here, before the base item
  // is taken apart; deleting it takes the child tiles along.
  ~painted_item() override { delete node_; }
  // The tiles given their image for upload since the last call.
  int take_given_tiles() {
    // Counting also resets: each tile's pending image is replaced by an empty one, so a second
    // call without a paint() in between gives 0. With no root the loop does not run and the result
    // is 0. The cast is unchecked, so the root may have only QQuorSGVideoNode_RGB children.
    int given = 0;
    for (QSGNode* child = node_ ? node_->firstChild() : nullptr; child; child = child->nextSibling()) {
      auto& material = static_cast<QQuorSGVideoNode_RGB*>(child)->video_material();
      if (material.has_pending_image()) ++given;
      material.set_pending_image({}, {});
    }
    return given;
  }

private:
  QSGNode* node_ = nullptr;
};

// -1 tells a missing root from a root without tiles, which gives 0.
int child_count(const QSGNode* node) { return node ? node->childCount() : -1; }

// Items made by QML in a window of their own, as pages make them.
class SingleViewItem : public testing::Test {
protected:
  void TearDown() override {
    // The items go while the window and the engine still exist; the turn of the loop then lets
    // events they left queued run before the next test.
    items_.clear();
    QCoreApplication::processEvents();
  }

  // The properties go into the QML text as they stand, separated by semicolons. The pointer
  // returned is owned by items_ and dangles after items_.clear(). A page that does not load
  // records a failure and gives null, so callers check before use.
  Item* make(const QString& properties) {
    QQmlComponent component(&engine_);
    component.setData(("import QuorLumvar 1.0\nQuorVideoOutput { " + properties + " }").toUtf8(),
                      QUrl::fromLocalFile("/video.qml"));
    auto* item = qobject_cast<Item*>(component.create());
    EXPECT_NE(item, nullptr) << component.errorString().toStdString();
    if (!item) return nullptr;
    items_.emplace_back(item);
    // This sets the visual parent alone; the item is still deleted by the unique_ptr in items_,
    // not by the window.
    item->setParentItem(window_.contentItem());
    return item;
  }
  void show() {
    window_.show();
    // A failed ASSERT returns from this helper alone, and the caller carries on with the failure
    // recorded.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_, k_bound_ms));
  }
  // Turns the loop until the item holds an image of size (or none for an
  // invalid size).
  static bool image_reaches(Item* item, QSize size) {
    // An item takes up its image while events are processed, so a size cannot be checked straight
    // after setPath(). An item without an image reports QSize(-1, -1), which is how a test waits
    // for the image to go.
    return process_until([&] { return item->contentSize() == size; });
  }

  // Declared first because a QQuickWindow needs the application to exist. Destruction runs the
  // other way round: items, window, engine.
  QGuiApplication& app_ = app();
  QQmlEngine engine_;
  QQuickWindow window_;
  std::vector<std::unique_ptr<Item>> items_;
};

TEST_F(SingleViewItem, TheStartUpRegistersTheItemAlone) {
  // Pages name the enumerations through the type.
  Item* item = make("width: 10; height: 10; fillMode: QuorVideoOutput.FillModeStretch");
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->fillMode(), Item::FillModeStretch);
  // Checks which class stands behind the QML name; the namespace is part of the class name, so a
  // class of the same short name elsewhere would not match.
  EXPECT_STREQ(item->metaObject()->className(), "lumvar_qml::single_view::QQuorDeclarativeVideoOutput");
  // The meta-object answers -1 for a property or signal it does not have, so these two lines check
  // absence.
  EXPECT_EQ(item->metaObject()->indexOfProperty("zoomSize"), -1);
  EXPECT_EQ(item->metaObject()->indexOfSignal("videoMouseEvent(MouseEventType)"), -1);
  EXPECT_EQ(lumvar_qml::counters::qml_video.load(), 1);
  // The counter follows living items: 1 after make(), back to 0 as soon as the item is deleted,
  // with no turn of the loop needed.
  items_.clear();
  EXPECT_EQ(lumvar_qml::counters::qml_video.load(), 0);
}

// A held completion waits for the swap of its own window's frame: a late
// report of the frame before, or the count of a window the item has left,
// does not let it go.
TEST_F(SingleViewItem, AHeldCompletionGoesAtTheSwapOfItsOwnWindowsFrame) {
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved to another window" : "swap reported late");
    test_frame frame(moved ? "moved" : "late swap", 20, 20);
    // Declared after the frame, so the item is destroyed first and lets go of the image while the
    // frame still exists.
    painted_item item;
    item.setParentItem(window_.contentItem());
    item.setPath(moved ? "moved" : "late swap");
    ASSERT_TRUE(image_reaches(&item, {20, 20}));
    // The shared check learns two things from the lambdas: whether the item holds exactly the
    // given completion, compared by address, and how to run a paint pass.
    video_output_testing::expect_completion_goes_at_its_own_swap(
        moved, item, window_, frame, [&](void* completion) { return item.held_completion.raw() == completion; },
        [&] { item.paint(); });
  }
}

TEST_F(SingleViewItem, GeometryFitsTheFocusRectangleByFillMode) {
  struct Case {
    const char* name;
    QSize frame;
    QSize item;
    Item::FillMode mode;
    QRect focus;  // none: the whole frame
    // The width is the thickness of the horizontal bar and comes off the client height; the height
    // is that of the vertical bar and comes off the client width. With {20, 5} on a 100 x 100 item
    // and both bars, the client is 100 - 5 = 95 wide and 100 - 20 = 80 high.
    QSize scroll_sizes;
    QRect viewport;
    bool scroll_h;
    bool scroll_v;
    QSize client;
    // The scroll counts in both directions once either bar shows: "wider only" has no vertical
    // bar, yet 10 + 4 gives 14. In rows without a bar it is left out, so "just fits" maps to (10,
    // 10).
    QPoint mapped;  // of the viewport's corner moved by (10, 10), scrolled by (3, 4)
  };
  // Worked rows. Fit: 1920 x 1080 in 960 x 1080 is halved to 960 x 540, with (1080 - 540) / 2 =
  // 270 above, and 10 maps back to 20. Fit vertical: the image is wider than the item, so a bar of
  // 10 shows and the image is scaled to the 100 left of 110, not to 110. Stretch: 1000 / 200 = 5
  // and 500 / 200 = 2.5, so (10, 10) maps to (50, 25). Focus: half size, so 10 becomes 20, plus
  // the rectangle's corner at 100.
  const Case cases[] = {
      {"fit", {1920, 1080}, {960, 1080}, Item::FillModeFit, {}, {10, 10}, {0, 270, 960, 540}, false, false,
       {960, 1080}, {20, 20}},
      {"one on one, 20 wider and taller: both bars", {120, 120}, {100, 100}, Item::FillModeOneOnOne, {}, {10, 10},
       {0, 0, 120, 120}, true, true, {90, 90}, {13, 14}},
      {"one on one, just fits: no bar", {100, 100}, {100, 100}, Item::FillModeOneOnOne, {}, {10, 10},
       {0, 0, 100, 100}, false, false, {100, 100}, {10, 10}},
      {"one on one, wider only", {120, 90}, {100, 100}, Item::FillModeOneOnOne, {}, {10, 10}, {0, 0, 120, 90}, true,
       false, {100, 90}, {13, 14}},
      {"one on one, bars of other sizes", {120, 120}, {100, 100}, Item::FillModeOneOnOne, {}, {20, 5},
       {0, 0, 120, 120}, true, true, {95, 80}, {13, 14}},
      {"one on two: twice the size, centred", {50, 40}, {200, 200}, Item::FillModeOneOnTwo, {}, {10, 10},
       {50, 60, 100, 80}, false, false, {200, 200}, {5, 5}},
      {"fit vertical, rescaled to the bar", {400, 100}, {100, 110}, Item::FillModeFitVertical, {}, {10, 10},
       {0, 0, 400, 100}, true, false, {100, 100}, {13, 14}},
      {"fit horizontal, rescaled to the bar", {100, 400}, {110, 100}, Item::FillModeFitHorizontal, {}, {10, 10},
       {0, 0, 100, 400}, false, true, {100, 100}, {13, 14}},
      {"stretch", {1000, 500}, {200, 200}, Item::FillModeStretch, {}, {10, 10}, {0, 0, 200, 200}, false, false,
       {200, 200}, {50, 25}},
      {"none, centred", {100, 50}, {200, 200}, Item::FillModeNone, {}, {10, 10}, {50, 75, 100, 50}, false, false,
       {200, 200}, {10, 10}},
      {"focus rectangle", {1920, 1080}, {250, 150}, Item::FillModeFit, {100, 100, 500, 300}, {10, 10},
       {0, 0, 250, 150}, false, false, {250, 150}, {120, 120}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_frame frame("geometry", c.frame.width(), c.frame.height());
    ASSERT_TRUE(frame);
    Item* item = make(QString("width: %1; height: %2").arg(c.item.width()).arg(c.item.height()));
    ASSERT_NE(item, nullptr);
    // The bar sizes and the fill mode are in place before the path, so the first fit of the
    // arriving image already uses them.
    item->setScrollSizes(c.scroll_sizes);
    item->setFillMode(c.mode);
    item->setPath("geometry");
    ASSERT_TRUE(image_reaches(item, c.frame));
    item->setContentScroll({3, 4});
    EXPECT_EQ(item->focusRect(), QRect(QPoint(0, 0), c.frame));
    // A default QRect is null and marks a row that keeps the whole frame, which the line before
    // has just checked.
    if (!c.focus.isNull()) item->setFocusRect(c.focus);
    EXPECT_EQ(item->viewPortRect(), c.viewport);
    EXPECT_EQ(item->scrollHorizontal(), c.scroll_h);
    EXPECT_EQ(item->scrollVertical(), c.scroll_v);
    EXPECT_EQ(item->clientSize(), c.client);
    // The implicit width follows the fitted viewport, not the frame: 960 in the first row, where
    // the frame is 1920 wide.
    EXPECT_EQ(item->implicitWidth(), c.viewport.width());
    EXPECT_EQ(item->mapPointToSource(item->viewPortRect().topLeft() + QPoint(10, 10)), c.mapped);
    EXPECT_EQ(item->scr_size(true), c.scroll_sizes.width());
    EXPECT_EQ(item->scr_size(false), c.scroll_sizes.height());
    // The item goes before this round's frame does, and the next round registers a new frame under
    // the same name.
    items_.clear();
  }
}

// An item in a shown window on an 800 x 800 frame of an owner that records
// its calls.
class OwnedSingleViewItem : public SingleViewItem {
protected:
  // Builds in the order of dependence: the owner, the frame that points to it, then the item that
  // names the frame. The item enters the window before show(), which decides the first notices an
  // owner hears. The checks here do not stop the function, so null means only that the item was
  // not made.
  Item* attach(int32_t version, const QString& name = "owned") {
    owners_.push_back(std::make_unique<recording_owner>(version));
    frames_.push_back(std::make_unique<test_frame>(name.toStdString(), 800, 800, owners_.back().get()));
    EXPECT_TRUE(*frames_.back());
    Item* item = make("width: 400; height: 400; path: '" + name + "'");
    if (!item) return nullptr;
    show();
    window_.requestActivate();
    // Active focus needs a focused window; without this wait the focus notices the tests expect
    // could come late or not at all.
    EXPECT_TRUE(process_until([&] { return QGuiApplication::focusWindow() == &window_; }));
    EXPECT_TRUE(image_reaches(item, {800, 800}));
    return item;
  }
  // The owner of the latest attach(); at least one must have been made.
  recording_owner& owner() { return *owners_.back(); }
  void TearDown() override {
    // Items let go of the frames first, and the frames go before the owners, which they refer to
    // by raw pointer. The members are declared in the order that gives the same result on
    // destruction.
    items_.clear();
    frames_.clear();
    SingleViewItem::TearDown();
  }

  std::vector<std::unique_ptr<recording_owner>> owners_;
  std::vector<std::unique_ptr<test_frame>> frames_;
};

TEST_F(OwnedSingleViewItem, EachItemTellsTheOwnerItselfFromVersionTwoOn) {
  struct Step {
    const char* name;
    std::function<void(Item*)> run;
    std::vector<std::string> calls;  // what an owner of version 2 or more hears
  };
  // The steps share one item and build on each other. The item keeps the active focus while its
  // path is empty, which is why going back to the frame reports the focus again without a new
  // request.
  const std::vector<Step> steps = {
      {"the notice once the window shows", [](Item* i) { i->visibleCh(); }, {"shown on"}},
      {"the item hides", [](Item* i) { i->setVisible(false); i->visibleCh(); }, {"shown off"}},
      {"the item shows again", [](Item* i) { i->setVisible(true); i->visibleCh(true); }, {"shown on"}},
      {"a notice of false", [](Item* i) { i->visibleCh(false); }, {"shown off"}},
      {"the item takes the focus", [](Item* i) { i->forceActiveFocus(); }, {"focus on"}},
      {"both focus slots", [](Item* i) { i->focusCh_(false); i->focusCh(true); }, {"focus off", "focus on"}},
      {"the path goes", [](Item* i) { i->setPath(""); }, {"focus off", "shown off"}},
      {"a path without a frame", [](Item* i) { i->setPath("no frame"); }, {}},
      {"back to the frame", [](Item* i) { i->setPath("owned"); }, {"shown on", "focus on"}},
  };
  for (int32_t version : {1, 2, 8}) {
    SCOPED_TRACE(version);
    vexa_testing::log_catcher log({"video: have focus"});
    Item* item = attach(version);
    ASSERT_NE(item, nullptr);
    // The allocation lets go of the buttons; entering the window, before it
    // was shown, gave the first notices.
    std::vector<std::string> attached{"mouse 1200 0,0 0"};
    // An owner of version 1 hears the mouse call but none of the shown and focus notices.
    if (version >= 2) attached.insert(attached.end(), {"shown off", "focus off"});
    EXPECT_EQ(owner().take(), attached);
    for (const Step& step : steps) {
      SCOPED_TRACE(step.name);
      step.run(item);
      // take() also empties the record, so each step is compared with its own calls alone.
      EXPECT_EQ(owner().take(), version >= 2 ? step.calls : std::vector<std::string>{});
    }
    EXPECT_EQ(log.snapshot().empty(), version < 2);
    // Item and frame go before the next round, which registers "owned" again. The window is hidden
    // as well, so that the next item once more enters a window not yet shown and "shown off" comes
    // first.
    items_.clear();
    frames_.clear();
    window_.hide();
  }
}

TEST_F(OwnedSingleViewItem, InputReachesTheOwnerThroughTheSharedForwardingAndMapsWhereverItLies) {
  Item* item = attach(8);
  ASSERT_NE(item, nullptr);
  item->setFillMode(Item::FillModeOneOnOne);
  // Drops the calls made by attaching, so that the first row sees only its own.
  owner().take();
  struct Call {
    const char* name;
    std::function<void(Item*)> run;
    std::vector<std::string> calls;
  };
  // The rows run in order on one item. The scroll of (5, 6) set in the first row makes point (1,
  // 2) arrive as (6, 8), and still holds in the second, where (900, -20) arrives as (905, -14)
  // without being clamped. The qt_mouseEvent row passes (1, 2) on unmapped. It also takes the
  // focus, so later rows hear no further "focus on". In the last row the shift modifier becomes a
  // press of key 65506 before the key and a release after it.
  const std::vector<Call> calls = {
      {"viewport point, scrolled", [](Item* i) { i->setContentScroll({5, 6}); i->vpr_mouseEvent(Item::PositionChanged, 1, 2, 0); },
       {"mouse 5 6,8 0"}},
      {"outside the item and the frame", [](Item* i) { i->vpr_mouseEvent(Item::Released, 900, -20, 1); },
       {"mouse 3 905,-14 1"}},
      {"a press takes the focus first", [](Item* i) { i->qt_mouseEvent(Item::Pressed, 1, 2, 1); },
       {"focus on", "mouse 2 1,2 1"}},
      {"no mouse command", [](Item* i) { i->qt_mouseEvent(Item::IoctlReleaseMouseButtonEQZero, 1, 2, 0); }, {}},
      {"key command", [](Item* i) { i->keyEventIoctl(Item::IoctlKeySeqWinR); }, {"command 1302"}},
      {"qt key", [](Item* i) { i->qt_keyEvent(Item::KeyUp, 65, 0, "a"); }, {"qt_key 7 65 0 97 -1 -1"}},
      {"key press delivered", [](Item* i) {
         // Of the values given here, the owner's line shows the key 66, the shift modifier as
         // 33554432, the text as 66 and the native scan code 56; the native virtual key 98 does
         // not appear in it.
         QKeyEvent press(QEvent::KeyPress, Qt::Key_B, Qt::ShiftModifier, 56, 98, 1, "B");
         QCoreApplication::sendEvent(i, &press);
       },
       {"qt_key 6 66 33554432 66 56 1"}},
      {"key sequence", [](Item* i) { i->keyEventSeq(QVariantList{QVariantMap{{"key", 65}, {"down", 1}}}); },
       {"command 1307", "key 65 1"}},
      {"pointer", [](Item* i) { i->mouseEvent(3, 4, 5); }, {"pointer 3,4 5"}},
      {"text", [](Item* i) { i->textEvent("ab"); }, {"key 97 3", "key 98 3"}},
      {"key", [](Item* i) { i->keyEvent(0x41u, false); }, {"key 65 0"}},
      {"key with modifiers", [](Item* i) { i->keyEvent(QString("a"), Qt::ShiftModifier); },
       {"key 65506 1", "key 97 1", "key 97 0", "key 65506 0"}},
  };
  for (const Call& call : calls) {
    SCOPED_TRACE(call.name);
    call.run(item);
    EXPECT_EQ(owner().take(), call.calls);
  }
}

TEST_F(OwnedSingleViewItem, APressOnTheItemTakesTheFocusAndGoesOnToTheItemBelow) {
  QQmlComponent below(&engine_);
  below.setData("import QtQuick 2.12\nMouseArea { width: 400; height: 400; property int presses: 0; "
                "onPressed: presses++ }",
                QUrl::fromLocalFile("/below.qml"));
  std::unique_ptr<QQuickItem> area(qobject_cast<QQuickItem*>(below.create()));
  ASSERT_NE(area, nullptr) << below.errorString().toStdString();
  // Added before the item, so it lies beneath it: siblings of equal z stack in the order they are
  // added. Both cover the point (50, 50).
  area->setParentItem(window_.contentItem());
  Item* item = attach(8);
  ASSERT_NE(item, nullptr);
  // Attaching must not have given the focus already, or the press would prove nothing.
  ASSERT_FALSE(item->hasActiveFocus());
  vexa_testing::log_catcher log({"video: forcing"});
  // Sent as the window system would: the test library's own helpers want
  // a widget application.
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(50, 50), window_.mapToGlobal(QPoint(50, 50)), Qt::LeftButton,
                    Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&window_, &press);
  EXPECT_TRUE(item->hasActiveFocus());
  EXPECT_EQ(log.snapshot(), std::vector<std::string>{"video: forcing active focus"});
  EXPECT_EQ(area->property("presses").toInt(), 1);
  // Ends the press, so that the mouse area is not left holding the pointer.
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(50, 50), window_.mapToGlobal(QPoint(50, 50)),
                      Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(&window_, &release);
  items_.clear();
}

// The edge cases of the item, each on fresh items and frames.
TEST_F(OwnedSingleViewItem, EdgeCases) {
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Case> cases = {
      {"a page using QuorInput does not load",
       [this] {
         // With this start-up the module has no such type, so creation gives null and the
         // component carries the error text.
         QQmlComponent component(&engine_);
         component.setData("import QuorLumvar 1.0\nQuorInput {}", QUrl::fromLocalFile("/input.qml"));
         std::unique_ptr<QObject> made(component.create());
         EXPECT_EQ(made, nullptr);
         EXPECT_TRUE(component.isError());
         EXPECT_NE(component.errorString().indexOf("QuorInput is not a type"), -1)
             << component.errorString().toStdString();
       }},
      {"owner frames are tiled at the older texture limit with the context fix on",
       [this] {
         // exchange() sets the small limits and hands back the old ones in one step. They are
         // needed only while the frame is made, since its tile size is settled then. Of 32 and 64
         // the frame takes 64, so 100 x 70 needs 2 columns and 2 rows.
         const int32_t saved = g_image_ref_max_texture.exchange(32), saved_dep = g_image_ref_max_texture_dep.exchange(64);
         const vexa_testing::flag_switch fix(k_context_fix, true);
         recording_owner owner(8);
         test_frame frame("tiled", 100, 70, &owner);
         // Restored before the first ASSERT, which would leave the lambda early and hand the small
         // limits on to the cases after it.
         g_image_ref_max_texture = saved;
         g_image_ref_max_texture_dep = saved_dep;
         painted_item item;
         item.setPath("tiled");
         ASSERT_TRUE(image_reaches(&item, {100, 70}));
         EXPECT_EQ(item.image->tile_size(), 64u);
         EXPECT_EQ(child_count(item.paint()), 4) << "2 x 2 tiles of 64";
         EXPECT_EQ(item.take_given_tiles(), 4);
       }},
      {"an item sized by its implicit size fits once",
       [this] {
         test_frame frame("implicit", 40, 30);
         painted_item item;
         item.setPath("implicit");
         ASSERT_TRUE(image_reaches(&item, {40, 30}));
         EXPECT_EQ(item.viewPortRect(), QRect(0, 0, 1, 1)) << "fitted into the size it had";
         // With no width set, the width is the implicit one, which came from the 1 x 1 viewport,
         // so it does not grow to 40 by itself. An explicit 80 x 60 has the image's proportions
         // and is filled without a margin.
         EXPECT_EQ(item.width(), 1.0);
         item.setSize({80, 60});
         EXPECT_EQ(item.viewPortRect(), QRect(0, 0, 80, 60));
       }},
      {"two items on one frame: the one that leaves tells the owner, the other speaks again only on its own notices",
       [this] {
         Item* first = attach(8, "shared");
         ASSERT_NE(first, nullptr);
         Item* second = make("width: 400; height: 400; path: 'shared'");
         ASSERT_NE(second, nullptr);
         ASSERT_TRUE(image_reaches(second, {800, 800}));
         EXPECT_EQ(second->image.raw(), first->image.raw()) << "both show the frame";
         owner().take();
         first->setPath("elsewhere");
         // The owner is told although the second item still shows the frame: notices belong to an
         // item, not to the frame.
         EXPECT_EQ(owner().take(), (std::vector<std::string>{"focus off", "shown off"}));
         second->visibleCh();
         EXPECT_EQ(owner().take(), std::vector<std::string>{"shown on"});
       }},
      {"clearing the path or a name without a frame keeps the picture; unregistering clears it",
       [this] {
         test_frame frame("kept", 40, 30);
         painted_item item;
         item.setPath("kept");
         ASSERT_TRUE(image_reaches(&item, {40, 30}));
         QSGNode* shown = item.paint();
         ASSERT_NE(shown, nullptr);
         EXPECT_EQ(item.take_given_tiles(), 1);
         item.setPath("");
         EXPECT_EQ(item.paint(), shown);
         item.setPath("nothing yet");
         // Gives a late lookup of the unknown name the chance to run before checking that the
         // picture stayed.
         QCoreApplication::processEvents();
         EXPECT_EQ(item.paint(), shown);
         item.setPath("kept");
         // Waits for the image itself, because the picture kept from before does not show that an
         // image is held again.
         ASSERT_TRUE(process_until([&] { return static_cast<bool>(item.image); }));
         EXPECT_EQ(item.take_given_tiles(), 0);
         EXPECT_NE(item.paint(), nullptr);
         EXPECT_EQ(item.take_given_tiles(), 1) << "the image that came back is uploaded whole";
         frame.unregister();
         ASSERT_TRUE(image_reaches(&item, {-1, -1}));
         EXPECT_EQ(item.paint(), nullptr);
       }},
      {"a focus rectangle beyond the image is ignored without a signal",
       [this] {
         test_frame frame("focus", 100, 50);
         Item* item = make("width: 100; height: 50; path: 'focus'");
         ASSERT_TRUE(image_reaches(item, {100, 50}));
         QSignalSpy changed(item, &Item::focusRectChanged);
         // In turn: one pixel too wide, a negative corner, an end at (105, 55) beyond (100, 50),
         // and an empty rectangle.
         for (const QRect& beyond : {QRect(0, 0, 101, 50), QRect(-1, 0, 10, 10), QRect(95, 45, 10, 10), QRect(5, 5, 0, 0)})
           item->setFocusRect(beyond);
         EXPECT_EQ(changed.count(), 0);
         EXPECT_EQ(item->focusRect(), QRect(0, 0, 100, 50));
         item->setFocusRect(QRect(0, 0, 100, 50));
         EXPECT_EQ(changed.count(), 1) << "the same rectangle is taken again";
       }},
      {"setPathFocus on a new path checks the old image; the new image brings its whole rectangle",
       [this] {
         test_frame small("small", 50, 50);
         test_frame large("large", 400, 200);
         Item* item = make("width: 100; height: 100; path: 'small'");
         ASSERT_TRUE(image_reaches(item, {50, 50}));
         // The rectangle ends at (300, 200), inside the large image but outside the small one,
         // which is still the current image at the time of the call.
         item->setPathFocus("large", QRect(100, 0, 200, 200));
         EXPECT_EQ(item->focusRect(), QRect(0, 0, 50, 50)) << "beyond the small image";
         ASSERT_TRUE(image_reaches(item, {400, 200}));
         EXPECT_EQ(item->focusRect(), QRect(0, 0, 400, 200));
         // Now the large image is the current one, so the same call is accepted.
         item->setPathFocus("large", QRect(100, 0, 200, 200));
         EXPECT_EQ(item->focusRect(), QRect(100, 0, 200, 200));
         QCoreApplication::processEvents();
         EXPECT_EQ(item->focusRect(), QRect(100, 0, 200, 200)) << "the path was set already: it stays";
       }},
      {"a second present before the paint pass replaces the held completion and adds its strips",
       [this] {
         // A limit of 64 cuts the 200 x 100 frame into several tiles. Each 10 x 10 fill lies
         // within one of them: the first at the origin, the second at 70 to 80, between 64 and 128
         // in both directions.
         const int32_t saved = g_image_ref_max_texture_dep.exchange(64);
         recording_owner owner(8);
         test_frame frame("presents", 200, 100, &owner);
         g_image_ref_max_texture_dep = saved;
         painted_item item;
         item.setPath("presents");
         ASSERT_TRUE(image_reaches(&item, {200, 100}));
         item.paint();
         item.take_given_tiles();
         recording_completion older, newer;
         frame->fill({0, 0, 10, 10}, 0xff0000ff);
         frame->present_with(&older);
         frame->fill({70, 70, 10, 10}, 0xff0000ff);
         frame->present_with(&newer);
         // The replaced completion loses its last reference without having been told of a present.
         ASSERT_TRUE(process_until([&] { return older.count == 0; }));
         EXPECT_EQ(older.presents, 0);
         EXPECT_EQ(item.held_completion.raw(), &newer);
         EXPECT_EQ(item.pending_mask, (1u << 0) | (1u << 2)) << "strips 0 and 1 of two rows";
         item.paint();
         EXPECT_EQ(item.take_given_tiles(), 2) << "tile 0 of strip 0 and tile 3 of strip 1";
         EXPECT_EQ(newer.presents, 1);
         item.paint();
         EXPECT_EQ(newer.presents, 1) << "told once";
         EXPECT_GT(newer.count, 0) << "held until the window swaps";
         // No window swaps a frame here, so the item itself must let go. It has to happen before
         // the end of the block, where the completion is destroyed ahead of the item.
         item.deleteFrame();
         EXPECT_EQ(newer.count, 0);
       }},
      {"presents while hidden are painted once shown",
       [this] {
         test_frame frame("hidden", 20, 20);
         painted_item item;
         item.setPath("hidden");
         ASSERT_TRUE(image_reaches(&item, {20, 20}));
         item.paint();
         item.take_given_tiles();
         item.setVisible(false);
         frame->fill({0, 0, 5, 5}, 0xff00ff00);
         frame->present();
         // The present marks its strips on a hidden item too; they wait in pending_mask until a
         // paint pass takes them.
         ASSERT_TRUE(process_until([&] { return item.pending_mask != 0; }));
         item.setVisible(true);
         item.paint();
         EXPECT_EQ(item.take_given_tiles(), 1);
       }},
      {"an item that goes releases its held completion",
       [this] {
         test_frame frame("gone", 20, 20);
         // Declared outside the inner block so that it outlives the item and its count can still
         // be read.
         recording_completion completion;
         {
           painted_item item;
           item.setPath("gone");
           ASSERT_TRUE(image_reaches(&item, {20, 20}));
           frame->present_with(&completion);
           ASSERT_TRUE(process_until([&] { return item.held_completion.raw() == &completion; }));
         }
         EXPECT_EQ(completion.count, 0);
         EXPECT_EQ(lumvar_qml::counters::qml_video.load(), static_cast<int32_t>(items_.size()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed ASSERT inside a case leaves its lambda alone, so the clearing below and the
    // remaining cases still run.
    c.run();
    // Items, frames, owners: nothing is destroyed while something still refers to it, and the next
    // case starts with empty lists.
    items_.clear();
    frames_.clear();
    owners_.clear();
    QCoreApplication::processEvents();
  }
}

}  // namespace
