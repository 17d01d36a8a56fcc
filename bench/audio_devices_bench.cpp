// The audio devices and the system mixer, beside what they stand on:
//  - CPU for one minute of the full chain on the virtual host (one playback
//    channel rendered, its block copied and posted as echo reference, one
//    capture cleaned by the DSP graph with echo cancellation, gain control
//    and ducking, frames handed to a user) beside the DSP graph alone on
//    the same frames; process CPU time, since the chain works on its
//    executor's threads;
//  - loopback latency on a private sound server: a click played by the
//    system mixer on sink "a" until our capture of "a.monitor" hands it
//    over, beside pacat into "a" and parecord of "a.monitor" with the same
//    20 ms blocks; medians in ms;
//  - the voice device's echo cancellation on the same server, playing on
//    "a" and hearing it 40 ms later through a loopback into "b", ERLE over far-only noise after 3 s and the process CPU
//    it took, beside the server's module-echo-cancel with the webrtc
//    canceller on the same signal (its ERLE and the server's CPU).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>
#include <numbers>
#include <random>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>
#include <optional>
#include <thread>
#include <vector>

#include "../audio/src/system/audio_system.h"
#include "audio/system_mixer.h"
#include "bench_peer.h"
#include "audio_host/host.h"
#include "audio_host/virtual_host.h"
#include "audio_testing/pulse_server.h"
#include "base/core/xstd.h"
#include "base/host/init.h"

namespace {

// 3000 blocks of 20 ms are 60 s of audio.
constexpr int k_minute_blocks = 3000;

void start_runtime() {
  // The initializer runs once however many rows call this, and the API is installed before the
  // companion object is built.
  static const bool started = [] {
    vexa::init::install_api();
    static const xstd::init* companion = new xstd::init;  // never released, as in any program
    (void)companion;
    return true;
  }();
  (void)started;
}

// Posts a task and waits until it has run, so on an executor that works in order, whatever was
// queued earlier is done too. Calling it from that executor's only thread would wait forever.
void drain(const vexa::executor& executor) {
  // Shared with the task, because the worker can still be inside set_value when the waiting side
  // wakes and returns; a promise on this stack could be gone by then.
  auto done = std::make_shared<std::promise<void>>();
  auto ran = done->get_future();
  executor.execute(vexa::runnable_of([done] { done->set_value(); }));
  ran.wait();
}

// Renders a steady sine, or the click used for latency when the frequency is 0. Position comes
// from a running frame counter and not from the block, so the sine continues without a jump across
// blocks. The public atomics let a benchmark thread arm a click while another thread renders.
class tone_stream final : public brenlo::i_audio_stream {
public:
  explicit tone_stream(double hz, double level = 0.3) : hz_(hz), level_(level) {}
  uint32_t read(uint32_t count, netbuf& out, bool&) override {
    std::vector<int16_t> block(size_t{count} * format_.channels);
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t now = at_++;
      // Loaded again for each frame, so a click armed while a block is being rendered still takes
      // effect within it.
      const uint64_t click = click_at_;
      const bool in_click = now >= click && now < click + k_click_frames;
      // The click peaks at 0.9 * 32767, about 29490, well above the threshold of 8000 that the
      // listener uses.
      const double v = hz_ == 0 ? (in_click ? 0.9 : 0.0)
                                : level_ * std::sin(2 * std::numbers::pi * hz_ * double(now) / format_.rate);
      for (uint32_t c = 0; c < format_.channels; ++c) block[size_t{i} * format_.channels + c] = int16_t(v * 32767);
      // Stamps the moment the click's first frame is rendered, not when it is heard, so the
      // measured latency includes any buffering after the render.
      if (now == click) clicked_ns = std::chrono::steady_clock::now().time_since_epoch().count();
    }
    out.append(reinterpret_cast<const char*>(block.data()), int(block.size() * 2));
    return count;
  }
  brenlo::audio_format output_format() override { return format_; }
  void set_output_format(const brenlo::audio_format& format) override { format_ = format; }

  // A tone of 0 Hz is silence with a click of 2 ms at this frame, whose
  // render time is kept.
  static constexpr uint64_t k_click_frames = 32;
  // The starting value is a frame number no run reaches, kept 32 below the maximum so that adding
  // the click's length doesn't wrap round to zero.
  std::atomic<uint64_t> click_at_{~uint64_t{0} - k_click_frames};
  // Raw steady_clock ticks; the reader must rebuild the time point with the same clock's duration
  // type.
  std::atomic<int64_t> clicked_ns{0};
  std::atomic<uint64_t> at_{0};

private:
  const double hz_;
  const double level_;
  brenlo::audio_format format_;
};

class counting_user final : public brenlo::i_audio_dsp_capture_sink {
public:
  void device_opened(const std::string&, const brenlo::shared_audio_format&, const vexa::executor&) override {}
  void device_closed(const vexa::exception*) override {}
  void dsp_frame(const brenlo::audio_dsp_packet& packet) override {
    benchmark::DoNotOptimize(packet.data.size());
    ++frames;
  }
  // Atomic because frames may be delivered on an executor thread while the benchmark thread reads
  // the count.
  std::atomic<int> frames{0};
};

// Collects the announced devices so a benchmark can look them up. Devices are never taken out
// again, since removals are ignored. The mutex covers the list because announcements and lookups
// can come from different threads.
class null_sink final : public brenlo::i_audio_system_sink {
public:
  void system_started(const std::string&) override {}
  void device_added(const vexa::refc_obj<brenlo::i_audio_device_info>& info,
                    vexa::refc_obj<brenlo::i_audio_device_info_sink>*) override {
    const std::lock_guard<std::mutex> lock(mutex);
    devices.push_back(info);
  }
  void device_removed(const vexa::refc_obj<brenlo::i_audio_device_info>&) override {}
  // Gives the first device that matches both type and id, or an empty reference if there is none.
  // Callers use type 0 for capture and 1 for playback, and must have drained the system's executor
  // first.
  vexa::refc_obj<brenlo::i_audio_device_info> find(uint32_t type, const std::string& id) {
    const std::lock_guard<std::mutex> lock(mutex);
    for (const auto& info : devices) {
      if (info->type() == type && info->id() == id) return info;
    }
    return {};
  }
  std::mutex mutex;
  std::vector<vexa::refc_obj<brenlo::i_audio_device_info>> devices;
};

void BM_FullChainOneMinute(benchmark::State& state) {
  start_runtime();
  for (auto _ : state) {
    auto host = std::make_shared<audio_host::virtual_host>();
    audio_host::virtual_device mic;
    mic.id = mic.name = "mic";
    // The 300 Hz tone plays the part of the local talker, while the 440 Hz channel created below
    // is the far end that returns as echo.
    mic.tone_hz = 300;
    mic.tone_level = 0.1;
    host->add_device(mic);
    audio_host::virtual_device spk;
    spk.id = spk.name = "spk";
    spk.dir = audio_host::direction::playback;
    host->add_device(spk);
    // 40 ms is 640 samples at 16 kHz, and a factor of 0.5 is about -6 dB; the row with the graph
    // alone builds its near signal from the same two numbers.
    host->set_echo_path("mic", "spk", 40, 0.5f);
    vexa::refc_obj<null_sink> sink(new null_sink);
    vexa::refc_obj<brenlo::linux_audio_system> system(new brenlo::linux_audio_system(host, sink));
    // Lets the system's queued work finish, so that the sink has heard of the devices before find
    // is called on it.
    drain(system->executor());
    auto mixer = brenlo::create_system_mixer(system, brenlo::audio_frame_format(), {});
    mixer->set_auto_gain(true);
    mixer->set_echo_cancelation(true);
    mixer->set_playback_device(sink->find(1, "spk"));
    auto channel = mixer->create_playback_channel(vexa::refc_obj<tone_stream>(new tone_stream(440)), {});
    vexa::refc_obj<counting_user> user(new counting_user);
    auto capture = mixer->create_capture(sink->find(0, "mic"), user);
    // One drain covers only what was queued when it was posted. Opening devices can post further
    // tasks from within tasks, so several rounds are made before audio starts to flow.
    for (int i = 0; i < 8; ++i) drain(mixer->executor());
    for (int block = 0; block < k_minute_blocks; ++block) {
      // Playback runs before capture within a block, so the far audio exists when its echo is due.
      // Nothing paces this loop: the virtual host is driven by hand, and a minute of audio goes
      // through as fast as the CPU allows.
      host->run_playback("spk", 320);
      host->run_capture("mic");
    }
    // The last blocks may still be on the executor, and the frame count would come out short if it
    // were read before they are through.
    for (int i = 0; i < 4; ++i) drain(mixer->executor());
    state.counters["frames"] = user->frames.load();
  }
}
// Process CPU time is summed over the threads of the process, so work moved to executors isn't
// missed as it would be with the main thread's time alone.
BENCHMARK(BM_FullChainOneMinute)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(3);

void BM_DspGraphAloneOneMinute(benchmark::State& state) {
  start_runtime();
  // The same far tone and near signal (its own tone plus the echo 40 ms
  // late at -6 dB) as the chain above.
  std::vector<int16_t> far(size_t{k_minute_blocks} * 320), near(far.size());
  for (size_t i = 0; i < far.size(); ++i) {
    far[i] = int16_t(0.3 * 32767 * std::sin(2 * std::numbers::pi * 440 * double(i) / 16000));
    // Brings the far sample back to the range of -1 to 1 before halving it. The peak of the sum is
    // 0.1 + 0.5 * 0.3 = 0.25, so the clamp below is never reached.
    const double echo = i >= 640 ? 0.5 * far[i - 640] / 32767.0 : 0;
    near[i] = int16_t(32767 * std::clamp(0.1 * std::sin(2 * std::numbers::pi * 300 * double(i) / 16000) + echo, -1.0, 1.0));
  }
  for (auto _ : state) {
    auto graph = brenlo::create_speex_dsp();
    brenlo::audio_dsp_options options;
    options.auto_gain = true;
    options.echo_cancelation = true;
    options.echo_ducking = true;
    graph->set_options(options);
    brenlo::audio_dsp_packet packet{brenlo::shared_audio_format::make(), netbuf(),
                                    vexa::refc_obj<brenlo::audio_dsp_metrics>(new brenlo::audio_dsp_metrics)};
    int frames = 0;
    // No check for a short tail is needed, because the signals were sized as exactly 3000 * 320
    // samples.
    for (size_t at = 0; at < far.size(); at += 320) {
      graph->put_playback(netbuf::from_buffer(reinterpret_cast<const char*>(far.data() + at), 640));
      graph->put_capture(netbuf::from_buffer(reinterpret_cast<const char*>(near.data() + at), 640));
      while (graph->get_frame(packet)) ++frames;
    }
    state.counters["frames"] = frames;
  }
}
BENCHMARK(BM_DspGraphAloneOneMinute)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(3);

// Takes a copy, so sorting leaves the caller's order alone. An even count gives the upper of the
// two middle values: 1, 2, 3, 4 yields 3. An empty list gives 0, so a median of 0 ms means that no
// click was heard.
double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

audio_testing::pulse_server& bench_server() {
  // One server is started at the first call and shared by the rows that need it. The environment
  // variable is set before returning, so this must be called before open_host for the connection
  // to reach the private server.
  static audio_testing::pulse_server server;
  ::setenv("PULSE_SERVER", server.address().c_str(), 1);
  return server;
}

void BM_LoopbackLatencyOurs(benchmark::State& state) {
  start_runtime();
  bench_server();
  auto host = audio_host::open_host();
  if (!host) {
    state.SkipWithError("no sound server");
    return;
  }
  vexa::refc_obj<null_sink> sink(new null_sink);
  vexa::refc_obj<brenlo::linux_audio_system> system(new brenlo::linux_audio_system(host, sink));
  drain(system->executor());
  auto mixer = brenlo::create_system_mixer(system, brenlo::audio_frame_format(), {});
  mixer->set_playback_device(sink->find(1, "a"));
  vexa::refc_obj<tone_stream> clicks(new tone_stream(0));
  auto channel = mixer->create_playback_channel(clicks, {});

  // Our capture of the monitor: the time the block holding the click
  // arrives.
  class arrival final : public brenlo::i_audio_capture_sink {
  public:
    void device_opened(const std::string&, const brenlo::shared_audio_format&, const vexa::executor&) override {}
    void device_closed(const vexa::exception*) override {}
    // Looks for the first sample above about a quarter of full scale. Since the block arrives as a
    // whole, the time kept is that of its delivery, not the click's place inside it.
    void device_packet(const brenlo::audio_packet& packet) override {
      const std::string bytes = packet.data.to_string();
      for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        int16_t v;
        // Copied because the bytes of a string carry no promise of alignment for 16-bit reads.
        std::memcpy(&v, bytes.data() + i, 2);
        if (std::abs(v) > 8000) {
          const std::lock_guard<std::mutex> lock(mutex);
          // Only the first hit since the last reset counts, as a click lying across two blocks
          // would otherwise overwrite its own arrival time.
          if (!heard) heard = std::chrono::steady_clock::now();
          return;
        }
      }
    }
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> heard;
  };
  vexa::refc_obj<arrival> ear(new arrival);
  auto capture = system->open_capture(sink->find(0, "a.monitor"), ear);
  // Gives both streams half a second to open and settle before the first click is armed.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<double> latencies;
  for (auto _ : state) {
    {
      // The old arrival has to be cleared before the next click is armed; otherwise the wait below
      // would end at once on the previous result.
      const std::lock_guard<std::mutex> lock(ear->mutex);
      ear->heard.reset();
    }
    // 1600 frames ahead is 100 ms at 16 kHz, which keeps the click in frames that are still to be
    // rendered.
    clicks->click_at_ = clicks->at_.load() + 1600;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      // The lock is taken anew on each turn and released before the sleep, so the capture callback
      // can get in. The 1 ms polling doesn't blur the result, because the callback stamps the time
      // itself.
      const std::lock_guard<std::mutex> lock(ear->mutex);
      if (ear->heard || std::chrono::steady_clock::now() > deadline) break;
    }
    const std::lock_guard<std::mutex> lock(ear->mutex);
    const std::chrono::steady_clock::time_point clicked{std::chrono::steady_clock::duration(clicks->clicked_ns.load())};
    // A click that didn't arrive within 5 s adds no value, so the median is taken over those that
    // were heard.
    if (ear->heard) latencies.push_back(std::chrono::duration<double, std::milli>(*ear->heard - clicked).count());
    // Leaves time for the rest of the click to pass, so that it isn't mistaken for the next one
    // after the reset.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  state.counters["median_ms"] = median(latencies);
  capture->close();
}
BENCHMARK(BM_LoopbackLatencyOurs)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LoopbackLatencyPacatIntoParecord(benchmark::State& state) {
  auto& server = bench_server();
  const std::string env = "PULSE_SERVER=" + server.address() + " ";
  FILE* recorder = ::popen((env + "parecord -d a.monitor --raw --format=s16le --rate=16000 --channels=1 "
                                  "--latency-msec=20 --process-time-msec=20")
                               .c_str(),
                           "r");
  FILE* player = ::popen((env + "pacat -d a --raw --format=s16le --rate=16000 --channels=1 --latency-msec=20 "
                               "--process-time-msec=20")
                             .c_str(),
                         "w");
  if (!recorder || !player) {
    state.SkipWithError("pacat or parecord did not start");
    return;
  }
  std::atomic<bool> ending{false};
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> heard;
  std::thread reading([&] {
    int16_t block[320];
    // Each read blocks until 320 samples, or 20 ms, are in, so the ending flag is looked at once
    // per block. A short read means that the recorder has gone and ends the thread as well.
    while (!ending && std::fread(block, 2, 320, recorder) == 320) {
      for (const int16_t v : block) {
        if (std::abs(v) > 8000) {
          const std::lock_guard<std::mutex> lock(mutex);
          if (!heard) heard = std::chrono::steady_clock::now();
          break;
        }
      }
    }
  });
  // pacat is fed 20 ms blocks in real time, silence but for the click.
  std::vector<double> latencies;
  std::vector<int16_t> silence(320, 0), click(320, 0);
  // 32 samples are 2 ms at 16 kHz, the same length as the click of tone_stream and nearly the same
  // height.
  std::fill(click.begin(), click.begin() + 32, int16_t(29000));
  auto next = std::chrono::steady_clock::now();
  const auto feed = [&](const std::vector<int16_t>& block) {
    // The schedule advances from the previous due time and not from now, so a late wake-up is made
    // up in the next block and delays don't add up.
    next += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(next);
    std::fwrite(block.data(), 2, block.size(), player);
    // Without the flush the 640 bytes could sit in the stdio buffer and reach pacat in a later,
    // larger write.
    std::fflush(player);
  };
  // 25 blocks are 500 ms of silence, which lets both programs start and fill their buffers before
  // anything is measured.
  for (int i = 0; i < 25; ++i) feed(silence);
  for (auto _ : state) {
    {
      const std::lock_guard<std::mutex> lock(mutex);
      heard.reset();
    }
    feed(click);
    // Taken after the block has been written, so the wait for the block's slot in the schedule
    // isn't counted as latency.
    const auto sent = std::chrono::steady_clock::now();
    // Keeps the stream fed for another 500 ms, which is also the time the click has to reach the
    // reader before the result is looked at.
    for (int i = 0; i < 25; ++i) feed(silence);
    const std::lock_guard<std::mutex> lock(mutex);
    if (heard) latencies.push_back(std::chrono::duration<double, std::milli>(*heard - sent).count());
  }
  state.counters["median_ms"] = median(latencies);
  // parecord keeps writing, so the reader sees the end at once; closing
  // its pipe then ends it.
  ending = true;
  ::pclose(player);
  // The reader uses the recorder's pipe, so it must have finished before that pipe is closed.
  reading.join();
  ::pclose(recorder);
}
BENCHMARK(BM_LoopbackLatencyPacatIntoParecord)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

// Far-end noise bursts of changing loudness, as both cancellers get them.
std::vector<float> far_noise(size_t count) {
  // The fixed seed makes repeated calls return the same samples, so both cancellers work on one
  // signal without passing it around.
  std::mt19937 random(11);
  std::normal_distribution<float> noise(0, 1);
  std::vector<float> out(count);
  for (size_t i = 0; i < count; ++i) {
    // The level changes every 3200 samples, or 200 ms, through 0.05, 0.15 and 0.25, and then
    // starts over.
    const float level = 0.05f + 0.1f * float((i / 3200) % 3);
    out[i] = std::clamp(level * noise(random), -1.0f, 1.0f);
  }
  return out;
}

// A plain sum of squares, not divided by the count, so two results may be compared only over
// equally long spans.
double energy(const float* samples, size_t count) {
  double sum = 0;
  for (size_t i = 0; i < count; ++i) sum += double(samples[i]) * samples[i];
  return sum;
}

double cpu_seconds_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The second field of the stat line is the command name in parentheses, which may itself contain
  // spaces or parentheses. Parsing therefore starts after the last closing one.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Skipping the parenthesis and the space makes field 3 the first one read. Fields 14 and 15 are
  // user and system time in clock ticks: at 100 ticks per second, 200 and 50 make 2.5 s.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / double(::sysconf(_SC_CLK_TCK));
}

// User plus system time of the process with its threads, counted from its start, so only the
// difference between two calls is of use.
double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The first 3 s are left to the canceller to adapt, and the other 3 s are measured.
constexpr size_t k_echo_seconds = 6;

// The echo path of both cancellers: what sink "a" plays comes back, 40 ms
// later, through a loopback into sink "b", whose monitor is the
// microphone. (The server's canceller refuses a sink and its own monitor.)
void load_echo_path(audio_testing::pulse_server& server) {
  // Loaded once for both rows; a second loopback would put the same echo into sink "b" twice.
  static const bool loaded = [&] {
    server.run("pactl load-module module-loopback source=a.monitor sink=b latency_msec=40");
    return true;
  }();
  (void)loaded;
}

void BM_VoiceDeviceEchoOnTheServer(benchmark::State& state) {
  start_runtime();
  auto& server = bench_server();
  load_echo_path(server);
  // Makes the monitor of "b" the default microphone, the same source that the peer names as its
  // master. The default is put back to "tone" at the end of the row.
  server.run("pactl set-default-source b.monitor");
  auto host = audio_host::open_host();
  if (!host) {
    state.SkipWithError("no sound server");
    return;
  }
  for (auto _ : state) {
    vexa::refc_obj<null_sink> sink(new null_sink);
    vexa::refc_obj<brenlo::linux_audio_system> system(new brenlo::linux_audio_system(host, sink));
    drain(system->executor());
    class player final : public brenlo::i_audio_playback_sink {
    public:
      void device_opened(const std::string&, const brenlo::shared_audio_format&, const vexa::executor&) override {}
      void device_closed(const vexa::exception*) override {}
      void device_progress(uint32_t) override {}
      // Writes one float per frame, so the stream is taken to be mono. The modulo starts the noise
      // again after 96000 samples, and the full count is always returned, so playback doesn't run
      // dry.
      uint32_t render(void* buffer, uint32_t frames) override {
        auto* out = static_cast<float*>(buffer);
        for (uint32_t i = 0; i < frames; ++i) out[i] = far[at++ % far.size()];
        return frames;
      }
      std::vector<float> far = far_noise(16000 * k_echo_seconds);
      size_t at = 0;
    };
    class collector final : public brenlo::i_audio_capture_sink {
    public:
      void device_opened(const std::string&, const brenlo::shared_audio_format&, const vexa::executor&) override {}
      void device_closed(const vexa::exception*) override {}
      void device_packet(const brenlo::audio_packet& packet) override {
        const std::string bytes = packet.data.to_string();
        const std::lock_guard<std::mutex> lock(mutex);
        const size_t at = out.size();
        // Samples are 4-byte floats here. The vector grows by whole samples and only that many
        // bytes are copied, so a stray tail can't run past its end.
        out.resize(at + bytes.size() / 4);
        std::memcpy(out.data() + at, bytes.data(), bytes.size() / 4 * 4);
      }
      std::mutex mutex;
      std::vector<float> out;
    };
    vexa::refc_obj<player> far(new player);
    vexa::refc_obj<collector> near(new collector);
    const double cpu_before = own_cpu_seconds();
    // Capture is opened before playback, so the beginning of the far signal isn't missed.
    auto capture = system->open_capture(sink->find(0, "system"), near);
    auto playback = system->open_playback(sink->find(1, "system"), far);
    std::this_thread::sleep_for(std::chrono::seconds(k_echo_seconds));
    capture->close();
    playback->close();
    // Waits for work still queued by the two closes, so that it is included in the CPU figure and
    // done before the recording is judged.
    drain(system->executor());
    state.counters["cpu_s"] = own_cpu_seconds() - cpu_before;
    const std::lock_guard<std::mutex> lock(near->mutex);
    // Starts at sample 48000 and stops at 96000 at most. If the recording has nothing beyond the
    // first 3 s, the row is reported as an error instead of giving a figure.
    const size_t from = 16000 * 3, to = std::min(near->out.size(), size_t{16000} * k_echo_seconds);
    if (to <= from) {
      state.SkipWithError("too little captured");
      return;
    }
    const double heard = energy(far->far.data() + from, to - from);
    // The far signal stands for the echo as it would be without cancelling: if its energy is 1000
    // times the residue's, the result is 30 dB. The floor of 1e-12 avoids dividing by zero when
    // the capture is pure silence.
    state.counters["erle_db"] = 10 * std::log10(heard / std::max(energy(near->out.data() + from, to - from), 1e-12));
  }
  server.run("pactl set-default-source tone");
}
BENCHMARK(BM_VoiceDeviceEchoOnTheServer)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ServerEchoCancelWebrtc(benchmark::State& state) {
  auto& server = bench_server();
  load_echo_path(server);
  // pactl prints the index of the loaded module, which is kept to unload exactly that module at
  // the end.
  const std::string module = server.run(
      "pactl load-module module-echo-cancel aec_method=webrtc source_master=b.monitor sink_master=a "
      "source_name=ec_source sink_name=ec_sink rate=16000 channels=1");
  const std::string folder = server.folder();
  const std::vector<float> far = far_noise(16000 * k_echo_seconds);
  std::vector<int16_t> far_s16(far.size());
  // far_noise clamps to the range of -1 to 1, so the scaled value stays within 32767 either way
  // and fits 16 bits.
  for (size_t i = 0; i < far.size(); ++i) far_s16[i] = int16_t(std::lround(far[i] * 32767));
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before pacat opens it.
  std::ofstream(folder + "/far.raw", std::ios::binary)
      .write(reinterpret_cast<const char*>(far_s16.data()), std::streamsize(far_s16.size() * 2));
  for (auto _ : state) {
    // The canceller runs inside the sound server, so its cost is read from that process and not
    // from this one.
    const double cpu_before = cpu_seconds_of(server.pid());
    // pacat plays in the background while parecord records until timeout stops it after 6 s. The
    // closing wait lets pacat finish and, having no operands, returns zero, so the status timeout
    // gives on expiry isn't the command's result.
    server.run("pacat -d ec_sink --raw --format=s16le --rate=16000 --channels=1 " + folder + "/far.raw & " +
               "timeout " + std::to_string(k_echo_seconds) +
               " parecord -d ec_source --raw --format=float32le --rate=16000 --channels=1 " + folder +
               "/near.raw; wait");
    state.counters["server_cpu_s"] = cpu_seconds_of(server.pid()) - cpu_before;
    std::ifstream file(folder + "/near.raw", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<float> near(bytes.size() / 4);
    std::memcpy(near.data(), bytes.data(), near.size() * 4);
    // Bounded by both signals, so the two energies below cover the same number of samples.
    const size_t from = 16000 * 3, to = std::min(near.size(), far.size());
    if (to <= from) {
      state.SkipWithError("too little recorded");
      return;
    }
    state.counters["erle_db"] =
        10 * std::log10(energy(far.data() + from, to - from) / std::max(energy(near.data() + from, to - from), 1e-12));
  }
  server.run("pactl unload-module " + module);
}
BENCHMARK(BM_ServerEchoCancelWebrtc)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Each row of ours and the row it is measured against.
[[maybe_unused]] const bool g_peers = bench::name_peers({
    {"BM_FullChainOneMinute", "BM_DspGraphAloneOneMinute"},
    {"BM_LoopbackLatencyOurs", "BM_LoopbackLatencyPacatIntoParecord"},
    {"BM_VoiceDeviceEchoOnTheServer", "BM_ServerEchoCancelWebrtc"},
});

}  // namespace
