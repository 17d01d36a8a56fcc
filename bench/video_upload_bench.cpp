// Showing a changed rectangle of a full-HD frame that has an input owner
// (one strip, one tile): writing it into the shared frame and presenting it,
// then also the render step that uploads the changed rectangles of the
// tile, each beside its reference: a plain copy of the rows with one posted
// event, and a direct upload of the whole tile plus one render-control frame
// of a plain Rectangle in the same context. The upload of the changed
// rectangles alone is the floor of the render step's upload. Runs on an
// Xvfb display of its own with Mesa; every row that draws ends with
// glFinish.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickRenderControl>
#include <QQuickWindow>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "bench_peer.h"
#include "frame_testing.h"
#include "support/frame_bench_rects.h"
#include "support/offscreen_gl.h"
#include "qml_lumvar/video/frame_registry.h"
#include "qml_lumvar/video/video_node.h"
#include "qml_lumvar/video/video_shader.h"
#include "video_paint_testing.h"
#include "x11_testing/x_servers.h"

namespace {

using frame_bench::changed_rects;
using frame_bench::k_height;
using frame_bench::k_side;
using frame_bench::k_width;
const QSize k_target(256, 144);

// Delivers what was posted. Delivering for one receiver alone would leave
// the delivered entries in Qt's list, which every later delivery walks.
void deliver_posted() { QCoreApplication::sendPostedEvents(); }

// A video item reduced to what the frame and its renderer need: it merges
// presents and renders through the video subtree, the frame fitted into it.
class bench_video_item : public QQuickItem, public video_paint_testing::paint_fields {
public:
  bench_video_item() { setFlag(ItemHasContents); }

  void show(vexa::refc_obj<image_ref> shown) {
    image = std::move(shown);
    source_rect = QRect(0, 0, image->width(), image->height());
    viewport = QRect(QPoint(0, 0), k_target);
    client_size = k_target;
  }

protected:
  bool event(QEvent* e) override {
    lumvar_qml::take_posts();
    if (e->type() != QtPresentTiled::k_type) return QQuickItem::event(e);
    auto* present = static_cast<QtPresentTiled*>(e);
    pending_mask |= present->dirty_mask();
    pending_rects.add(present->dirty_rects());
    if (present->completion()) pending_completion = std::move(present->completion());
    update();
    return true;
  }

  QSGNode* updatePaintNode(QSGNode* old_node, UpdatePaintNodeData*) override {
    return paint(old_node, boundingRect());
  }
};

// A Quick scene rendered by a render control into a small framebuffer of
// the shared context.
struct rendered_scene {
  QQuickRenderControl control;
  QQuickWindow window{&control};
  std::unique_ptr<QOpenGLFramebufferObject> target;

  void start(QOpenGLContext& context, QQuickItem* root) {
    window.resize(k_target);
    root->setSize(k_target);
    root->setParentItem(window.contentItem());
    control.initialize(&context);
    target = std::make_unique<QOpenGLFramebufferObject>(k_target, QOpenGLFramebufferObject::CombinedDepthStencil);
    window.setRenderTarget(target.get());
  }
  void render() {
    control.polishItems();
    control.sync();
    control.render();
  }
};

// The display, the context, the shared frame with its item and the plain
// Rectangle: made once, kept for the process as a program keeps its window.
struct bench_world {
  QOpenGLContext context;
  QOffscreenSurface surface;
  frame_registry registry;
  frame_testing::recording_owner owner;
  vexa_abi::image_frame_ifc* frame = nullptr;
  rendered_scene video;
  bench_video_item* item = nullptr;
  QQmlEngine engine;
  rendered_scene plain;
  QObject receiver;
  std::vector<uint8_t> source = std::vector<uint8_t>(k_side * k_side * 4, 0x5a);
  std::vector<uint8_t> copy_target = std::vector<uint8_t>(size_t(k_width) * k_height * 4);
  GLuint direct_texture = 0;

  bench_world() {
    frame_bench::make_offscreen_gl_current(context, surface);

    frame = registry.allocate("bench", k_width, k_height, &owner);
    frame->add_ref();
    item = new bench_video_item;
    item->show(registry.attach_view("bench", item));
    video.start(context, item);

    QQmlComponent rectangle(&engine);
    rectangle.setData("import QtQuick 2.12\nRectangle { color: \"steelblue\" }", QUrl());
    plain.start(context, qobject_cast<QQuickItem*>(rectangle.create()));

    gl().glGenTextures(1, &direct_texture);
    // The first rendering builds the subtree and uploads the tile.
    video.render();
    plain.render();
    gl().glFinish();
  }

  QOpenGLFunctions& gl() { return *context.functions(); }

  // The frame's tile into a texture of the benchmark's own, as the video
  // material uploads it.
  void upload_tile_directly() {
    const image_tile& tile = item->image->tiles()[0];
    gl().glBindTexture(GL_TEXTURE_2D, direct_texture);
    gl().glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, tile.rect.width, tile.rect.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                      tile.pixels);
  }

  void write_and_present(const std::vector<vexa_abi::Rect>& rects) {
    source[0]++;
    for (const vexa_abi::Rect& r : rects) frame->write(r, source.data(), k_side * 4);
    frame->present();
    deliver_posted();
  }
};

bench_world& world() {
  static bench_world* made = [] {
    x11_testing::program_display("640x480x24");
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    unsetenv("QT_QUICK_BACKEND");
    static int argc = 1;
    static char name[] = "video_upload_bench";
    static char* argv[] = {name, nullptr};
    new QGuiApplication(argc, argv);  // lives as long as the benchmark
    return new bench_world;
  }();
  return *made;
}

void BM_RowCopyAndPost(benchmark::State& state) {
  bench_world& w = world();
  const std::vector<vexa_abi::Rect> rects = changed_rects(state.range(0));
  for (auto _ : state) {
    w.source[0]++;
    for (const vexa_abi::Rect& r : rects)
      for (int32_t y = 0; y < r.height; ++y)
        std::memcpy(w.copy_target.data() + (size_t(r.y + y) * k_width + r.x) * 4,
                    w.source.data() + size_t(y) * k_side * 4, size_t(r.width) * 4);
    QCoreApplication::postEvent(&w.receiver, new QEvent(QEvent::User));
    deliver_posted();
    benchmark::DoNotOptimize(w.copy_target.data());
  }
}
BENCHMARK(BM_RowCopyAndPost)->Arg(1)->Arg(16);

void BM_WriteAndPresent(benchmark::State& state) {
  bench_world& w = world();
  const std::vector<vexa_abi::Rect> rects = changed_rects(state.range(0));
  for (auto _ : state) w.write_and_present(rects);
  // What is pending goes with one rendering outside the timing.
  w.video.render();
}
BENCHMARK(BM_WriteAndPresent)->Arg(1)->Arg(16);

void BM_WritePresentAndUpload(benchmark::State& state) {
  bench_world& w = world();
  const std::vector<vexa_abi::Rect> rects = changed_rects(state.range(0));
  std::atomic<int64_t> uploads{0};
  set_video_upload_observer([&uploads](const image_ref&, uint64_t, const dirty_region&) { ++uploads; });
  for (auto _ : state) {
    w.write_and_present(rects);
    w.video.render();
    w.gl().glFinish();
  }
  set_video_upload_observer({});
  // One upload of the tile per iteration (the frame is one strip), of the
  // changed rectangles only.
  state.counters["tile_uploads"] = benchmark::Counter(double(uploads.load()), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_WritePresentAndUpload)->Arg(1)->Arg(16);

void BM_DirectTileUploadAndPlainFrame(benchmark::State& state) {
  bench_world& w = world();
  for (auto _ : state) {
    w.upload_tile_directly();
    w.plain.render();
    w.gl().glFinish();
  }
}
BENCHMARK(BM_DirectTileUploadAndPlainFrame);

// The parts of the reference apart, and the video scene drawn without a
// present.
void BM_DirectTileUpload(benchmark::State& state) {
  bench_world& w = world();
  for (auto _ : state) {
    w.upload_tile_directly();
    w.gl().glFinish();
  }
}
BENCHMARK(BM_DirectTileUpload);

void BM_PlainRectangleFrame(benchmark::State& state) {
  bench_world& w = world();
  for (auto _ : state) {
    w.plain.render();
    w.gl().glFinish();
  }
}
BENCHMARK(BM_PlainRectangleFrame);

void BM_VideoFrameWithoutPresent(benchmark::State& state) {
  bench_world& w = world();
  for (auto _ : state) {
    w.video.render();
    w.gl().glFinish();
  }
}
BENCHMARK(BM_VideoFrameWithoutPresent);

// The changed rectangles' upload alone, as the render step makes it.
void BM_SubImageUploadOfTheRects(benchmark::State& state) {
  bench_world& w = world();
  const image_tile& tile = w.item->image->tiles()[0];
  const std::vector<vexa_abi::Rect> rects = changed_rects(state.range(0));
  w.upload_tile_directly();
  w.gl().glPixelStorei(GL_UNPACK_ROW_LENGTH, tile.rect.width);
  for (auto _ : state) {
    for (const vexa_abi::Rect& r : rects)
      w.gl().glTexSubImage2D(GL_TEXTURE_2D, 0, r.x, r.y, r.width, r.height, GL_RGBA, GL_UNSIGNED_BYTE,
                             tile.pixels + size_t(r.y) * tile.stride + size_t(r.x) * 4);
    w.gl().glFinish();
  }
  w.gl().glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}
BENCHMARK(BM_SubImageUploadOfTheRects)->Arg(1)->Arg(16);

// Each row of ours and the row it is measured against.
[[maybe_unused]] const bool g_peers = bench::name_peers({
    {"BM_WriteAndPresent", "BM_RowCopyAndPost"},
    {"BM_WritePresentAndUpload", "BM_DirectTileUploadAndPlainFrame"},
});

}  // namespace
