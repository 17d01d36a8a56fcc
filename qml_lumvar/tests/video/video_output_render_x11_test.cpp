// The video item drawing registered frames with OpenGL on an X display of
// the program's own: what the window shows, and which tiles each rendering
// uploads.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTest>
#include <QThread>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "frame_testing.h"
#include "qml_lumvar/video/frame_registry.h"
#include "qml_lumvar/video/tiled_frame.h"
#include "qml_lumvar/video/video_shader.h"
#include "testing/flag_switch.h"
#include "video_output_testing.h"
#include "x11_gl_app.h"
#include "x11_testing/x_servers.h"

#ifdef QUOR_SINGLE_VIEW_FRAMES
// Built once more with the multi-window flag off, for the single-view
// frames' item, which takes a new name's image through its queue, has no
// white node and checks a focus rectangle against its image.
#include "qml_lumvar/video/declarative_video_output.h"
using video_item = lumvar_qml::single_view::QQuorDeclarativeVideoOutput;
constexpr bool k_shared_frames = false;
#else
#include "qml_lumvar/video/video_output.h"
using video_item = QQuorDeclarativeVideoOutput;
constexpr bool k_shared_frames = true;
#endif

namespace {

using video_output_testing::k_bound_ms;
using video_output_testing::process_until;
using video_output_testing::recording_completion;
using video_output_testing::recording_owner;
using video_output_testing::test_frame;

constexpr uint32_t k_red = 0xffff0000;
constexpr uint32_t k_blue = 0xff0000ff;
constexpr uint32_t k_green = 0xff00ff00;

// OpenGL on Xvfb through Mesa; frames with an owner are cut at 64. A run
// with QSG_RENDER_LOOP=threaded set from outside renders on a thread of
// its own.
class x11_gl_environment : public testing::Environment {
public:
  void SetUp() override {
    x11_gl_app::start("video_output_render_x11_test");
    {
      const vexa_testing::flag_switch selection(frame_testing::k_selection_flags[0], k_shared_frames);
      image_ref_startup();
    }
    // The single-view frames cut owners' frames at the older limit.
    g_image_ref_max_texture = 64;
    g_image_ref_max_texture_dep = 64;
  }
};
[[maybe_unused]] testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new x11_gl_environment);

class VideoOutputRender : public testing::Test {
protected:
  void SetUp() override {
    set_video_upload_observer([this](const image_ref&, uint64_t tile, const dirty_region&) {
      const std::lock_guard<std::mutex> lock(mutex_);
      uploads_.insert(tile);
      threads_.insert(QThread::currentThread());
    });
    QQmlComponent component(&engine_);
    component.setData("import QuorLumvar 1.0\nQuorVideoOutput { width: 200; height: 100 }",
                      QUrl::fromLocalFile("/render.qml"));
    item_.reset(qobject_cast<video_item*>(component.create()));
    ASSERT_NE(item_, nullptr) << component.errorString().toStdString();
    window_.setColor(Qt::black);
    window_.setGeometry(0, 0, 200, 100);
    item_->setParentItem(window_.contentItem());
    window_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_, k_bound_ms));
  }
  void TearDown() override {
    item_.reset();
    set_video_upload_observer({});
  }

  std::set<uint64_t> take_uploads() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(uploads_, {});
  }
  QImage grab() { return window_.grabWindow().convertToFormat(QImage::Format_RGB32); }
  // Sets the path and waits until the item holds the name's image.
  void show_path(const std::string& name) {
    item_->setPath(QString::fromStdString(name));
    frame_registry* frames = frame_registry::instance();
    const vexa_abi::refc_obj<vexa_abi::image_frame_ifc> frame = frames->frame(name);
    const image_ref* expected = frame ? frames->own_frame(frame.raw())->image().raw() : nullptr;
    ASSERT_TRUE(process_until([&] { return item_->image.raw() == expected; }));
  }

  // The geometry follows each change at once.
  vexa_testing::flag_switch compress_{"2020-03-15 QUORLUMVAR-5504 compress geometry updates", false};
  QQmlEngine engine_;
  QQuickWindow window_;
  std::unique_ptr<video_item> item_;
  recording_owner owner_{8};
  std::mutex mutex_;
  std::set<uint64_t> uploads_;
  std::set<QThread*> threads_;
};

// Pixels of picture, one text per run of equal colours along row y.
std::vector<std::string> row_runs(const QImage& picture, int y) {
  std::vector<std::string> runs;
  for (int x = 0; x < picture.width();) {
    const QRgb colour = picture.pixel(x, y) | 0xff000000;
    int end = x;
    while (end < picture.width() && (picture.pixel(end, y) | 0xff000000) == colour) ++end;
    runs.push_back(QString::asprintf("%d-%d:%08x", x, end - 1, colour).toStdString());
    x = end;
  }
  return runs;
}

TEST_F(VideoOutputRender, TheWindowAndItsXDumpShowTheDrawnFrameWithAlphaIgnored) {
  test_frame frame("pattern", 200, 100, &owner_);
  ASSERT_TRUE(frame);
  // The fourth byte varies; it must never show.
  frame->fill({0, 0, 100, 100}, k_red & 0x00ffffff);
  frame->fill({100, 0, 100, 100}, k_blue & 0x80ffffff);
  frame->present();
  item_->setPath("pattern");
  const std::vector<std::string> expected{"0-99:ffff0000", "100-199:ff0000ff"};
  // What the X server holds for the mapped window, as the loop rendered it.
  QImage dumped;
  ASSERT_TRUE(process_until([&] {
    const x11_testing::x_image dump = x11_testing::parse_xwd(x11_testing::run_x_tool(
        x11_testing::program_display(), {"xwd", "-silent", "-id", std::to_string(window_.winId())}));
    dumped = QImage(dump.width, dump.height, QImage::Format_RGB32);
    for (int y = 0; y < dump.height; ++y)
      for (int x = 0; x < dump.width; ++x) dumped.setPixel(x, y, dump.at(x, y));
    return dumped.size() == QSize(200, 100) && row_runs(dumped, 50) == expected;
  })) << testing::PrintToString(row_runs(dumped, 50));
  EXPECT_EQ(row_runs(dumped, 0), expected);
  EXPECT_EQ(row_runs(dumped, 99), expected);
  const QImage picture = grab();
  for (int y : {0, 50, 99}) {
    SCOPED_TRACE(y);
    EXPECT_EQ(row_runs(picture, y), expected);
  }
}

TEST_F(VideoOutputRender, TwoPresentsBeforeATurnRenderOnceWithBothRectanglesAndTheNewerCompletion) {
  // 200 x 100 at 64: four strips of two tiles.
  test_frame frame("presents", 200, 100, &owner_);
  ASSERT_TRUE(frame);
  show_path("presents");
  grab();
  take_uploads();

  recording_completion older;
  recording_completion newer;
  frame->fill({0, 0, 10, 10}, k_red);
  frame->present_with(&older);
  frame->fill({70, 70, 10, 10}, k_blue);
  frame->present_with(&newer);
  ASSERT_TRUE(process_until([&] { return older.count == 0; }));
  EXPECT_EQ(older.presents, 0);
  const QImage picture = grab();
  EXPECT_EQ(take_uploads(), (std::set<uint64_t>{0, 3})) << "the tiles the two fills touched, of strips 0 and 1";
  EXPECT_EQ(newer.presents, 1);
  EXPECT_EQ(picture.pixel(5, 5) | 0xff000000, k_red);
  EXPECT_EQ(picture.pixel(75, 75) | 0xff000000, k_blue);

  // A zero mask repaints without uploading.
  frame->present();
  QCoreApplication::processEvents();
  grab();
  EXPECT_EQ(take_uploads(), std::set<uint64_t>{});
}

TEST_F(VideoOutputRender, TheShownCompletionGoesAtTheWindowsFrameSwapOnTheGuiThread) {
  test_frame frame("swapped", 200, 100, &owner_);
  ASSERT_TRUE(frame);
  item_->setPath("swapped");
  recording_completion completion;
  frame->fill({0, 0, 10, 10}, k_red);
  frame->present_with(&completion);
  // The loop renders and swaps by itself.
  ASSERT_TRUE(process_until([&] { return completion.presents == 1 && completion.count == 0; }));
  EXPECT_EQ(completion.last_released_on.load(), QThread::currentThread());
}

TEST_F(VideoOutputRender, APathSwitchUploadsEveryTileOfTheNewFrame) {
  test_frame first("first", 200, 100, &owner_);
  test_frame second("second", 200, 100, &owner_);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  second->fill({0, 0, 200, 100}, k_green);
  show_path("first");
  grab();
  take_uploads();
  show_path("second");
  const QImage picture = grab();
  EXPECT_EQ(take_uploads(), (std::set<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(row_runs(picture, 50), std::vector<std::string>{"0-199:ff00ff00"});
}

TEST_F(VideoOutputRender, AStretchedFocusRectangleBelowTheTopIsOffsetByItsFirstRow) {
  // Red rows 0-49, blue rows 50-99; the focus rectangle takes rows 25-74.
  test_frame frame("stretch", 100, 100);
  ASSERT_TRUE(frame);
  frame->fill({0, 0, 100, 50}, k_red);
  frame->fill({0, 50, 100, 50}, k_blue);
  item_->setFillMode(video_item::FillModeStretch);
  show_path("stretch");
  item_->setPathFocus("stretch", QRect(0, 25, 100, 50));
  ASSERT_TRUE(process_until([&] { return item_->viewPortRect() == QRect(0, 0, 200, 100); }));
  const QImage picture = grab();
  for (int y : {1, 45}) EXPECT_EQ(row_runs(picture, y), std::vector<std::string>{"0-199:ffff0000"}) << y;
  for (int y : {55, 98}) EXPECT_EQ(row_runs(picture, y), std::vector<std::string>{"0-199:ff0000ff"}) << y;
}

#ifndef QUOR_SINGLE_VIEW_FRAMES
TEST_F(VideoOutputRender, AFocusRectangleOutsideTheFrameShowsWhite) {
  test_frame frame("outside", 100, 100);
  ASSERT_TRUE(frame);
  frame->fill({0, 0, 100, 100}, k_red);
  item_->setPathFocus("outside", QRect(500, 500, 10, 10));
  ASSERT_TRUE(process_until([&] { return item_->viewPortRect() == QRect(0, 0, 1, 1); }));
  const QImage picture = grab();
  for (int y : {0, 50, 99}) EXPECT_EQ(row_runs(picture, y), std::vector<std::string>{"0-199:ffffffff"}) << y;
}

#endif

TEST_F(VideoOutputRender, UploadsRunOnTheRenderThreadOfTheLoop) {
  test_frame frame("threads", 200, 100, &owner_);
  ASSERT_TRUE(frame);
  show_path("threads");
  grab();
  ASSERT_FALSE(take_uploads().empty());
  const char* loop = std::getenv("QSG_RENDER_LOOP");
  const bool threaded = loop != nullptr && std::string(loop) == "threaded";
  const std::lock_guard<std::mutex> lock(mutex_);
  ASSERT_EQ(threads_.size(), 1u);
  EXPECT_EQ(*threads_.begin() != QThread::currentThread(), threaded);
}

}  // namespace
