// The program's "QuorVideoOutput" item showing a changed rectangle of a
// full-HD frame that has an input owner (one strip, one tile), with the
// shared frames (the multi-window flag on) beside the single-view frames
// (the flag off). The start-up selects the frames once per process, so the
// program runs itself as a child per implementation, alternating them round
// by round, and prints the median of each row per implementation and their
// ratio (single-view over shared). A child renders through a render control
// into a framebuffer of its own context, on an Xvfb display of its own with
// Mesa; every row that draws ends with glFinish.
//
//   video_item_frames_bench [--rounds=N] [benchmark options]   the comparison
//                                                          (default 5 rounds)
//   video_item_frames_bench --frames=shared|single [benchmark options]

#include <benchmark/benchmark.h>

#include <QCoreApplication>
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
#include <QRect>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "frame_testing.h"
#include "support/frame_bench_rects.h"
#include "support/offscreen_gl.h"
#include "qml_lumvar/video/frame_registry.h"
#include "x11_testing/x_servers.h"

namespace {

using frame_bench::changed_rects;
using frame_bench::k_height;
using frame_bench::k_side;
using frame_bench::k_width;
const QSize k_target(256, 144);

// The display, the context, the frame and the selected implementation's
// item in a render-control window: made once, kept for the process as a
// program keeps its window.
struct item_world {
  QOpenGLContext context;
  QOffscreenSurface surface;
  frame_testing::recording_owner owner;
  vexa_abi::image_frame_ifc* frame = nullptr;
  QQmlEngine engine;
  QQuickRenderControl control;
  QQuickWindow window{&control};
  std::unique_ptr<QOpenGLFramebufferObject> target;
  QQuickItem* item = nullptr;
  std::vector<uint8_t> source = std::vector<uint8_t>(k_side * k_side * 4, 0x5a);

  item_world() {
    frame_bench::make_offscreen_gl_current(context, surface);

    frame = frame_registry::instance()->allocate("bench", k_width, k_height, &owner);
    frame->add_ref();
    QQmlComponent component(&engine);
    component.setData("import QuorLumvar 1.0\nQuorVideoOutput {}", QUrl());
    item = qobject_cast<QQuickItem*>(component.create());
    if (!item) {
      std::fprintf(stderr, "%s\n", component.errorString().toUtf8().constData());
      std::exit(1);
    }
    window.resize(k_target);
    item->setSize(k_target);
    item->setParentItem(window.contentItem());
    control.initialize(&context);
    target = std::make_unique<QOpenGLFramebufferObject>(k_target, QOpenGLFramebufferObject::CombinedDepthStencil);
    window.setRenderTarget(target.get());
    item->setProperty("path", "bench");
    // The single-view item takes the frame's image through its queue, the
    // shared frames' item may fit it on a timer.
    const QRect fitted(QPoint(0, 0), k_target);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (item->property("viewPortRect").toRect() != fitted) {
      if (std::chrono::steady_clock::now() > end) {
        std::fprintf(stderr, "the item did not fit the frame\n");
        std::exit(1);
      }
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    // The first rendering builds the subtree and uploads the tile.
    render();
    gl().glFinish();
  }

  QOpenGLFunctions& gl() { return *context.functions(); }

  void render() {
    control.polishItems();
    control.sync();
    control.render();
  }

  void write_and_present(const std::vector<vexa_abi::Rect>& rects) {
    source[0]++;
    for (const vexa_abi::Rect& r : rects) frame->write(r, source.data(), k_side * 4);
    frame->present();
    // Delivering for one receiver alone would leave the delivered entries
    // in Qt's list, which every later delivery walks.
    QCoreApplication::sendPostedEvents();
  }
};

item_world& world() {
  static item_world* made = new item_world;
  return *made;
}

void BM_ItemWriteAndPresent(benchmark::State& state) {
  item_world& w = world();
  const std::vector<vexa_abi::Rect> rects = changed_rects(state.range(0));
  for (auto _ : state) w.write_and_present(rects);
  // What is pending goes with one rendering outside the timing.
  w.render();
}
BENCHMARK(BM_ItemWriteAndPresent)->Arg(1)->Arg(16);

void BM_ItemWritePresentAndRender(benchmark::State& state) {
  item_world& w = world();
  const std::vector<vexa_abi::Rect> rects = changed_rects(state.range(0));
  for (auto _ : state) {
    w.write_and_present(rects);
    w.render();
    w.gl().glFinish();
  }
}
BENCHMARK(BM_ItemWritePresentAndRender)->Arg(1)->Arg(16);

void BM_ItemRenderWithoutPresent(benchmark::State& state) {
  item_world& w = world();
  for (auto _ : state) {
    w.render();
    w.gl().glFinish();
  }
}
BENCHMARK(BM_ItemRenderWithoutPresent);

// One child's rows: name to real time per iteration, in its time unit.
// options are the benchmark options the comparison was given, quoted.
std::map<std::string, double> run_child(const std::string& self, const char* frames, const std::string& options) {
  const std::string command =
      "'" + self + "' --frames=" + frames + options + " --benchmark_format=csv 2>/dev/null";
  std::map<std::string, double> rows;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return rows;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe)) {
    // "name",iterations,real_time,cpu_time,time_unit,...
    if (line[0] != '"') continue;
    std::istringstream fields(line);
    std::string name, iterations, real_time;
    std::getline(fields, name, ',');
    std::getline(fields, iterations, ',');
    std::getline(fields, real_time, ',');
    if (name.size() < 2 || real_time.empty()) continue;
    rows[name.substr(1, name.size() - 2)] = std::strtod(real_time.c_str(), nullptr);
  }
  ::pclose(pipe);
  return rows;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int compare(const std::string& self, int rounds, const std::string& options) {
  std::map<std::string, std::vector<double>> times[2];
  const char* const kinds[2] = {"shared", "single"};
  for (int round = 0; round < rounds; ++round) {
    // Each implementation goes first every other round.
    for (int k = 0; k < 2; ++k) {
      const int kind = (round + k) % 2;
      for (const auto& [name, time] : run_child(self, kinds[kind], options)) times[kind][name].push_back(time);
    }
  }
  std::printf("%-36s %14s %14s %8s\n", "row (median real time, ns)", "shared", "single-view", "ratio");
  int status = 0;
  for (const auto& [name, shared] : times[0]) {
    const auto single = times[1].find(name);
    if (single == times[1].end() || single->second.size() != shared.size()) {
      std::printf("%-36s missing in a run\n", name.c_str());
      status = 1;
      continue;
    }
    const double a = median(shared), b = median(single->second);
    std::printf("%-36s %14.0f %14.0f %8.3f\n", name.c_str(), a, b, b / a);
  }
  if (times[0].empty()) {
    std::fprintf(stderr, "no child run gave rows\n");
    status = 1;
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const char* frames = nullptr;
  int rounds = 5;
  std::string options;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--frames=", 9) == 0) {
      frames = argv[i] + 9;
    } else if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
      rounds = std::max(1, std::atoi(argv[i] + 9));
    } else if (std::strncmp(argv[i], "--benchmark_", 12) == 0 && !std::strchr(argv[i], '\'')) {
      options += std::string(" '") + argv[i] + "'";
    }
  }
  if (!frames) return compare(argv[0], rounds, options);

  x11_testing::program_display("640x480x24");
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  unsetenv("QT_QUICK_BACKEND");
  static int qt_argc = 1;
  static char name[] = "video_item_frames_bench";
  static char* qt_argv[] = {name, nullptr};
  new QGuiApplication(qt_argc, qt_argv);  // lives as long as the benchmark
  {
    const auto switches = frame_testing::select_shared_frames(std::strcmp(frames, "single") == 0 ? 0 : -1);
    image_ref_startup();
  }
  const frame_registry_kind wanted =
      std::strcmp(frames, "single") == 0 ? frame_registry_kind::single_view : frame_registry_kind::shared_frames;
  if (!frame_registry::instance_of(wanted)) {
    std::fprintf(stderr, "the start-up did not select the %s frames\n", frames);
    return 1;
  }
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i)
    if (std::strncmp(argv[i], "--frames=", 9) != 0) args.push_back(argv[i]);
  int bench_argc = static_cast<int>(args.size());
  benchmark::Initialize(&bench_argc, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
