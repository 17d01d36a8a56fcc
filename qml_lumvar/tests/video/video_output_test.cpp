/*
 * Drives the QML video item through real QML components, windows and a Qt event loop, and checks
 * geometry, point mapping, path and focus handling, cursors and the lifetime of presented
 * completions. A test registers a frame under a name, gives an item that name as its path, and
 * then reads the item or the calls that a recording owner noted. Changes that travel through the
 * event loop are awaited with process_until, while direct ones are checked at once. Frames, owners
 * and completions are raw-pointer partners, so the order in which items, frames and owners are
 * created and dropped matters throughout.
 */
#include "qml_lumvar/video/video_output.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QKeyEvent>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qml_lumvar/video/frame_registry.h"
#include "qml_lumvar/video/image_ref.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "video_output_testing.h"

namespace {

using video_output_testing::process_until;
using video_output_testing::recording_completion;
using video_output_testing::recording_owner;
using video_output_testing::test_frame;

// While this flag is on, geometry is recomputed only when a timer runs. Tests that read sizes
// straight after a setter therefore switch it off.
constexpr const char* k_compress = "2020-03-15 QUORLUMVAR-5504 compress geometry updates";
// On, points map to the frame with rounding and the one-to-one modes count screen pixels. Off,
// points are truncated and the screen ratio is ignored.
constexpr const char* k_one_to_one =
    "2021-10-20 QUORLUMVAR-5885 do not scale remote desktop viewer when one to one fill mode is used";
// Off, a scrollbar takes a band of 10 pixels from the client size, which can change the zoom or
// call for the second scrollbar. On, the client size stays that of the item.
constexpr const char* k_qqc2 = "2021-12-28 QUORLUMVAR-5928 update viewer to qqc2";
constexpr const char* k_app_focus = "2020-05-05 QUORLUMVAR-5513 focus switch on application switch";
using video_output_testing::k_bound_ms;

using Item = QQuorDeclarativeVideoOutput;

// The application is made once, on first use, and is not deleted. QGuiApplication keeps references
// to argc and argv, so both are static too, and image_ref_startup runs once the application
// exists.
QGuiApplication& app() {
  static int argc = 1;
  static char name[] = "video_output_test";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* instance = [] {
    auto* made = new QGuiApplication(argc, argv);
    image_ref_startup();
    return made;
  }();
  return *instance;
}

// For checks where both calls must arrive but their order is not part of the expectation.
std::vector<std::string> sorted(std::vector<std::string> calls) {
  std::sort(calls.begin(), calls.end());
  return calls;
}

// Items made by QML inside a window of their own, as pages make them.
class VideoItem : public testing::Test {
protected:
  void SetUp() override {
    window_.resize(960, 1080);
  }
  // Items go first, and the loop then turns while the engine and window still exist, so that
  // events left over from one test do not run in the next.
  void TearDown() override {
    items_.clear();
    QCoreApplication::processEvents();
  }

  // The properties are pasted into the QML text and so are set during create, before the item has
  // a window. items_ owns the result and the returned pointer only borrows it. Null comes back,
  // with a failure recorded, when the QML does not yield an Item, so callers check it.
  Item* make(const QString& properties = {}, QQmlContext* context = nullptr) {
    QQmlComponent component(&engine_);
    component.setData(("import QuorLumvar 1.0\nQuorVideoOutput { " + properties + " }").toUtf8(),
                      QUrl::fromLocalFile("/video.qml"));
    auto* item = qobject_cast<Item*>(component.create(context));
    EXPECT_NE(item, nullptr) << component.errorString().toStdString();
    if (!item) return nullptr;
    items_.emplace_back(item);
    // This sets the visual parent only; the QObject has no owner besides items_.
    item->setParentItem(window_.contentItem());
    return item;
  }

  void show() {
    window_.show();
    // ASSERT_TRUE needs a function that returns void. A failure here leaves show() and not the
    // test that called it.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_, k_bound_ms));
  }

  // Declared first so that the application exists before the engine and the window are
  // constructed.
  QGuiApplication& app_ = app();
  QQmlEngine engine_;
  QQuickWindow window_;
  // Declared last, so whatever is left in it is destroyed before the window and the engine.
  std::vector<std::unique_ptr<Item>> items_;
};

TEST_F(VideoItem, GeometryFollowsFillModeFocusAndFlags) {
  vexa_testing::flag_switch compress(k_compress, false);
  struct Case {
    const char* name;
    QSize frame;
    QSize item;
    Item::FillMode mode;
    // A null rectangle selects the whole frame. One that lies outside the frame leaves a zoom of 1
    // and a viewport of 1 x 1.
    QRect focus;
    bool qqc2;
    // Item pixels per frame pixel. Stretch reports the horizontal ratio, 200 / 1000 = 0.2,
    // although its vertical ratio is 0.4.
    double zoom_size;
    // Centred where it is smaller than the item: 1920 x 1080 fitted into 960 x 1080 becomes 960 x
    // 540, with (1080 - 540) / 2 = 270 above it.
    QRect viewport;
    bool scroll_h;
    bool scroll_v;
    // What remains of the item after the scrollbar bands are taken off.
    QSize client;
  };
  // The band cases build on each other. At one to one, 1920 exceeds 960, so a horizontal bar takes
  // 10 pixels and leaves 1070 of height; the frame's 1080 no longer fits, and a vertical bar
  // leaves 950 of width. Fit vertical starts at zoom 1, needs a horizontal bar because 1920
  // exceeds 500, and is scaled again to 1070 / 1080, which makes it 1902 wide.
  const Case cases[] = {
      {"fit, qqc2 on", {1920, 1080}, {960, 1080}, Item::FillModeFit, {}, true, 0.5, {0, 270, 960, 540}, false,
       false, {960, 1080}},
      {"fit, qqc2 off", {1920, 1080}, {960, 1080}, Item::FillModeFit, {}, false, 0.5, {0, 270, 960, 540}, false,
       false, {960, 1080}},
      {"one on one, qqc2 on", {1920, 1080}, {960, 1080}, Item::FillModeOneOnOne, {}, true, 1.0,
       {0, 0, 1920, 1080}, true, false, {960, 1080}},
      {"one on one, bands overflow the height", {1920, 1080}, {960, 1080}, Item::FillModeOneOnOne, {}, false, 1.0,
       {0, 0, 1920, 1080}, true, true, {950, 1070}},
      {"fit vertical, rescaled to the band", {1920, 1080}, {500, 1080}, Item::FillModeFitVertical, {}, false,
       1070.0 / 1080, {0, 0, 1902, 1070}, true, false, {500, 1070}},
      {"fit horizontal, rescaled to the band", {1000, 2000}, {500, 500}, Item::FillModeFitHorizontal, {}, false,
       490.0 / 1000, {0, 0, 490, 980}, false, true, {490, 500}},
      {"stretch", {1000, 500}, {200, 200}, Item::FillModeStretch, {}, false, 0.2, {0, 0, 200, 200}, false, false,
       {200, 200}},
      {"none, centred", {100, 50}, {200, 200}, Item::FillModeNone, {}, false, 1.0, {50, 75, 100, 50}, false, false,
       {200, 200}},
      {"one on two, centred", {100, 50}, {400, 400}, Item::FillModeOneOnTwo, {}, false, 2.0, {100, 150, 200, 100},
       false, false, {400, 400}},
      {"focus rectangle", {1920, 1080}, {250, 150}, Item::FillModeFit, {100, 100, 500, 300}, false, 0.5,
       {0, 0, 250, 150}, false, false, {250, 150}},
      {"focus rectangle outside the frame", {1920, 1080}, {250, 150}, Item::FillModeFit, {3000, 3000, 10, 10},
       false, 1.0, {0, 0, 1, 1}, false, false, {250, 150}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::flag_switch qqc2(k_qqc2, c.qqc2);
    vexa_testing::flag_switch one_to_one(k_one_to_one, false);
    test_frame frame("geometry", c.frame.width(), c.frame.height());
    ASSERT_TRUE(frame);
    Item* item = make(QString("width: %1; height: %2").arg(c.item.width()).arg(c.item.height()));
    ASSERT_NE(item, nullptr);
    item->setFillMode(c.mode);
    // Path and focus go in together after the fill mode. With compression off the geometry is
    // already final when this returns.
    item->setPathFocus("geometry", c.focus);
    EXPECT_EQ(item->contentSize(), c.frame);
    EXPECT_NEAR(item->zoomSize(), c.zoom_size, 1e-9);
    EXPECT_EQ(item->viewPortRect(), c.viewport);
    EXPECT_EQ(item->scrollHorizontal(), c.scroll_h);
    EXPECT_EQ(item->scrollVertical(), c.scroll_v);
    EXPECT_EQ(item->clientSize(), c.client);
    // The implicit width follows the viewport and not the item: 1902 for an item 500 wide in the
    // fit vertical case.
    EXPECT_EQ(item->implicitWidth(), c.viewport.width());
    // The item must go before the frame, which ends with this round; the next round registers the
    // same name again.
    items_.clear();
  }
}

TEST_F(VideoItem, WithoutAFrameTheItemShowsNothingUntilOneIsRegistered) {
  vexa_testing::flag_switch compress(k_compress, false);
  Item* item = make("width: 400; height: 400; path: 'later'");
  ASSERT_NE(item, nullptr);
  // Without a frame the content size is the invalid QSize and the viewport a 1 x 1 placeholder,
  // not an empty rectangle.
  EXPECT_EQ(item->contentSize(), QSize(-1, -1));
  EXPECT_EQ(item->viewPortRect(), QRect(0, 0, 1, 1));
  {
    test_frame frame("later", 800, 400);
    // The path was set before the frame existed, so the item learns of the registration through
    // the event loop.
    ASSERT_TRUE(process_until([&] { return item->contentSize() == QSize(800, 400); }));
    // 800 x 400 fits 400 x 400 at one half, giving 400 x 200 with 100 above it.
    EXPECT_EQ(item->viewPortRect(), QRect(0, 100, 400, 200));
    frame.unregister();
    ASSERT_TRUE(process_until([&] { return item->contentSize() == QSize(-1, -1); }));
    EXPECT_EQ(item->viewPortRect(), QRect(0, 0, 1, 1));
  }
  // The path is not set again: the item keeps waiting for its name after a frame has gone.
  test_frame again("later", 400, 400);
  ASSERT_TRUE(process_until([&] { return item->contentSize() == QSize(400, 400); }));
}

TEST_F(VideoItem, CompressedUpdatesWaitForTheTimerAndZoomReadsOneBefore) {
  vexa_testing::flag_switch compress(k_compress, true);
  test_frame frame("compressed", 1920, 1080);
  Item* item = make("width: 960; height: 1080; path: 'compressed'");
  ASSERT_NE(item, nullptr);
  QSignalSpy viewport_changed(item, &Item::viewPortRectChanged);
  // Before the first update zoomSize reads 1 and the viewport is a null rectangle, unlike the 1 x
  // 1 one of an item updated without a frame.
  EXPECT_EQ(item->zoomSize(), 1.0);
  EXPECT_EQ(item->viewPortRect(), QRect());
  ASSERT_TRUE(process_until([&] { return viewport_changed.count() > 0; }));
  EXPECT_EQ(item->viewPortRect(), QRect(0, 270, 960, 540));
  EXPECT_EQ(item->zoomSize(), 0.5);
  // Width, height and path were all set, yet the timer merges them into one change.
  EXPECT_EQ(viewport_changed.count(), 1);
}

TEST_F(VideoItem, SettingTheSamePathLogsAndChangesNothing) {
  vexa_testing::flag_switch compress(k_compress, false);
  Item* item = make("width: 100; height: 100; path: 'same'");
  ASSERT_NE(item, nullptr);
  QSignalSpy path_changed(item, &Item::pathChanged);
  // Created after the item, so the log line of the first path is not caught.
  vexa_testing::log_catcher log({"video: "});
  item->setPath("same");
  EXPECT_TRUE(log.snapshot().empty());
  EXPECT_EQ(path_changed.count(), 0);
  item->setPath("other");
  EXPECT_EQ(path_changed.count(), 1);
  ASSERT_FALSE(log.snapshot().empty());
  EXPECT_EQ(log.snapshot().front(), "video: setPath new:other old:same");
}

TEST_F(VideoItem, PointsMapToTheFrameRoundedOrTruncatedByTheFlag) {
  vexa_testing::flag_switch compress(k_compress, false);
  struct Case {
    bool one_to_one;
    QPoint point;
    QPoint frame;
  };
  // The focus rectangle (100, 200) 800 x 800 in 320 x 320: 2.5 frame
  // pixels per item pixel.
  const Case cases[] = {
      {true, {0, 0}, {100, 200}}, {false, {0, 0}, {100, 200}}, {true, {1, 3}, {103, 208}},
      {false, {1, 3}, {102, 207}},
  };
  test_frame frame("map", 1000, 1000);
  Item* item = make("width: 320; height: 320");
  ASSERT_NE(item, nullptr);
  item->setPathFocus("map", QRect(100, 200, 800, 800));
  // The mapping numbers below hold only if the focus rectangle fills the item exactly.
  ASSERT_EQ(item->viewPortRect(), QRect(0, 0, 320, 320));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.one_to_one) + " " + std::to_string(c.point.x()) + "," +
                 std::to_string(c.point.y()));
    // The item stays the same for all the cases and only the flag changes. Point (1, 3) lands at
    // 102.5, 207.5, which rounds to 103, 208 and truncates to 102, 207.
    vexa_testing::flag_switch one_to_one(k_one_to_one, c.one_to_one);
    EXPECT_EQ(item->mapPointToSource(c.point), c.frame);
  }
}

TEST_F(VideoItem, ScrolledItemsMapThroughTheContentScroll) {
  vexa_testing::flag_switch compress(k_compress, false);
  vexa_testing::flag_switch qqc2(k_qqc2, true);
  vexa_testing::flag_switch one_to_one(k_one_to_one, false);
  test_frame frame("scrolled", 1920, 1080);
  Item* item = make("width: 960; height: 1080; fillMode: QuorVideoOutput.FillModeOneOnOne; path: 'scrolled'");
  ASSERT_NE(item, nullptr);
  // Without a horizontal overflow the scroll below would have nothing to move.
  ASSERT_TRUE(item->scrollHorizontal());
  item->setContentScroll(QPoint(300, 0));
  // At zoom 1 the scroll is simply added: 10 + 300 = 310, and 20 stays as it is.
  EXPECT_EQ(item->mapPointToSource(QPoint(10, 20)), QPoint(310, 20));
}

// The one-to-one modes count screen pixels; QT_SCALE_FACTOR=2 gives the
// screen a ratio of 2 (the run of this case under that scale checks it).
TEST_F(VideoItem, OneToOneFollowsTheScreenRatioWithTheFlag) {
  vexa_testing::flag_switch compress(k_compress, false);
  vexa_testing::flag_switch qqc2(k_qqc2, true);
  // Shown first, so that the window is on its real screen before the ratio is read.
  show();
  const double ratio = window_.screen()->devicePixelRatio();
  if (const char* scale = std::getenv("QT_SCALE_FACTOR")) {
    EXPECT_EQ(ratio, std::atof(scale));
  }
  test_frame frame("ratio", 400, 200);
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    vexa_testing::flag_switch one_to_one(k_one_to_one, on);
    Item* item = make("width: 800; height: 800; fillMode: QuorVideoOutput.FillModeOneOnOne; path: 'ratio'");
    ASSERT_NE(item, nullptr);
    const double zoom = on ? ratio : 1.0;
    // At a ratio of 2 the 400 x 200 frame covers 200 x 100 item units with the flag on, and 400 x
    // 200 with it off.
    EXPECT_EQ(item->viewPortRect().size(), QSize(static_cast<int>(400 / zoom), static_cast<int>(200 / zoom)));
    // The page's zoom reads one to one either way.
    EXPECT_DOUBLE_EQ(item->zoomSize(), 1.0);
    // The viewport is centred, so the point is taken relative to its corner. At a ratio of 2 with
    // the flag on, the corner is (300, 350) and item point (310, 360) maps to frame pixel (20,
    // 20).
    EXPECT_EQ(item->mapPointToSource(item->viewPortRect().topLeft() + QPoint(10, 10)),
              QPoint(static_cast<int>(10 * zoom), static_cast<int>(10 * zoom)));
    items_.clear();
  }
}

// An item shown in the window on a frame whose owner records its calls.
class OwnedItem : public VideoItem {
protected:
  // Builds in order of dependence: the owner, the frame that points to it, then the item that
  // finds the frame by path. It waits for window focus and then drains the owner's record, so a
  // test sees only the calls it causes itself. Before it is called again, the old item and frame
  // must be gone, because the old owner is destroyed here.
  void attach(int32_t version, const QString& properties = "width: 400; height: 400") {
    owner_ = std::make_unique<recording_owner>(version);
    frame_ = std::make_unique<test_frame>("owned", 800, 800, owner_.get());
    ASSERT_TRUE(*frame_);
    item_ = make(properties + "; path: 'owned'");
    ASSERT_NE(item_, nullptr);
    show();
    item_->forceActiveFocus();
    ASSERT_TRUE(process_until([&] { return QGuiApplication::focusWindow() == &window_; }));
    QCoreApplication::processEvents();
    owner_->take();
  }
  // Members of this class are destroyed before those of the base, so without this the items in
  // items_ would outlive their frame.
  void TearDown() override {
    items_.clear();
    frame_.reset();
    VideoItem::TearDown();
  }

  vexa_testing::flag_switch compress_{k_compress, false};
  std::unique_ptr<recording_owner> owner_;
  std::unique_ptr<test_frame> frame_;
  // Borrowed from items_, and no longer valid once that is cleared.
  Item* item_ = nullptr;
};

TEST_F(OwnedItem, EachCallReachesOnlyOwnersOfItsVersion) {
  struct Call {
    const char* name;
    // The lowest owner version that receives the call; 0 means that every version does.
    int32_t min_version;
    std::function<void(Item*)> run;
    std::vector<std::string> calls;
  };
  // Text is sent as code points, so the four UTF-8 bytes arrive as the single value 128512.
  // Modifiers are pressed before the key and released after it in reverse order. keyEvent sends 0
  // for a character beyond Latin-1, while textEvent passes the full code point.
  const std::vector<Call> calls = {
      {"qt_mouseEvent", 3, [](Item* i) { i->qt_mouseEvent(Item::PositionChanged, 7, 8, 1); },
       {"mouse 5 7,8 1"}},
      {"wheel", 3, [](Item* i) { i->qt_mouseEvent(Item::Wheel, 7, 8, -120); }, {"mouse 31 7,8 -120"}},
      {"white board", 3, [](Item* i) { i->qt_mouseEvent(Item::IoctlWhiteBoardErase, 1, 2, 0); },
       {"mouse 1203 1,2 0"}},
      {"mouse command not forwarded", 3,
       [](Item* i) { i->qt_mouseEvent(Item::IoctlReleaseMouseButtonEQZero, 1, 2, 0); }, {}},
      {"keyEventIoctl", 4, [](Item* i) { i->keyEventIoctl(Item::IoctlKeySeqCAD); }, {"command 1300"}},
      {"qt_keyEvent", 3, [](Item* i) { i->qt_keyEvent(Item::KeyDown, 65, 0x04000000, "\xF0\x9F\x98\x80"); },
       {"qt_key 6 65 67108864 128512 -1 -1"}},
      {"key press", 3,
       [](Item* i) {
         // The recorded call carries the scan code 56 and the text as code point 66, but not the
         // virtual key 98.
         QKeyEvent press(QEvent::KeyPress, Qt::Key_B, Qt::ShiftModifier, 56, 98, 1, "B");
         QCoreApplication::sendEvent(i, &press);
       },
       {"qt_key 6 66 33554432 66 56 1"}},
      {"mouseEvent", 0, [](Item* i) { i->mouseEvent(3, 4, 5); }, {"pointer 3,4 5"}},
      {"keyEvent", 0, [](Item* i) { i->keyEvent(0x41u, true); }, {"key 65 1"}},
      {"textEvent beyond the BMP", 0, [](Item* i) { i->textEvent(QString::fromUtf8("a\xF0\x9F\x98\x80")); },
       {"key 97 3", "key 128512 3"}},
      {"keyEvent with Ctrl", 0, [](Item* i) { i->keyEvent(QString("a"), Qt::ControlModifier); },
       {"key 65508 1", "key 97 1", "key 97 0", "key 65508 0"}},
      {"keyEvent, every modifier, no text", 0,
       [](Item* i) {
         i->keyEvent(QString(), Qt::AltModifier | Qt::ShiftModifier | Qt::ControlModifier | Qt::MetaModifier);
       },
       {"key 65516 1", "key 65508 1", "key 65506 1", "key 65514 1", "key 65514 0", "key 65506 0", "key 65508 0",
        "key 65516 0"}},
      {"keyEvent beyond Latin-1", 0, [](Item* i) { i->keyEvent(QString::fromUtf8("\xE2\x82\xAC"), {}); },
       {"key 0 1", "key 0 0"}},
      {"keyEventSeq", 0,
       [](Item* i) {
         // The entry with key 0 and the bare number are skipped without stopping the sequence. A
         // map passed in place of a list sends nothing at all, not even the release command.
         i->keyEventSeq(QVariantList{QVariantMap{{"key", 65}, {"down", 1}}, QVariantMap{{"key", 66}, {"method", 1}},
                                     QVariantMap{{"key", 0}, {"down", 1}}, QVariant(67)});
       },
       {"key 65 1", "key 66 2"}},
      {"keyEventSeq, not an array", 0, [](Item* i) { i->keyEventSeq(QVariantMap{{"key", 65}}); }, {}},
  };
  // Each version gets a new owner, frame and item, so no key or focus state carries over.
  for (int32_t version = 1; version <= 8; ++version) {
    SCOPED_TRACE(version);
    attach(version);
    for (const Call& call : calls) {
      SCOPED_TRACE(call.name);
      call.run(item_);
      std::vector<std::string> expected = version >= call.min_version ? call.calls : std::vector<std::string>{};
      // Owners that have key commands hear the release of every key first.
      if (std::string(call.name) == "keyEventSeq" && version >= 4)
        expected.insert(expected.begin(), "command 1307");
      // take() also empties the record, so each call is compared on its own.
      EXPECT_EQ(owner_->take(), expected);
    }
    items_.clear();
    // The frame goes after its item and before attach() replaces the owner it points to.
    frame_.reset();
    owner_->take();
  }
}

TEST_F(OwnedItem, KeyEventsWithoutAnOwnerTravelOn) {
  // Version 2 is below the 3 that qt_keyEvent needs, so the owner cannot receive the key.
  attach(2);
  QKeyEvent press(QEvent::KeyPress, Qt::Key_B, Qt::NoModifier, "b");
  // A QKeyEvent starts out accepted. Clearing that first makes the check below show what the item
  // itself did.
  press.setAccepted(false);
  QCoreApplication::sendEvent(item_, &press);
  EXPECT_FALSE(press.isAccepted());
  EXPECT_TRUE(owner_->take().empty());
}

TEST_F(OwnedItem, ShowingAndFocusReachTheOwnerOnTheFirstAndLastTransitionsOnly) {
  attach(2);
  Item* second = make("width: 100; height: 100; path: 'owned'");
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(process_until([&] { return frame_registry::instance()->showing_count("owned") == 2; }));
  // The owner already knows that the frame is shown, so a second item on the same path adds to the
  // count without a call.
  EXPECT_TRUE(owner_->take().empty());

  item_->setVisible(false);
  ASSERT_TRUE(process_until([&] { return frame_registry::instance()->showing_count("owned") == 1; }));
  // The hidden item had the focus, but the other still shows the frame, so only the focus is
  // withdrawn.
  EXPECT_EQ(owner_->take(), std::vector<std::string>{"focus off"});
  second->setVisible(false);
  ASSERT_TRUE(process_until([&] { return frame_registry::instance()->showing_count("owned") == 0; }));
  // The last item leaving brings the shown call. It never had the focus, so no focus call comes
  // with it.
  EXPECT_EQ(owner_->take(), std::vector<std::string>{"shown off"});
  item_->setVisible(true);
  ASSERT_TRUE(process_until([&] { return frame_registry::instance()->showing_count("owned") == 1; }));
  EXPECT_EQ(owner_->take(), (std::vector<std::string>{"shown on", "focus on"}));
}

TEST_F(OwnedItem, SwitchingPathOrLosingTheWindowTellsTheOldOwner) {
  attach(2);
  ASSERT_EQ(frame_registry::instance()->showing_count("owned"), 1u);
  item_->setPath("elsewhere");
  // Leaving a path takes effect inside setPath, with no turn of the loop, whereas coming back
  // below has to be waited for.
  EXPECT_EQ(frame_registry::instance()->showing_count("owned"), 0u);
  EXPECT_EQ(sorted(owner_->take()), (std::vector<std::string>{"focus off", "shown off"}));

  item_->setPath("owned");
  ASSERT_TRUE(process_until([&] { return frame_registry::instance()->showing_count("owned") == 1; }));
  owner_->take();
  // The item loses its window but stays alive in items_.
  item_->setParentItem(nullptr);
  ASSERT_TRUE(process_until([&] { return frame_registry::instance()->showing_count("owned") == 0; }));
  EXPECT_EQ(sorted(owner_->take()), (std::vector<std::string>{"focus off", "shown off"}));
}

TEST_F(OwnedItem, FocusLeavingAndComingBackReachesTheOwner) {
  attach(2);
  Item* other = make("width: 10; height: 10");
  ASSERT_NE(other, nullptr);
  std::vector<std::string> seen;
  // Each poll drains the owner, so the calls are gathered in seen across polls and none is lost.
  // The wait ends when the newest call is the wanted one, and the final comparison then shows that
  // no others came between.
  auto saw = [&](const char* call) {
    return process_until([&] {
      for (std::string& got : owner_->take()) seen.push_back(std::move(got));
      return !seen.empty() && seen.back() == call;
    });
  };
  other->forceActiveFocus();
  ASSERT_TRUE(saw("focus off"));
  item_->forceActiveFocus();
  ASSERT_TRUE(saw("focus on"));
  EXPECT_EQ(seen, (std::vector<std::string>{"focus off", "focus on"}));
}

TEST_F(OwnedItem, TwoPresentsBeforeARenderingGiveOneMaskAndPresentTheNewerCompletion) {
  // The limit is lowered only while attach() creates the frame and is put back at once, so it does
  // not reach later tests.
  const int32_t old_max = g_image_ref_max_texture.exchange(64);
  attach(3);
  g_image_ref_max_texture = old_max;
  // 800 x 800 with an owner at 64: 13 strips.
  recording_completion older;
  recording_completion newer;
  (*frame_)->fill({0, 0, 10, 10}, 0xff0000ff);
  (*frame_)->present_with(&older);
  (*frame_)->fill({64, 0, 10, 10}, 0xff0000ff);
  (*frame_)->present_with(&newer);
  // The older completion is released as soon as the newer one replaces it, without having been
  // presented.
  ASSERT_TRUE(process_until([&] { return older.count == 0; }));
  EXPECT_EQ(older.presents, 0);
  // One mask holds bits 0 and 13 together, 0x2001, so the first update is not lost with its
  // completion.
  EXPECT_EQ(item_->pending_mask, (1u << 0) | (1u << 13));
  ASSERT_EQ(item_->pending_completion.raw(), &newer);

  // Grabbing forces a rendering, which uses up the mask and presents the completion that is still
  // pending.
  window_.grabWindow();
  EXPECT_EQ(item_->pending_mask, 0u);
  EXPECT_EQ(newer.presents, 1);
  EXPECT_EQ(older.presents, 0);
  // The completions are locals of this test, so the item must let go of them here; TearDown would
  // come too late.
  items_.clear();
  QCoreApplication::processEvents();
  EXPECT_EQ(newer.count, 0);
}

// An item made in C++ whose paint passes the test runs.
class painted_output : public Item {
public:
  // The node is made by a direct call and never handed to the scene graph, so this class has to
  // delete it.
  ~painted_output() override { delete node_; }
  // Passes the previous node back in and keeps whatever is returned, as the scene graph does
  // between frames.
  void paint() { node_ = updatePaintNode(node_, nullptr); }

private:
  QSGNode* node_ = nullptr;
};

// A shown completion waits for the swap of its own window's frame: a late
// report of the frame before, or the count of a window the item has left,
// does not let it go.
TEST_F(VideoItem, AShownCompletionGoesAtTheSwapOfItsOwnWindowsFrame) {
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved to another window" : "swap reported late");
    test_frame frame(moved ? "moved" : "late swap", 20, 20);
    // A local rather than an entry of items_. Declared after the frame, it is destroyed before it.
    painted_output item;
    item.setSize({20, 20});
    item.setParentItem(window_.contentItem());
    item.setPath(moved ? "moved" : "late swap");
    ASSERT_TRUE(process_until([&] { return item.contentSize() == QSize(20, 20); }));
    video_output_testing::expect_completion_goes_at_its_own_swap(
        moved, item, window_, frame, [&](void* completion) { return item.pending_completion.raw() == completion; },
        [&] { item.paint(); });
  }
}

TEST_F(OwnedItem, AnItemDeletedWithAPresentQueuedReleasesItsCompletion) {
  attach(3);
  recording_completion completion;
  (*frame_)->present_with(&completion);
  // The loop has not turned since the present, so the completion is still held by the queue.
  EXPECT_GT(completion.count, 0);
  items_.clear();
  QCoreApplication::processEvents();
  EXPECT_EQ(completion.count, 0);
  // Dropping a queued present releases the completion but must not report it as presented.
  EXPECT_EQ(completion.presents, 0);
}

TEST_F(OwnedItem, TheCursorIsReusedUntilTheZoomChanges) {
  attach(3, "width: 400; height: 400");
  QQuickItem target;
  item_->updateCursor(&target);
  EXPECT_EQ(target.cursor().shape(), Qt::ArrowCursor);

  QSignalSpy cursor_changed(item_, &Item::cursorMouseChanged);
  const int32_t size[2] = {16, 8};
  const vexa_abi::Point hot{5, 3};
  std::vector<uint8_t> pixels(16 * 8 * 4, 0x80);
  (*frame_)->set_cursor(size, &hot, pixels.data());
  // The cursor set on the frame reaches the item through the event loop.
  ASSERT_TRUE(process_until([&] { return cursor_changed.count() == 1; }));
  // 800 frame pixels in 400: half size, hot spot rounded up.
  item_->updateCursor(&target);
  const QCursor first = target.cursor();
  // At a zoom of 0.5 the 16 x 8 image becomes 8 x 4, and the hot spot (5, 3) goes from (2.5, 1.5)
  // to (3, 2).
  EXPECT_EQ(first.pixmap().size(), QSize(8, 4));
  EXPECT_EQ(first.hotSpot(), QPoint(3, 2));
  item_->updateCursor(&target);
  // Equal cache keys mean that the same pixmap was handed out again and not scaled anew.
  EXPECT_EQ(target.cursor().pixmap().cacheKey(), first.pixmap().cacheKey());

  item_->setWidth(800);
  // Both sides have to grow: at 800 x 400 the square frame would still fit at one half.
  item_->setHeight(800);
  item_->updateCursor(&target);
  EXPECT_NE(target.cursor().pixmap().cacheKey(), first.pixmap().cacheKey());
  EXPECT_EQ(target.cursor().pixmap().size(), QSize(16, 8));
  // A null target has to be accepted.
  item_->updateCursor(nullptr);
}

TEST_F(VideoItem, ClosingTheWindowWhileAThreadPresentsEndsEveryCompletion) {
  vexa_testing::flag_switch compress(k_compress, false);
  {
    recording_owner owner(8);
    test_frame frame("closing", 300, 200, &owner);
    ASSERT_TRUE(frame);
    // A window of its own, which the scene graph's nodes and their image
    // references go with.
    auto window = std::make_unique<QQuickWindow>();
    window->resize(300, 200);
    Item* item = make("width: 300; height: 200; path: 'closing'");
    ASSERT_NE(item, nullptr);
    item->setParentItem(window->contentItem());
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), k_bound_ms));
    // Sized before the thread starts and not changed afterwards, because presents hold the
    // addresses of its elements.
    std::vector<recording_completion> completions(400);
    std::atomic<size_t> presented{0};
    std::thread plug_in([&] {
      for (recording_completion& completion : completions) {
        frame->fill({0, 0, 10, 10}, 0xff00ff00);
        frame->present_with(&completion);
        ++presented;
      }
    });
    // Waits until more than 100 of the 400 presents are made, so that the window closes while the
    // thread is at work.
    ASSERT_TRUE(process_until([&] { return presented > completions.size() / 4; }));
    window->grabWindow();
    window->close();
    // The window goes before its item, which survives because items_ owns it.
    window.reset();
    items_.clear();
    // Joined only after the item is gone, so presents still to come meet a frame that nobody
    // shows. The thread uses the frame and the completions, so it must end before they do.
    plug_in.join();
    QCoreApplication::processEvents();
    for (const recording_completion& completion : completions) ASSERT_EQ(completion.count, 0);
  }
  QCoreApplication::processEvents();
  // Checked outside the block, once the frame and the owner have been destroyed as well.
  EXPECT_EQ(lumvar_qml::counters::qml_video, 0);
  EXPECT_EQ(lumvar_qml::counters::qml_image_ref, 0);
}

TEST_F(OwnedItem, SettingPathAndFocusOnAShownItemMovesOnlyTheFocusRectangle) {
  attach(2);
  // The path is the one already set, so the item must not leave and rejoin the frame; only the
  // zoom changes, to 400 / 400 = 1.
  item_->setPathFocus("owned", QRect(0, 0, 400, 400));
  EXPECT_EQ(item_->focusRect(), QRect(0, 0, 400, 400));
  EXPECT_EQ(item_->zoomSize(), 1.0);
  QCoreApplication::processEvents();
  EXPECT_EQ(owner_->take(), std::vector<std::string>{});
  EXPECT_EQ(frame_registry::instance()->showing_count("owned"), 1u);
}

TEST_F(OwnedItem, ThePagesDestructionDetachesTheItem) {
  attach(2);
  auto context = std::make_unique<QQmlContext>(engine_.rootContext());
  Item* paged = make("width: 100; height: 100; path: 'owned'", context.get());
  ASSERT_NE(paged, nullptr);
  // Drops the item made by attach(), leaving an empty slot in items_, so that the paged item is
  // the only one showing the frame.
  items_.front().reset();
  ASSERT_TRUE(process_until([&] { return frame_registry::instance()->showing_count("owned") == 1; }));
  owner_->take();
  vexa_testing::log_catcher log({"video: destruction"});
  // Destroying the context detaches the item at once but does not delete it, so paged may still be
  // read.
  context.reset();
  EXPECT_EQ(log.snapshot().size(), 1u);
  EXPECT_EQ(paged->path(), QString());
  EXPECT_EQ(paged->contentSize(), QSize(-1, -1));
  EXPECT_EQ(frame_registry::instance()->showing_count("owned"), 0u);
  // The paged item never had the focus, so the owner hears only of the showing.
  EXPECT_EQ(owner_->take(), (std::vector<std::string>{"shown off"}));
}

TEST_F(VideoItem, ACursorBeforeTheFirstGeometryUpdateKeepsItsSize) {
  // The compressed update leaves the zoom at 0 until its timer runs, and
  // the loop does not turn here.
  vexa_testing::flag_switch compress(k_compress, true);
  Item* item = make("width: 400; height: 400");
  ASSERT_NE(item, nullptr);
  ASSERT_EQ(item->zoomSize(), 1.0);
  std::vector<uint8_t> pixels(16 * 8 * 4, 0x80);
  QtPresentMouse present(mouse_ref::make(16, 8, {5, 3}, pixels.data()));
  // sendEvent delivers directly, so the cursor arrives before the timer can set a zoom, and the
  // image must then keep its 16 x 8 size.
  QCoreApplication::sendEvent(item, &present);
  QQuickItem target;
  item->updateCursor(&target);
  EXPECT_EQ(target.cursor().pixmap().size(), QSize(16, 8));
  EXPECT_EQ(target.cursor().hotSpot(), QPoint(5, 3));
}

}  // namespace
