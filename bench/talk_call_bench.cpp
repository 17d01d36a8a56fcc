// An audio call between two session demo programs through the local grid,
// each with the talk bundle, beside an in-process loop of the same voice
// chain. The desk's microphone speaks a 20 ms burst of 1 kHz every 500 ms
// (the client's is silent), and everything runs at real-time pace.
//
// Rows:
// - BM_CallMouthToEar/virtual: each iteration is one burst, its time the
//   mouth-to-ear time: from the burst's first sample entering the desk's
//   capture to its onset in what the client's speaker played (the first
//   sample above a quarter of the burst's amplitude). Both programs run on
//   the virtual sound device without its voice device, so that the call
//   takes the plain microphone and speaker. Echo cancellation and gain
//   control are on by default; each side's stored preferences turn both
//   off, as a user would, so that the capture runs neither, as the loop
//   runs neither (the preprocessor's noise suppression and speech
//   detection always run). A side that does not print both as "setting
//   KEY false" ends the row. The device writes the time of each block it
//   took or played beside its files, on the machine's monotonic clock.
//   p50_ms and p90_ms are the quantiles, lost the bursts never heard.
// - BM_CallAudioCpu/desk, /client: each iteration is one second of the
//   call, its time the CPU time of the side's bundle threads: every thread
//   started from talk.so's code (its audio worker, the sound device's
//   threads), which a library preloaded into the programs names so; the
//   bundle's tasks on the host's scheduler pool are not among them, and
//   the capture's preprocessor (with the canceller, when on) is one: the
//   mixer runs it there, so only process_ms_per_s counts it. The worker
//   itself encodes and sends each frame through the session's encrypted
//   channel, and the sound device's thread also writes the benchmark's
//   time and output files.
//   process_ms_per_s is the whole program's beside it. Times are the
//   scheduler's run time of each thread (/proc/PID/task/TID/schedstat).
// - BM_LoopMouthToEar, BM_LoopAudioCpu: their peers, the same samples in
//   one thread through the same Speex encoder and decoder and a kind-2
//   jitter buffer with the call's options, cut into frames as the call's
//   playback cuts them and read 320 samples every 20 ms, as the device
//   reads; the same onset rule, and the thread's CPU time a second
//   (getrusage).
// - BM_PulseCallMouthToEar and BM_PulseCallAudioCpu/...: the same call
//   with each side on a private PulseAudio server of its own with two null
//   sinks, the burst played into the desk's microphone sink and the
//   client's speaker recorded from its monitor by this process; the times
//   there are the streams' positions less the server's reported latency.
//   The programs take the server's default devices through the combined
//   voice device, with its own canceller, as the demo program keeps no
//   stored device preferences. Reported without a peer.
//
// Each program's log goes to SIDE.log in the run's folder, which names
// the devices the call took, and what it printed to SIDE.out.

#include <benchmark/benchmark.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audio/jitter_buffer.h"
#include "audio/speex_codec.h"
#include "audio/stream_buffer.h"
#include "base/net-buffers/netbuf.h"
#include "bench_grid.h"
#include "bench_peer.h"
#include "bench_runtime.h"
#include "support/child_process.h"
#include "support/demo_programs.h"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr double k_rate = 16000;
constexpr uint32_t k_block = 320;
constexpr uint64_t k_period = 8000;
constexpr uint64_t k_burst = 320;
constexpr double k_hz = 1000;
constexpr double k_level = 0.5;
// A quarter of the burst's amplitude: above what the codec leaves of
// silence, reached within a few samples of the burst's start.
constexpr int k_onset = int(k_level * 32767 / 4);
// A burst's onset is looked for until shortly before the next one.
constexpr double k_search_s = 0.48;
constexpr int k_bursts = 40;
constexpr int k_cpu_seconds = 10;
constexpr auto k_bound = std::chrono::minutes(2);
// The talk settings both sides turn off, on by default.
constexpr const char* k_settings[] = {"talk.echo_cancelation", "talk.auto_gain"};

int64_t now_ns() { return std::chrono::nanoseconds(clock_type::now().time_since_epoch()).count(); }

// The desk microphone's sample at a frame, as the virtual device makes it.
int16_t spoken(uint64_t frame) {
  if (frame % k_period >= k_burst) return 0;
  return int16_t(std::lround(k_level * std::sin(2 * std::numbers::pi * k_hz / k_rate * double(frame)) * 32767));
}

// Where each block of a stream lies on the monotonic clock: its first
// frame and the time that frame was taken or played.
struct block_time {
  uint64_t frame;
  int64_t ns;
};

class timeline {
public:
  void add(uint64_t frame, int64_t ns) { blocks_.push_back({frame, ns}); }
  void read(const std::string& path) {
    blocks_.clear();
    std::istringstream lines(bench::read_all(path));
    for (block_time t{}; lines >> t.frame >> t.ns;) blocks_.push_back(t);
  }
  // The time of a frame inside a block, none past the last block.
  std::optional<int64_t> time_of(uint64_t frame) const {
    auto after = std::upper_bound(blocks_.begin(), blocks_.end(), frame,
                                  [](uint64_t f, const block_time& b) { return f < b.frame; });
    if (after == blocks_.begin()) return std::nullopt;
    const block_time& in = *(after - 1);
    if (after == blocks_.end() && frame >= in.frame + k_block) return std::nullopt;
    return in.ns + int64_t(double(frame - in.frame) * 1e9 / k_rate);
  }
  const std::vector<block_time>& blocks() const { return blocks_; }

private:
  std::vector<block_time> blocks_;
};

// The mouth-to-ear time in ms of the burst that entered at spoken_ns: the
// first loud sample heard after it; none when nothing was heard in time.
std::optional<double> onset_ms(int64_t spoken_ns, const std::vector<int16_t>& heard, const timeline& when) {
  const int64_t until = spoken_ns + int64_t(k_search_s * 1e9);
  for (const block_time& block : when.blocks()) {
    if (block.ns + int64_t(k_block * 1e9 / k_rate) < spoken_ns) continue;
    if (block.ns > until) break;
    for (uint64_t i = 0; i < k_block && block.frame + i < heard.size(); ++i) {
      const int64_t at = block.ns + int64_t(double(i) * 1e9 / k_rate);
      if (at < spoken_ns || at > until) continue;
      if (std::abs(int{heard[block.frame + i]}) >= k_onset) return double(at - spoken_ns) / 1e6;
    }
  }
  return std::nullopt;
}

// The latencies of the bursts spoken between from_ns and until_ns, and how
// many of them were not heard.
struct latencies {
  std::vector<double> ms;
  int lost = 0;
};

latencies measure_bursts(const timeline& spoken, int64_t from_ns, int64_t until_ns, const std::vector<int16_t>& heard,
                         const timeline& when) {
  latencies found;
  if (spoken.blocks().empty()) return found;
  for (uint64_t burst = spoken.blocks().front().frame / k_period;; ++burst) {
    const std::optional<int64_t> at = spoken.time_of(burst * k_period);
    if (!at) {
      if (burst * k_period < spoken.blocks().back().frame) continue;
      break;
    }
    if (*at < from_ns) continue;
    if (*at > until_ns) break;
    if (const std::optional<double> ms = onset_ms(*at, heard, when)) {
      found.ms.push_back(*ms);
    } else {
      ++found.lost;
    }
  }
  return found;
}

std::vector<int16_t> samples_of(const std::string& bytes) {
  std::vector<int16_t> samples(bytes.size() / 2);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
  return samples;
}

double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[size_t(q * double(values.size() - 1) + 0.5)];
}

// Reports one measured value an iteration, as the iteration's time.
void report(benchmark::State& state, const std::vector<double>& seconds) {
  size_t next = 0;
  for (auto _ : state) state.SetIterationTime(seconds.empty() ? 0 : seconds[next++ % seconds.size()]);
}

void report_latencies(benchmark::State& state, const latencies& measured) {
  if (measured.ms.empty()) {
    state.SkipWithError("no burst was heard");
    return;
  }
  std::vector<double> seconds;
  for (const double ms : measured.ms) seconds.push_back(ms / 1000);
  report(state, seconds);
  state.counters["p50_ms"] = quantile(measured.ms, 0.5);
  state.counters["p90_ms"] = quantile(measured.ms, 0.9);
  state.counters["lost"] = measured.lost;
}

// ---- The in-process loop ----

struct loop_run {
  latencies heard;
  std::vector<double> cpu_seconds_per_second;
};

double thread_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs the chain for seconds seconds in real time on a thread of its own.
loop_run run_loop(int seconds) {
  bench::start_runtime();
  loop_run run;
  std::thread([&run, seconds] {
    const vexa::refc_obj<brenlo::i_audio_codec> encoder = brenlo::create_speex_encoder();
    const vexa::refc_obj<brenlo::i_audio_codec> decoder = brenlo::create_speex_decoder();
    const brenlo::audio_format format;
    const vexa::refc_obj<brenlo::i_audio_stream_jitter_buffer> jitter =
        brenlo::create_speex_jitter_buffer(brenlo::jitter_speex, brenlo::audio_frame_format(format, 2));
    jitter->set_output_format(format);
    for (const auto& [name, value] : {std::pair<const char*, int32_t>{"delay_size", 80}, {"concealment_size", 80},
                                      {"margin", 120}}) {
      int32_t set = value;
      jitter->jitter_buffer()->set_option(name, set);
    }
    timeline said_when, when;
    std::vector<int16_t> heard;
    netbuf pending;
    uint16_t sequence = 1;
    const uint64_t blocks = uint64_t(seconds) * uint64_t(k_rate) / k_block;
    double cpu_mark = thread_cpu_seconds();
    auto next = clock_type::now();
    for (uint64_t block = 0; block < blocks; ++block) {
      next += std::chrono::milliseconds(20);
      std::this_thread::sleep_until(next);
      const int64_t at = now_ns();
      int16_t said[k_block];
      for (uint32_t i = 0; i < k_block; ++i) said[i] = spoken(block * k_block + i);
      said_when.add(block * k_block, at);
      netbuf frame, decoded;
      encoder->process(netbuf::from_buffer(reinterpret_cast<const char*>(said), sizeof said), frame);
      decoder->process(frame, decoded);
      pending.append(decoded);
      while (pending.size() >= int(sizeof said)) {
        char cut[sizeof said];
        pending.take_front(cut, sizeof cut);
        brenlo::jitter_packet packet;
        packet.timestamp = uint32_t{sequence} * 20;
        packet.span = 20;
        packet.data = netbuf::from_buffer(cut, sizeof cut);
        jitter->put(sequence++, packet);
      }
      netbuf out;
      bool urgent = true;
      const uint32_t got = jitter->read(k_block, out, urgent);
      std::vector<int16_t> played(k_block, 0);
      if (got > 0) out.take_front(reinterpret_cast<char*>(played.data()), int(std::min(got, k_block) * 2));
      when.add(heard.size(), at);
      heard.insert(heard.end(), played.begin(), played.end());
      if ((block + 1) % 50 == 0) {
        const double cpu = thread_cpu_seconds();
        run.cpu_seconds_per_second.push_back(cpu - cpu_mark);
        cpu_mark = cpu;
      }
    }
    // As in the call, the chain has settled for two seconds first.
    run.heard = measure_bursts(said_when, said_when.blocks().front().ns + int64_t(2e9),
                               said_when.blocks().back().ns - int64_t(1e9), heard, when);
  }).join();
  return run;
}

void BM_LoopMouthToEar(benchmark::State& state) { report_latencies(state, run_loop(k_bursts / 2 + 3).heard); }

void BM_LoopAudioCpu(benchmark::State& state) {
  const loop_run run = run_loop(k_cpu_seconds);
  report(state, run.cpu_seconds_per_second);
}

// ---- The call ----

enum class sound { virtual_device, pulse };

// A side's private PulseAudio server, as a desktop session has one, with
// two 16 kHz mono null sinks: the monitor of "mic" is the microphone, which
// hears what is played into "mic", and "speaker" is where the program
// plays, heard on its monitor. Both are the defaults, which the combined
// voice device takes.
class pulse_server {
public:
  explicit pulse_server(const std::string& side) {
    if (bench::find_program("pulseaudio").find('/') == std::string::npos) throw std::runtime_error("no pulseaudio");
    folder_ = bench::private_folder() + "/pulse_" + side;
    fs::create_directories(folder_);
    std::ofstream(folder_ + "/server.pa") << "load-module module-native-protocol-unix socket=" << folder_
                                          << "/native auth-anonymous=1\n"
                                          << "load-module module-null-sink sink_name=mic rate=16000 channels=1\n"
                                          << "load-module module-null-sink sink_name=speaker rate=16000 channels=1\n"
                                          << "set-default-sink speaker\n"
                                          << "set-default-source mic.monitor\n";
    address_ = "unix:" + folder_ + "/native";
    daemon_ = std::make_unique<bench::child_process>(
        std::vector<std::string>{"pulseaudio", "--daemonize=no", "--system=false", "--exit-idle-time=-1", "-n", "-F",
                                 folder_ + "/server.pa", "--use-pid-file=no", "--disable-shm=yes",
                                 "--log-target=stderr"},
        folder_ + "/daemon");
    const auto until = clock_type::now() + k_bound;
    while (!fs::exists(folder_ + "/native")) {
      if (clock_type::now() > until) throw std::runtime_error("PulseAudio did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~pulse_server() { daemon_->end(); }
  const std::string& address() const { return address_; }

private:
  std::string folder_;
  std::string address_;
  std::unique_ptr<bench::child_process> daemon_;
};

// A libpulse simple stream of 16 kHz mono samples on the server.
class pulse_stream {
public:
  pulse_stream(const std::string& server, pa_stream_direction_t direction, const std::string& device) {
    const pa_sample_spec sample_format{PA_SAMPLE_S16LE, uint32_t(k_rate), 1};
    // Small buffers: 40 ms ahead for the player, 20 ms fragments for the
    // recorder, so that the server's latency stays near the call's own.
    pa_buffer_attr attributes;
    attributes.maxlength = uint32_t(-1);
    attributes.tlength = k_block * 2 * 2;
    attributes.prebuf = uint32_t(-1);
    attributes.minreq = uint32_t(-1);
    attributes.fragsize = k_block * 2;
    int error = 0;
    stream_ = pa_simple_new(server.c_str(), "talk_call_bench", direction, device.c_str(), "bench", &sample_format, nullptr,
                            &attributes, &error);
    if (!stream_) throw std::runtime_error("PulseAudio stream on " + device + ": " + pa_strerror(error));
  }
  ~pulse_stream() { pa_simple_free(stream_); }
  pulse_stream(const pulse_stream&) = delete;
  pulse_stream& operator=(const pulse_stream&) = delete;

  bool write(const int16_t* samples, size_t count) {
    int error = 0;
    return pa_simple_write(stream_, samples, count * 2, &error) == 0;
  }
  bool read(int16_t* samples, size_t count) {
    int error = 0;
    return pa_simple_read(stream_, samples, count * 2, &error) == 0;
  }
  int64_t latency_ns() {
    int error = 0;
    const pa_usec_t usec = pa_simple_get_latency(stream_, &error);
    return usec == pa_usec_t(-1) ? 0 : int64_t(usec) * 1000;
  }

private:
  pa_simple* stream_ = nullptr;
};

// This process's end of the call on PulseAudio: a thread that plays the
// bursts into the desk's microphone sink and one that records the
// client's speaker, each placing its blocks on the monotonic clock.
class pulse_ends {
public:
  pulse_ends(const std::string& desk, const std::string& client)
      : mouth_(desk, PA_STREAM_PLAYBACK, "mic"), ear_(client, PA_STREAM_RECORD, "speaker.monitor") {
    speaking_ = std::thread([this] {
      int16_t block[k_block];
      for (uint64_t frame = 0; !ending_; frame += k_block) {
        for (uint32_t i = 0; i < k_block; ++i) block[i] = spoken(frame + i);
        if (!mouth_.write(block, k_block)) return;
        // The block's last sample plays once what the server holds has.
        const int64_t last = now_ns() + mouth_.latency_ns();
        const std::lock_guard<std::mutex> hold(lock_);
        spoken_.add(frame, last - int64_t(double(k_block - 1) * 1e9 / k_rate));
      }
    });
    hearing_ = std::thread([this] {
      int16_t block[k_block];
      while (!ending_) {
        if (!ear_.read(block, k_block)) return;
        // The block's last sample was heard the server's latency ago.
        const int64_t last = now_ns() - ear_.latency_ns();
        const std::lock_guard<std::mutex> hold(lock_);
        heard_when_.add(heard_.size(), last - int64_t(double(k_block - 1) * 1e9 / k_rate));
        heard_.insert(heard_.end(), block, block + k_block);
      }
    });
  }
  ~pulse_ends() {
    ending_ = true;
    speaking_.join();
    hearing_.join();
  }

  latencies measure(int64_t from_ns, int64_t until_ns) {
    const std::lock_guard<std::mutex> hold(lock_);
    return measure_bursts(spoken_, from_ns, until_ns, heard_, heard_when_);
  }

private:
  pulse_stream mouth_;
  pulse_stream ear_;
  std::mutex lock_;
  timeline spoken_;
  timeline heard_when_;
  std::vector<int16_t> heard_;
  std::atomic<bool> ending_{false};
  std::thread speaking_;
  std::thread hearing_;
};

class call {
public:
  explicit call(sound kind) : kind_(kind), folder_(bench::private_folder() + (kind == sound::pulse ? "/pulse_call" : "/call")) {
    if (grid_.port() == 0) throw std::runtime_error("the grid did not start");
    fs::create_directories(folder_);
    if (kind_ == sound::pulse) {
      desk_pulse_ = std::make_unique<pulse_server>("desk");
      client_pulse_ = std::make_unique<pulse_server>("client");
    }
    std::ofstream(folder_ + "/relay_key.pem") << grid_.relay_key();
    desk_ = start("desk", {"--on-connect", "audio?stream=1"});
    const std::string code = desk_->announce("code");
    if (code.empty()) throw std::runtime_error("the desk has no code");
    std::ofstream(input()).flush();
    client_ = start("client", {"--code", code, "--input", input()});
    for (const char* const side : {"desk", "client"}) {
      for (const char* const key : k_settings) wait_for(side, "setting " + std::string(key) + " false");
    }
    wait_for("client", "state talk.internal_status \"incomingCall\"");
    std::ofstream(input(), std::ios::app) << R"(call talk talk.handler {"action":"accept_call","type":"audio"})" << "\n";
    wait_for("desk", "state talk.internal_status \"callEstablished\"");
    wait_for("client", "state talk.internal_status \"callEstablished\"");
    if (kind_ == sound::pulse) ends_ = std::make_unique<pulse_ends>(desk_pulse_->address(), client_pulse_->address());
    // The call tone ends and the jitter buffers settle.
    std::this_thread::sleep_for(std::chrono::seconds(2));
  }
  ~call() {
    ends_.reset();
    client_->end();
    desk_->end();
  }

  latencies mouth_to_ear(int bursts) {
    const int64_t from = now_ns();
    std::this_thread::sleep_for(std::chrono::milliseconds(500 * bursts) + std::chrono::seconds(1));
    const int64_t until = from + int64_t(bursts) * 500'000'000;
    if (ends_) return ends_->measure(from, until);
    timeline spoken, heard_when;
    spoken.read(file("desk", "mic.times"));
    heard_when.read(file("client", "speaker.times"));
    return measure_bursts(spoken, from, until, samples_of(bench::read_all(file("client", "speaker.raw"))), heard_when);
  }

  // The CPU seconds of each second, for the desk and the client.
  std::pair<std::vector<bench::side_cpu>, std::vector<bench::side_cpu>> cpu(int seconds) {
    std::pair<std::vector<bench::side_cpu>, std::vector<bench::side_cpu>> used;
    auto desk_before = bench::threads_of(desk_->pid()), client_before = bench::threads_of(client_->pid());
    auto next = clock_type::now();
    for (int i = 0; i < seconds; ++i) {
      next += std::chrono::seconds(1);
      std::this_thread::sleep_until(next);
      auto desk_after = bench::threads_of(desk_->pid()), client_after = bench::threads_of(client_->pid());
      used.first.push_back(bench::side_cpu_between(desk_before, desk_after, "talk.so"));
      used.second.push_back(bench::side_cpu_between(client_before, client_after, "talk.so"));
      desk_before = std::move(desk_after);
      client_before = std::move(client_after);
    }
    return used;
  }

private:
  std::string home(const std::string& side) const { return folder_ + "/" + side; }
  std::string file(const std::string& side, const std::string& name) const { return folder_ + "/" + side + "." + name; }
  std::string input() const { return folder_ + "/client.input"; }

  std::unique_ptr<bench::child_process> start(const std::string& side, std::vector<std::string> more) {
    const bool pulse = kind_ == sound::pulse;
    std::vector<std::pair<std::string, std::string>> environment{
        {"HOME", home(side)}, {"LD_PRELOAD", THREAD_ORIGIN_PATH}, {"QUOR_THREAD_ORIGIN", "talk.so"}};
    if (pulse) {
      environment.emplace_back("PULSE_SERVER", (side == "desk" ? desk_pulse_ : client_pulse_)->address());
      environment.emplace_back("QUOR_AUDIO_HOST", "");
    } else {
      const std::string mic = side == "desk" ? R"("tone_hz": 1000, "burst_ms": 20, "every_ms": 500, )" : "";
      std::ofstream(file(side, "host.json"))
          << R"({"devices": [{"id": "mic", "direction": "capture", "default": 1, )" << mic << R"("times": ")"
          << file(side, "mic.times") << R"("}, {"id": "speaker", "direction": "playback", "default": 1, "output": ")"
          << file(side, "speaker.raw") << R"(", "times": ")" << file(side, "speaker.times") << R"("}], "voice": 0})";
      environment.emplace_back("QUOR_AUDIO_HOST", "virtual:" + file(side, "host.json"));
    }
    const bench::scoped_environment in(environment);
    std::vector<std::string> argv{SESSION_DEMO_PATH,
                                  side,
                                  "--grid",
                                  "127.0.0.1:" + std::to_string(grid_.port()),
                                  "--relay-key",
                                  folder_ + "/relay_key.pem",
                                  "--plugin",
                                  TALK_BUNDLE_PATH,
                                  "--print-state",
                                  "talk.internal_status",
                                  "--log-file", folder_ + "/" + side + ".log", "--quiet"};
    for (const char* const key : k_settings) argv.insert(argv.end(), {"--setting", std::string(key) + "=false"});
    argv.insert(argv.end(), more.begin(), more.end());
    outputs_[side] = folder_ + "/" + side + ".out";
    return std::make_unique<bench::child_process>(argv, outputs_[side]);
  }

  void wait_for(const std::string& side, const std::string& line) {
    bench::wait_for_line(outputs_[side], side, line, k_bound);
  }

  const sound kind_;
  const std::string folder_;
  bench::grid grid_{bench::read_all(std::string(QUOR_SOURCE_DIR) + "/grid/scenarios/talk_session.json")};
  std::unique_ptr<pulse_server> desk_pulse_;
  std::unique_ptr<pulse_server> client_pulse_;
  std::map<std::string, std::string> outputs_;
  std::unique_ptr<bench::child_process> desk_;
  std::unique_ptr<bench::child_process> client_;
  std::unique_ptr<pulse_ends> ends_;
};

// One call at a time, made by the first row on its sound and ended when a
// row on the other sound begins, so that each call's programs run alone.
call& the_call(sound kind) {
  static std::unique_ptr<call> current;
  static sound current_kind = sound::virtual_device;
  if (!current || current_kind != kind) {
    current.reset();
    current = std::make_unique<call>(kind);
    current_kind = kind;
  }
  return *current;
}

void call_mouth_to_ear(benchmark::State& state, sound kind) {
  try {
    report_latencies(state, the_call(kind).mouth_to_ear(k_bursts));
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void call_cpu(benchmark::State& state, sound kind, bool desk) {
  // Both sides' seconds are measured together, by the first side's row.
  static std::map<sound, std::pair<std::vector<bench::side_cpu>, std::vector<bench::side_cpu>>> measured;
  try {
    if (!measured.count(kind)) measured[kind] = the_call(kind).cpu(k_cpu_seconds);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const std::vector<bench::side_cpu>& seconds = desk ? measured[kind].first : measured[kind].second;
  std::vector<double> bundle;
  double process = 0;
  for (const bench::side_cpu& second : seconds) {
    bundle.push_back(second.bundle);
    process += second.process;
  }
  report(state, bundle);
  state.counters["process_ms_per_s"] = seconds.empty() ? 0 : process * 1000 / double(seconds.size());
}

void BM_CallMouthToEar(benchmark::State& state) { call_mouth_to_ear(state, sound::virtual_device); }
void BM_CallAudioCpu(benchmark::State& state, bool desk) { call_cpu(state, sound::virtual_device, desk); }
void BM_PulseCallMouthToEar(benchmark::State& state) { call_mouth_to_ear(state, sound::pulse); }
void BM_PulseCallAudioCpu(benchmark::State& state, bool desk) { call_cpu(state, sound::pulse, desk); }

BENCHMARK(BM_LoopMouthToEar)->UseManualTime()->Iterations(k_bursts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoopAudioCpu)->UseManualTime()->Iterations(k_cpu_seconds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CallMouthToEar)->Name("BM_CallMouthToEar/virtual")->UseManualTime()->Iterations(k_bursts)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CallAudioCpu, desk, true)->UseManualTime()->Iterations(k_cpu_seconds)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CallAudioCpu, client, false)->UseManualTime()->Iterations(k_cpu_seconds)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PulseCallMouthToEar)->UseManualTime()->Iterations(k_bursts)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PulseCallAudioCpu, desk, true)->UseManualTime()->Iterations(k_cpu_seconds)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PulseCallAudioCpu, client, false)->UseManualTime()->Iterations(k_cpu_seconds)->Unit(benchmark::kMillisecond);

[[maybe_unused]] const bool g_peers = bench::name_peers({
    {"BM_CallMouthToEar", "BM_LoopMouthToEar"},
    {"BM_CallAudioCpu", "BM_LoopAudioCpu"},
});

}  // namespace
