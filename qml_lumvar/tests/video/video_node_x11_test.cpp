// The video subtree drawn by OpenGL on an X display of the program's own:
// the pixels it shows, the tiles it uploads, and the GL state it leaves.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qml_lumvar/video/video_node.h"
#include "qml_lumvar/video/video_shader.h"
#include "video_paint_testing.h"
#include "x11_gl_app.h"

namespace {

// OpenGL on Xvfb through Mesa. The basic render loop draws on the GUI
// thread; a run with QSG_RENDER_LOOP=threaded set from outside draws on a
// render thread of its own.
class x11_gl_environment : public testing::Environment {
public:
  void SetUp() override { x11_gl_app::start("video_node_x11_test"); }
};
[[maybe_unused]] testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new x11_gl_environment);

constexpr int k_bound_ms = 30000;

// A video item reduced to what its renderer reads.
class test_video_item : public QQuickItem, public video_paint_testing::paint_fields {
public:
  test_video_item() { setFlag(ItemHasContents); }

  std::atomic<QThread*> painted_on{nullptr};

  // The frame whole at one to one.
  void show_frame(vexa::refc_obj<image_ref> shown) {
    show_whole(std::move(shown));
    image_replaced = true;
    update();
  }
  void present(uint32_t mask) {
    mark_whole(mask);
    update();
  }
  // A present as a frame makes it: the strips and where they were written.
  void present(uint32_t mask, const std::vector<vexa_abi::Rect>& written) {
    pending_mask |= mask;
    for (const vexa_abi::Rect& r : written) pending_rects.add(r);
    update();
  }

protected:
  QSGNode* updatePaintNode(QSGNode* old_node, UpdatePaintNodeData*) override {
    painted_on = QThread::currentThread();
    return paint(old_node, boundingRect());
  }
};

struct upload {
  const image_ref* image;
  uint64_t tile;
  QThread* thread;
  dirty_region uploaded;
};

class VideoNodeX11 : public testing::Test {
protected:
  void SetUp() override {
    set_video_upload_observer([this](const image_ref& image, uint64_t tile, const dirty_region& uploaded) {
      const std::lock_guard<std::mutex> lock(mutex_);
      uploads_.push_back({&image, tile, QThread::currentThread(), uploaded});
    });
    window_.setColor(Qt::black);
    window_.resize(200, 100);
    // A child of the window's content item goes with the window.
    item_ = new test_video_item;
    item_->setParent(window_.contentItem());
    item_->setSize(QSizeF(200, 100));
    item_->setParentItem(window_.contentItem());
    window_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_, k_bound_ms));
    ASSERT_NE(window_.openglContext(), nullptr) << "no OpenGL on this display";
  }
  void TearDown() override { set_video_upload_observer({}); }

  // The uploads since the last call, by tile index.
  std::multiset<uint64_t> take_uploads() {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::multiset<uint64_t> tiles;
    for (const upload& u : uploads_) tiles.insert(u.tile);
    uploads_.clear();
    return tiles;
  }
  std::vector<upload> uploads() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return uploads_;
  }

  // Renders what is pending and reads the window back.
  QImage grab() { return window_.grabWindow().convertToFormat(QImage::Format_ARGB32); }

  QQuickWindow window_;
  test_video_item* item_ = nullptr;
  std::mutex mutex_;
  std::vector<upload> uploads_;
};

// Every pixel of tile as colour (0xAARRGGBB, stored blue first).
void fill_tile(const image_tile& tile, uint32_t colour) {
  for (int32_t y = 0; y < tile.rect.height; ++y)
    for (int32_t x = 0; x < tile.rect.width; ++x)
      std::memcpy(tile.pixels + y * tile.stride + x * 4, &colour, 4);
}

// The frame's colour at (x, y), opaque, or black outside the frame.
uint32_t shown_colour(const image_ref& image, int x, int y) {
  if (x >= image.width() || y >= image.height()) return 0xff000000;
  for (const image_tile& tile : image.tiles()) {
    const vexa_abi::Rect& r = tile.rect;
    if (x < r.x || y < r.y || x >= r.x + r.width || y >= r.y + r.height) continue;
    uint32_t colour = 0;
    std::memcpy(&colour, tile.pixels + (y - r.y) * tile.stride + (x - r.x) * 4, 4);
    return colour | 0xff000000;
  }
  return 0;
}

// The pixels of picture that differ from the frame, as "x,y" texts (at most a few).
std::vector<std::string> differences(const QImage& picture, const image_ref& image) {
  std::vector<std::string> wrong;
  for (int y = 0; y < picture.height(); ++y)
    for (int x = 0; x < picture.width(); ++x)
      if (picture.pixel(x, y) != shown_colour(image, x, y) && wrong.size() < 5)
        wrong.push_back(std::to_string(x) + "," + std::to_string(y));
  return wrong;
}

// Tile colours with the fourth byte varied: it must never show.
constexpr uint32_t k_colours[] = {0x00ff0000, 0x000000ff, 0x8000ff00, 0xffffff00,
                                  0x12ff00ff, 0x0000ffff, 0x40804020, 0x00102030};

TEST_F(VideoNodeX11, EachTileShowsItsColoursOpaqueAndIsUploadedOnce) {
  // Four strips (64, 64, 64, 8 wide), two tiles each; red and blue first.
  const vexa::refc_obj<image_ref> image = image_ref::make(200, 100, 64);
  ASSERT_EQ(image->tile_count(), 8u);
  for (const image_tile& tile : image->tiles()) fill_tile(tile, k_colours[tile.index]);
  item_->show_frame(image);
  const QImage picture = grab();
  ASSERT_EQ(picture.size(), QSize(200, 100));
  EXPECT_EQ(picture.pixel(10, 10), 0xffff0000u);
  EXPECT_EQ(picture.pixel(10, 80), 0xff0000ffu);
  EXPECT_EQ(differences(picture, *image), std::vector<std::string>{});
  EXPECT_EQ(take_uploads(), (std::multiset<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

// The frame's memory changes everywhere, but only two rectangles are
// presented: the texture takes exactly those (glTexSubImage2D), so the rest
// keeps the old colours, also where a rectangle crosses tiles.
TEST_F(VideoNodeX11, APresentedRectangleReachesExactlyItsPixelsOfTheTextures) {
  const vexa::refc_obj<image_ref> image = image_ref::make(200, 100, 64);
  for (const image_tile& tile : image->tiles()) fill_tile(tile, k_colours[tile.index]);
  item_->show_frame(image);
  grab();
  for (const upload& u : uploads()) EXPECT_TRUE(u.uploaded.whole()) << "a new texture takes its tile whole";
  take_uploads();

  // Inside tile 2; across tiles 2, 3, 4 and 5.
  const std::vector<vexa_abi::Rect> written = {{70, 10, 20, 30}, {120, 50, 20, 30}};
  for (const image_tile& tile : image->tiles()) fill_tile(tile, k_colours[(tile.index + 1) % 8]);
  item_->present(image->strips()[1].dirty_bit | image->strips()[2].dirty_bit, written);
  const QImage picture = grab();

  struct Case {
    uint64_t tile;
    std::vector<vexa_abi::Rect> rects;
  };
  const Case cases[] = {{2, {{6, 10, 20, 30}, {56, 50, 8, 14}}},
                        {3, {{56, 0, 8, 16}}},
                        {4, {{0, 50, 12, 14}}},
                        {5, {{0, 0, 12, 16}}}};
  const std::vector<upload> done = uploads();
  ASSERT_EQ(done.size(), std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tile);
    const auto found = std::find_if(done.begin(), done.end(), [&](const upload& u) { return u.tile == c.tile; });
    ASSERT_NE(found, done.end());
    EXPECT_FALSE(found->uploaded.whole());
    EXPECT_EQ(found->uploaded.rects(), c.rects);
  }
  std::vector<std::string> wrong;
  for (int y = 0; y < 100; ++y)
    for (int x = 0; x < 200; ++x) {
      const bool changed = std::any_of(written.begin(), written.end(), [&](const vexa_abi::Rect& r) {
        return x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height;
      });
      const uint64_t index = uint64_t(x / 64) * 2 + uint64_t(y / 64);
      const uint32_t expected = (changed ? k_colours[(index + 1) % 8] : k_colours[index]) | 0xff000000u;
      if (picture.pixel(x, y) != expected && wrong.size() < 5) wrong.push_back(std::to_string(x) + "," + std::to_string(y));
    }
  EXPECT_EQ(wrong, std::vector<std::string>{});

  // A whole present brings the rest.
  item_->present(~0u);
  EXPECT_EQ(differences(grab(), *image), std::vector<std::string>{});
}

TEST_F(VideoNodeX11, OnlyTheTilesOfPresentedStripsAreUploaded) {
  const vexa::refc_obj<image_ref> image = image_ref::make(200, 100, 64);
  for (const image_tile& tile : image->tiles()) fill_tile(tile, k_colours[tile.index]);
  item_->show_frame(image);
  grab();
  take_uploads();

  // Every tile changes; only the strips of the mask are presented.
  struct Step {
    const char* name;
    uint32_t mask;
    std::multiset<uint64_t> uploads;
  };
  const Step steps[] = {
      {"a zero mask repaints without uploading", 0, {}},
      {"strip 1 alone", image->strips()[1].dirty_bit, {2, 3}},
      {"strips 0 and 3", image->strips()[0].dirty_bit | image->strips()[3].dirty_bit, {0, 1, 6, 7}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    for (const image_tile& tile : image->tiles()) fill_tile(tile, k_colours[(tile.index + 1) % 8]);
    item_->present(s.mask);
    const QImage picture = grab();
    EXPECT_EQ(take_uploads(), s.uploads);
    // What was uploaded shows the new colours, the rest still the old ones.
    for (const image_tile& tile : image->tiles()) {
      SCOPED_TRACE(tile.index);
      const bool uploaded = s.uploads.count(tile.index) != 0;
      const uint32_t expected = uploaded ? k_colours[(tile.index + 1) % 8] : k_colours[tile.index];
      EXPECT_EQ(picture.pixel(tile.rect.x + tile.rect.width / 2, tile.rect.y + tile.rect.height / 2),
                expected | 0xff000000u);
    }
    // The next step starts from the first colours, shown.
    for (const image_tile& tile : image->tiles()) fill_tile(tile, k_colours[tile.index]);
    item_->present(~0u);
    grab();
    take_uploads();
  }

  // A new image: every tile of it, whatever the mask.
  const vexa::refc_obj<image_ref> next = image_ref::make(200, 100, 64);
  item_->show_frame(next);
  const QImage picture = grab();
  EXPECT_EQ(take_uploads(), (std::multiset<uint64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(differences(picture, *next), std::vector<std::string>{});
}

TEST_F(VideoNodeX11, AFocusRectangleOutsideTheFrameShowsWhiteOverTheItem) {
  const vexa::refc_obj<image_ref> image = image_ref::make(200, 100, image_ref::k_untiled);
  fill_tile(image->tiles()[0], 0x00ff0000);
  item_->show_frame(image);
  EXPECT_EQ(grab().pixel(100, 50), 0xffff0000u);
  item_->source_rect = QRect();
  item_->geometry_dirty = true;
  item_->update();
  const QImage picture = grab();
  EXPECT_EQ(picture.pixel(0, 0), 0xffffffffu);
  EXPECT_EQ(picture.pixel(199, 99), 0xffffffffu);
  EXPECT_EQ(picture.pixel(100, 50), 0xffffffffu);
}

// What the GL state holds for the unpack parameters the upload depends on.
struct unpack_state {
  GLint alignment = 0, row_length = 0, skip_rows = 0, skip_pixels = 0;
  friend bool operator==(const unpack_state&, const unpack_state&) = default;
};
unpack_state read_unpack_state(QOpenGLFunctions& gl) {
  unpack_state s;
  gl.glGetIntegerv(GL_UNPACK_ALIGNMENT, &s.alignment);
  gl.glGetIntegerv(GL_UNPACK_ROW_LENGTH, &s.row_length);
  gl.glGetIntegerv(GL_UNPACK_SKIP_ROWS, &s.skip_rows);
  gl.glGetIntegerv(GL_UNPACK_SKIP_PIXELS, &s.skip_pixels);
  return s;
}

TEST_F(VideoNodeX11, TheUploadReadsPackedRowsWhateverUnpackStateItFindsAndGivesItBack) {
  // An odd width, so that an alignment of 8 would skew every other row, and
  // every pixel of its own colour.
  const vexa::refc_obj<image_ref> image = image_ref::make(37, 23, image_ref::k_untiled);
  const image_tile& tile = image->tiles()[0];
  for (int32_t y = 0; y < tile.rect.height; ++y)
    for (int32_t x = 0; x < tile.rect.width; ++x) {
      const uint32_t colour = 0xff000000u | uint32_t(x * 6) << 16 | uint32_t(y * 11) << 8 | uint32_t(x + y);
      std::memcpy(tile.pixels + y * tile.stride + x * 4, &colour, 4);
    }
  const unpack_state foreign{8, 50, 2, 3};
  unpack_state after;
  QObject::connect(
      &window_, &QQuickWindow::beforeRendering, &window_,
      [&] {
        QOpenGLFunctions& gl = *QOpenGLContext::currentContext()->functions();
        gl.glPixelStorei(GL_UNPACK_ALIGNMENT, foreign.alignment);
        gl.glPixelStorei(GL_UNPACK_ROW_LENGTH, foreign.row_length);
        gl.glPixelStorei(GL_UNPACK_SKIP_ROWS, foreign.skip_rows);
        gl.glPixelStorei(GL_UNPACK_SKIP_PIXELS, foreign.skip_pixels);
      },
      Qt::DirectConnection);
  QObject::connect(
      &window_, &QQuickWindow::afterRendering, &window_,
      [&] { after = read_unpack_state(*QOpenGLContext::currentContext()->functions()); }, Qt::DirectConnection);
  item_->show_frame(image);
  const QImage picture = grab();
  EXPECT_EQ(take_uploads(), std::multiset<uint64_t>{0});
  EXPECT_EQ(differences(picture, *image), std::vector<std::string>{});
  EXPECT_TRUE(after == foreign) << after.alignment << " " << after.row_length << " " << after.skip_rows << " "
                                << after.skip_pixels;
}

TEST_F(VideoNodeX11, TexturedMaterialsOrderByTextureNameAndKeepTheTextureForTheSameSize) {
  const vexa::refc_obj<image_ref> first_image = image_ref::make(8, 8, image_ref::k_untiled);
  const vexa::refc_obj<image_ref> second_image = image_ref::make(8, 8, image_ref::k_untiled);
  bool checked = false;
  // On the render thread, with the scene graph's context current.
  QObject::connect(
      &window_, &QQuickWindow::afterRendering, &window_,
      [&] {
        if (std::exchange(checked, true)) return;
        QOpenGLFunctions& gl = *QOpenGLContext::currentContext()->functions();
        QQuorSGVideoMaterial_RGB first(0);
        QQuorSGVideoMaterial_RGB second(0);
        dirty_region whole;
        whole.set_whole();
        first.set_pending_image(first_image, whole);
        second.set_pending_image(second_image, whole);
        EXPECT_EQ(first.compare(&second), -1);
        first.bind(gl);
        EXPECT_TRUE(first.has_texture());
        EXPECT_FALSE(first.has_pending_image());
        EXPECT_EQ(first.compare(&second), 1);
        EXPECT_EQ(second.compare(&first), -1);
        second.bind(gl);
        const int order = first.compare(&second);
        EXPECT_NE(order, 0);
        EXPECT_EQ(second.compare(&first), -order);
        EXPECT_EQ(first.compare(&first), 0);
        // Another image of the tile's size goes into the same texture.
        first.set_pending_image(second_image, whole);
        first.bind(gl);
        EXPECT_EQ(first.compare(&second), order);
      },
      Qt::DirectConnection);
  item_->show_frame(first_image);
  grab();
  EXPECT_TRUE(checked);
}

TEST_F(VideoNodeX11, UploadsRunWhereTheSceneGraphSynchronisesAndRenders) {
  const vexa::refc_obj<image_ref> image = image_ref::make(200, 100, 64);
  item_->show_frame(image);
  grab();
  const std::vector<upload> done = uploads();
  ASSERT_EQ(done.size(), 8u);
  for (const upload& u : done) {
    EXPECT_EQ(u.image, image.raw());
    EXPECT_EQ(u.thread, item_->painted_on.load());
  }
  const char* loop = std::getenv("QSG_RENDER_LOOP");
  if (loop != nullptr && std::string(loop) == "threaded") {
    EXPECT_NE(done[0].thread, QThread::currentThread());
  }
}

}  // namespace
