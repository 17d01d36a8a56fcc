// Capturing a 1920 x 1080 Xvfb screen at 10 frames per second with one
// small change per frame: the X11 capture driver (reading what DAMAGE
// reports, or comparing the whole screen without it) beside
// `ffmpeg -f x11grab -framerate 10` on the same display in the same run.
//
// Each iteration is one frame period of 100 ms: a client draws a 32 x 32
// square at a new place, and the driver grabs once (ffmpeg grabs on its
// own clock). The counter cpu_ms_per_frame is the CPU time of the process
// that captures (this one for the driver, which includes the drawing
// client's few requests; ffmpeg's from /proc/PID/stat) over the frames;
// the ffmpeg row also gives the driver's share of ffmpeg's CPU time.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_peer.h"
#include "bench_runtime.h"
#include "vskr_x11/capture_driver.h"
#include "x11_testing/capture_client.h"
#include "x11_testing/x_servers.h"

namespace {

constexpr auto k_period = std::chrono::milliseconds(100);
constexpr int k_frames = 100;

struct display_under_test {
  x11_testing::xvfb server{"1920x1080x24"};
  std::unique_ptr<x11_testing::x_client> client;
  int frame = 0;

  display_under_test() {
    if (!server.ready()) return;
    setenv("DISPLAY", server.display().c_str(), 1);
    client = std::make_unique<x11_testing::x_client>(server.display());
    client->fill({0, 0, 1920, 1080}, 0x336699);
  }

  // The frame's small change.
  void draw() {
    ++frame;
    client->fill({(frame * 97) % (1920 - 32), (frame * 53) % (1080 - 32), 32, 32},
                 (frame & 1) ? 0xFFCC00u : 0x00CCFFu);
  }
};

display_under_test& display() {
  static display_under_test d;
  return d;
}

double process_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// utime + stime of another process, from its /proc/PID/stat.
double child_cpu_ms(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks; fields count from after its ')'.
  std::istringstream fields(all.substr(all.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks * 1e3 / double(sysconf(_SC_CLK_TCK));
}

// Runs one frame period per iteration, pacing on the wall clock.
template <class F>
void frames(benchmark::State& state, F each) {
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    each();
    next += k_period;
    std::this_thread::sleep_until(next);
  }
}

double g_driver_ms_per_frame = 0;

void BM_x11_driver(benchmark::State& state) {
  bench::start_runtime();
  display_under_test& d = display();
  if (!d.client) {
    state.SkipWithError("no Xvfb");
    return;
  }
  const vexa::refc_obj<vskr::x11_driver> driver(new vskr::x11_driver());
  vskr::encoder_settings settings;
  // 0: with DAMAGE; 1: the comparison of the whole screen.
  settings.desktop_driver = uint32_t(state.range(0));
  driver->set_settings(settings);
  driver->open();
  driver->grab(vskr::grab_request{});
  std::this_thread::sleep_for(k_period);
  const double before = process_cpu_ms();
  frames(state, [&] {
    d.draw();
    benchmark::DoNotOptimize(driver->grab(vskr::grab_request{}));
  });
  const double per_frame = (process_cpu_ms() - before) / double(state.iterations());
  state.counters["cpu_ms_per_frame"] = per_frame;
  if (state.range(0) == 0) g_driver_ms_per_frame = per_frame;
}

void BM_ffmpeg_x11grab(benchmark::State& state) {
  bench::start_runtime();
  display_under_test& d = display();
  if (!d.client) {
    state.SkipWithError("no Xvfb");
    return;
  }
  const x11_testing::scratch folder;
  // Raw frames to the null muxer: the capture's cost, no encoder's.
  x11_testing::child ffmpeg({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "x11grab", "-framerate", "10",
                             "-video_size", "1920x1080", "-i", d.server.display(), "-c:v", "rawvideo", "-f", "null",
                             "-"},
                            {}, folder.file("ffmpeg"));
  if (ffmpeg.pid() <= 0) {
    state.SkipWithError("ffmpeg did not start");
    return;
  }
  // Past its start-up, which is no capture.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double before = child_cpu_ms(ffmpeg.pid());
  frames(state, [&] { d.draw(); });
  const double per_frame = (child_cpu_ms(ffmpeg.pid()) - before) / double(state.iterations());
  state.counters["cpu_ms_per_frame"] = per_frame;
  if (per_frame > 0) state.counters["driver_share_of_ffmpeg"] = g_driver_ms_per_frame / per_frame;
}

}  // namespace

BENCHMARK(BM_x11_driver)->Arg(0)->Arg(1)->Iterations(k_frames)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ffmpeg_x11grab)->Iterations(k_frames)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each row of ours and the row it is measured against.
[[maybe_unused]] const bool g_peers = bench::name_peers({
    {"BM_x11_driver", "BM_ffmpeg_x11grab"},
});
