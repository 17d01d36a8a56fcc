// The video call's work per camera frame in one process, as the handler
// and the peer's player do it: the camera's BGRA frame converted to the
// encoder's pixel format, scaled to the format row's size, encoded, carried
// as the "video" message (written, sent as bytes, read back on the other
// side), decoded to BGRA and drawn into a buffer of the play size. It runs
// with the built-in VP8 row (320x240, 160 kbit/s, a key frame every 10
// frames) on the virtual camera's bars and on ffmpeg's testsrc2, and with
// the first JPEG snapshot row (160x120) on the bars, beside libvpx's own
// encode and decode of the same pictures at the same rate.
//
// Counters: "cpu_us", the process's CPU time per frame; "kbit_s", what the
// encoded frames come to at the camera's 10 frames a second, and
// "rate_dev_pct", its deviation in percent from the row's rate.
// PipelineStages times each step of a frame and, for VP8, one bare libvpx
// frame beside it, with "ratio" the pipeline's CPU time over libvpx's.
//
// GridVideoCall runs the same VP8 row as a call between two session demo
// programs through the local grid, each with the talk bundle and without
// sound devices, so that the call carries only the pictures: the client
// asks for the call, the desk accepts it with video; the desk's virtual
// camera shows the bars (or testsrc2, as raw frames), the client has no
// camera and watches. Each iteration is one second of the call, from one
// tally of the client's received pictures to the next, its time the video
// work per camera frame (10 a second) of the desk (/sender), of the client
// (/receiver) or of both (/both): what the program ran beyond a second of
// the same programs' session without a call, less the virtual camera's
// capture thread, which makes the pictures that the bare loop has made
// beforehand. The desk converts, scales, encodes, sends and decodes its
// own preview; the client decodes and draws. Times are the scheduler's run
// time of each thread (/proc/PID/task/TID/schedstat). Counters:
// "video_us" the same over the whole run; "process_us" the whole program
// per frame, "idle_us" the session without a call, "camera_us" the
// camera's thread; "bundle_us" the threads started from talk.so's code,
// which a library preloaded into the programs names so (the tasks the
// bundle runs on the host's scheduler pool are not among them); "kbit_s"
// what the client received as the pictures' encoded bytes (its recording
// copies, which the demo tallies) over the measured time, "pictures_per_s"
// how many it decoded. The grid's relay is not counted. Each program's log
// goes to SIDE.log in the call's folder, what it printed to SIDE.out.

#include <benchmark/benchmark.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/core/exception.h"
#include "base/net-buffers/netbuf.h"
#include "bench_grid.h"
#include "bench_peer.h"
#include "bench_runtime.h"
#include "camera/camera_host.h"
#include "pelnor/pixels.h"
#include "pelnor/video_codec.h"
#include "support/bare_vp8_config.h"
#include "support/demo_programs.h"
#include "talk/video_codec_table.h"
#include "talk/video_messages.h"
#include "testing/manual_clock.h"

namespace {

// The bars move 4 pixels a frame over a 320-pixel cycle, so over a loop of
// 80 frames they stay in step; only the frame number jumps back.
constexpr int k_frames = 80;
constexpr int k_camera_width = 320, k_camera_height = 240;
// The camera's rate: what the encoder's rate control and the bit rate's
// reckoning assume.
constexpr int k_frame_ms = 100;

double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// What a format row asks of the encoder: "CodecFormat" is
// "width,height/p1/p2", the play size is "VideoSize".
struct stream_format {
  std::string codec;
  int width = 0, height = 0;
  Pelnor::CodecParameters parameters;
  int play_width = 0, play_height = 0;
  uint32_t fourcc = 0;
};

// The first built-in row whose codec name starts with prefix.
std::optional<stream_format> built_in_format(const std::string& prefix) {
  for (const talk::video_codec_row& row : talk::default_video_formats()) {
    stream_format f;
    f.codec = talk::row_text(row, "CodecName");
    if (f.codec.rfind(prefix, 0) != 0) continue;
    int p1 = 0, p2 = 0;
    if (std::sscanf(talk::row_text(row, "CodecFormat").c_str(), "%d,%d/%d/%d", &f.width, &f.height, &p1, &p2) != 4 ||
        std::sscanf(talk::row_text(row, "VideoSize").c_str(), "%d,%d", &f.play_width, &f.play_height) != 2) {
      return std::nullopt;
    }
    f.parameters = {static_cast<uint32_t>(p1), p2};
    f.fourcc = f.codec.rfind("libjpeg", 0) == 0 ? Pelnor::fourcc("BGR4") : Pelnor::fourcc("YU12");
    return f;
  }
  return std::nullopt;
}

using picture = std::vector<uint8_t>;

// What the camera shows: the virtual camera's bars, or ffmpeg's testsrc2,
// a picture with the detail and motion of a real scene.
enum class scene { bars, testsrc2 };

// k_frames pictures of testsrc2 in BGRA; fewer when ffmpeg fails.
std::vector<picture> testsrc2_pictures() {
  const std::string command = "ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=" + std::to_string(k_camera_width) +
                              "x" + std::to_string(k_camera_height) + ":rate=10 -frames:v " +
                              std::to_string(k_frames) + " -pix_fmt bgra -f rawvideo -";
  std::vector<picture> pictures;
  FILE* pipe = popen(command.c_str(), "r");
  const size_t size = size_t(k_camera_width) * k_camera_height * 4;
  for (int i = 0; pipe && i < k_frames; ++i) {
    picture p(size);
    if (fread(p.data(), 1, size, pipe) != size) break;
    pictures.push_back(std::move(p));
  }
  if (pipe) pclose(pipe);
  return pictures;
}

// The camera's frames as the capture path hands them on, made once per
// scene; empty when the scene could not be made.
const std::vector<Pelnor::VideoFrameRef>& camera_frames(scene shown) {
  static std::map<scene, std::vector<Pelnor::VideoFrameRef>> made;
  std::vector<Pelnor::VideoFrameRef>& frames = made[shown];
  if (!frames.empty()) return frames;
  std::vector<picture> pictures;
  if (shown == scene::testsrc2) {
    pictures = testsrc2_pictures();
    if (pictures.size() != size_t(k_frames)) return frames;
  } else {
    for (int i = 0; i < k_frames; ++i) {
      pictures.push_back(quor::camera::numbered_bars(uint32_t(i), k_camera_width, k_camera_height));
    }
  }
  const Pelnor::VideoFormat format = Pelnor::makeFormat(k_camera_width, k_camera_height, Pelnor::fourcc("BGR4"));
  for (const picture& p : pictures) frames.push_back(Pelnor::makeFrame(format, p.data(), p.size()));
  return frames;
}

// The steps of one frame, in order.
enum stage { convert, scale, encode, packet, decode, draw, k_stages };
const char* const k_stage_names[k_stages] = {"convert_us", "scale_us", "encode_us",
                                             "packet_us",  "decode_us", "draw_us"};

// Adds each step's process CPU time to times; a null times reads no clock.
class stage_clock {
public:
  explicit stage_clock(double* times) : times_(times), last_(times ? process_cpu_seconds() : 0) {}
  void done(stage s) {
    if (!times_) return;
    const double now = process_cpu_seconds();
    times_[s] += now - last_;
    last_ = now;
  }

private:
  double* times_;
  double last_;
};

struct frame_result {
  size_t encoded_bytes = 0;
  bool drawn = false;
  // What the library threw; the handler would drop the frame, a run stops.
  std::string error;
};

// The sending handler's encoder and the receiving player's decoder and
// frame, as a format row makes them.
class pipeline {
public:
  explicit pipeline(const stream_format& f) : format_(f), drawn_(size_t(f.play_width) * f.play_height * 4) {
    encoder_ = Pelnor::VideoCodec::createEncoder(f.codec, Pelnor::makeFormat(f.width, f.height, f.fourcc),
                                                 f.parameters, false);
    decoder_ = Pelnor::VideoCodec::createDecoder(
        f.codec, Pelnor::makeFormat(k_camera_width, k_camera_height, Pelnor::fourcc("BGR4")),
        Pelnor::makeFormat(f.play_width, f.play_height, Pelnor::fourcc("BGR4")), false);
  }

  bool valid() const { return encoder_ && decoder_; }

  frame_result frame(const Pelnor::VideoFrameRef& camera, double* times) {
    frame_result result;
    try {
      steps(camera, times, result);
    } catch (const vexa::exception& e) {
      result.error = e.what();
    }
    return result;
  }

private:
  void steps(const Pelnor::VideoFrameRef& camera, double* times, frame_result& result) {
    stage_clock clock(times);
    const Pelnor::VideoFrameRef converted = Pelnor::convertFrame(camera, format_.fourcc);
    clock.done(convert);
    const Pelnor::VideoFrameRef scaled =
        converted ? Pelnor::scaleFrame(converted, uint32_t(format_.width), uint32_t(format_.height))
                  : Pelnor::VideoFrameRef();
    clock.done(scale);
    if (!scaled) {
      result.error = "the frame did not convert or scale";
      return;
    }
    Pelnor::VideoFrameRef encoded(new Pelnor::VideoFrame);
    encoder_->encode(scaled, encoded);
    result.encoded_bytes = size_t(encoded->data.size());
    clock.done(encode);

    // The packet goes out also for a frame the encoder held back; the
    // receiving socket gets its bytes in a buffer of its own.
    const netbuf sent = talk::write_message(talk::video_frame_message{encoded->data});
    wire_.resize(size_t(sent.size()));
    sent.copy_front(reinterpret_cast<char*>(wire_.data()), sent.size());
    const talk::video_message received =
        talk::read_video_message(netbuf::from_buffer(reinterpret_cast<const char*>(wire_.data()), int(wire_.size())));
    const auto* video = std::get_if<talk::video_frame_message>(&received);
    clock.done(packet);
    if (!video) {
      result.error = "the \"video\" message read back as another";
      return;
    }
    if (video->frame.empty()) return;

    Pelnor::VideoFrameRef input(new Pelnor::VideoFrame);
    input->data = video->frame;
    Pelnor::VideoFrameRef output(new Pelnor::VideoFrame);
    decoder_->decode(input, output);
    clock.done(decode);

    // The player writes the whole picture with a stride of the buffer's
    // length over the play height; only a picture of the play size is drawn.
    const Pelnor::FrameBytes pixels = Pelnor::frameBytes(*output);
    const size_t row = size_t(format_.play_width) * 4;
    if (pixels.length == drawn_.size()) {
      const size_t stride = pixels.length / size_t(format_.play_height);
      for (int y = 0; y < format_.play_height; ++y) {
        std::memcpy(drawn_.data() + size_t(y) * row, pixels.data + size_t(y) * stride, row);
      }
      benchmark::DoNotOptimize(drawn_.data());
      result.drawn = true;
    }
    clock.done(draw);
  }

  stream_format format_;
  vexa::refc_obj<Pelnor::VideoEncoder> encoder_;
  vexa::refc_obj<Pelnor::VideoDecoder> decoder_;
  picture wire_;
  picture drawn_;
};

// libvpx's calls alone on I420 pictures made once, with the encoder
// settings of the video library's VP8 encoder (one pass, real time, no
// look-ahead, error resilient, a key frame forced every interval) and its
// decoder's post-processing.
class bare_vp8 {
public:
  explicit bare_vp8(const stream_format& f, scene shown)
      : width_(f.width), height_(f.height), interval_(f.parameters.interval) {
    for (const Pelnor::VideoFrameRef& camera : camera_frames(shown)) {
      const Pelnor::VideoFrameRef planar = Pelnor::scaleFrame(
          Pelnor::convertFrame(camera, Pelnor::fourcc("YU12")), uint32_t(f.width), uint32_t(f.height));
      const Pelnor::FrameBytes b = planar ? Pelnor::frameBytes(*planar) : Pelnor::FrameBytes{};
      pictures_.emplace_back(b.data, b.data + b.length);
    }
    encoder_made_ =
        bench::open_bare_vp8(encoder_, unsigned(f.width), unsigned(f.height), unsigned(f.parameters.quality));
    decoder_made_ = vpx_codec_dec_init(&decoder_, vpx_codec_vp8_dx(), nullptr, 0) == VPX_CODEC_OK;
    if (decoder_made_) {
      vp8_postproc_cfg_t postproc{VP8_DEBLOCK | VP8_DEMACROBLOCK | VP8_ADDNOISE, 5, 1};
      vpx_codec_control(&decoder_, VP8_SET_POSTPROC, &postproc);
    }
  }
  ~bare_vp8() {
    if (encoder_made_) vpx_codec_destroy(&encoder_);
    if (decoder_made_) vpx_codec_destroy(&decoder_);
  }
  bare_vp8(const bare_vp8&) = delete;
  bare_vp8& operator=(const bare_vp8&) = delete;

  bool valid() const {
    return encoder_made_ && decoder_made_ && pictures_.size() == size_t(k_frames) && !pictures_.front().empty();
  }

  // Encodes picture n % k_frames and decodes what came out; times gets
  // the encode and the decode at [encode] and [decode]. -1 when libvpx
  // failed.
  long frame(int64_t n, double* times) {
    stage_clock clock(times);
    vpx_image_t image;
    vpx_img_wrap(&image, VPX_IMG_FMT_I420, unsigned(width_), unsigned(height_), 1,
                 pictures_[size_t(n % k_frames)].data());
    const bool key = interval_ > 0 && n % interval_ == 0;
    if (vpx_codec_encode(&encoder_, &image, n * 1000000, 1000000, key ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME) !=
        VPX_CODEC_OK) {
      return -1;
    }
    clock.done(encode);
    long bytes = 0;
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(&encoder_, &iter)) {
      if (packet->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      bytes += long(packet->data.frame.sz);
      if (vpx_codec_decode(&decoder_, static_cast<const uint8_t*>(packet->data.frame.buf),
                           unsigned(packet->data.frame.sz), nullptr, 0) != VPX_CODEC_OK) {
        return -1;
      }
      vpx_codec_iter_t frames = nullptr;
      while (vpx_image_t* decoded = vpx_codec_get_frame(&decoder_, &frames)) benchmark::DoNotOptimize(decoded);
    }
    clock.done(decode);
    return bytes;
  }

private:
  int width_, height_, interval_;
  std::vector<picture> pictures_;
  vpx_codec_ctx_t encoder_{};
  vpx_codec_ctx_t decoder_{};
  bool encoder_made_ = false;
  bool decoder_made_ = false;
};

// A row's stream and the rate it is held against: the VP8 row's own target,
// and for the snapshot row its description's 4 KB a second.
// The bars cost VP8 far less than the row's rate at any quantizer, so the
// rate control is held to its target on testsrc2 too.
struct stream_case {
  const char* codec_prefix;
  bool rate_from_row;
  double described_kbit_s;
  scene shown;
};
const stream_case k_vp8{"vp8", true, 0, scene::bars};
const stream_case k_vp8_testsrc2{"vp8", true, 0, scene::testsrc2};
const stream_case k_jpeg{"libjpeg", false, 4 * 8, scene::bars};

// The row's format, with the camera's frames made; empty, and the run
// skipped, when either cannot be had.
std::optional<stream_format> case_format(benchmark::State& state, const stream_case& which) {
  bench::start_runtime();
  std::optional<stream_format> f = built_in_format(which.codec_prefix);
  if (!f) {
    state.SkipWithError("no such built-in format row");
  } else if (camera_frames(which.shown).size() != size_t(k_frames)) {
    state.SkipWithError("ffmpeg made no testsrc2 pictures");
    f.reset();
  }
  return f;
}

double target_kbit_s(const stream_case& which, const stream_format& f) {
  return which.rate_from_row ? double(f.parameters.quality) : which.described_kbit_s;
}

void rate_counters(benchmark::State& state, const std::string& prefix, double bytes, double frames, double target) {
  if (frames <= 0) return;
  const double kbit_s = bytes / frames * (1000.0 / k_frame_ms) * 8 / 1000;
  state.counters[prefix + "kbit_s"] = kbit_s;
  state.counters[prefix + "rate_dev_pct"] = (kbit_s / target - 1) * 100;
}

// False, with the run skipped, when a frame failed or a picture came out
// that the player would not draw.
bool frame_went_through(benchmark::State& state, const frame_result& r) {
  if (!r.error.empty()) {
    state.SkipWithError(r.error.c_str());
    return false;
  }
  if (r.encoded_bytes > 0 && !r.drawn) {
    state.SkipWithError("a decoded picture was not of the play size");
    return false;
  }
  return true;
}

// Snapshot codecs hold pictures back by the relative clock, so the frames
// keep the camera's pace on a clock of the run's own.
struct camera_pace {
  vexa_testing::manual_clock clock;
  void next_frame() { clock.advance(k_frame_ms); }
};

// The row's pipeline and bare libvpx beside it; null, with the run
// skipped, when the library or libvpx cannot make them.
std::unique_ptr<pipeline> row_pipeline(benchmark::State& state, const stream_format& f) {
  auto made = std::make_unique<pipeline>(f);
  if (made->valid()) return made;
  state.SkipWithError("the library made no encoder or decoder for the row");
  return nullptr;
}
std::unique_ptr<bare_vp8> row_bare_vp8(benchmark::State& state, const stream_format& f, scene shown) {
  auto made = std::make_unique<bare_vp8>(f, shown);
  if (made->valid()) return made;
  state.SkipWithError("libvpx refused the settings");
  return nullptr;
}

void VideoPipeline(benchmark::State& state, const stream_case& which) {
  const std::optional<stream_format> f = case_format(state, which);
  if (!f) return;
  const std::unique_ptr<pipeline> frames = row_pipeline(state, *f);
  if (!frames) return;
  const auto& camera = camera_frames(which.shown);
  camera_pace pace;
  double bytes = 0;
  int64_t n = 0;
  const double begin = process_cpu_seconds();
  for (auto _ : state) {
    const frame_result r = frames->frame(camera[size_t(n % k_frames)], nullptr);
    if (!frame_went_through(state, r)) return;
    bytes += double(r.encoded_bytes);
    ++n;
    pace.next_frame();
  }
  state.counters["cpu_us"] = (process_cpu_seconds() - begin) / double(n) * 1e6;
  rate_counters(state, "", bytes, double(n), target_kbit_s(which, *f));
}

void BareLibvpx(benchmark::State& state, const stream_case& which) {
  const std::optional<stream_format> f = case_format(state, which);
  if (!f) return;
  const std::unique_ptr<bare_vp8> bare = row_bare_vp8(state, *f, which.shown);
  if (!bare) return;
  double bytes = 0;
  int64_t n = 0;
  const double begin = process_cpu_seconds();
  for (auto _ : state) {
    const long got = bare->frame(n++, nullptr);
    if (got < 0) {
      state.SkipWithError("libvpx failed on a frame");
      return;
    }
    bytes += double(got);
  }
  state.counters["cpu_us"] = (process_cpu_seconds() - begin) / double(n) * 1e6;
  rate_counters(state, "", bytes, double(n), target_kbit_s(which, *f));
}

// Each step's CPU time per frame and, where libvpx can stand beside the
// row, one bare frame after each pipeline frame, so that both see the same
// caches and clock speed.
void PipelineStages(benchmark::State& state, const stream_case& which) {
  const std::optional<stream_format> f = case_format(state, which);
  if (!f) return;
  const std::unique_ptr<pipeline> frames = row_pipeline(state, *f);
  if (!frames) return;
  std::unique_ptr<bare_vp8> bare;
  if (which.rate_from_row) {
    bare = row_bare_vp8(state, *f, which.shown);
    if (!bare) return;
  }
  const auto& camera = camera_frames(which.shown);
  camera_pace pace;
  double times[k_stages] = {};
  double bare_times[k_stages] = {};
  double bytes = 0, bare_bytes = 0;
  int64_t n = 0;
  for (auto _ : state) {
    const frame_result r = frames->frame(camera[size_t(n % k_frames)], times);
    if (!frame_went_through(state, r)) return;
    bytes += double(r.encoded_bytes);
    if (bare) {
      const long got = bare->frame(n, bare_times);
      if (got < 0) {
        state.SkipWithError("libvpx failed on a frame");
        return;
      }
      bare_bytes += double(got);
    }
    ++n;
    pace.next_frame();
  }
  double total = 0;
  for (int s = 0; s < k_stages; ++s) {
    state.counters[k_stage_names[s]] = times[s] / double(n) * 1e6;
    total += times[s];
  }
  state.counters["cpu_us"] = total / double(n) * 1e6;
  rate_counters(state, "", bytes, double(n), target_kbit_s(which, *f));
  if (bare) {
    const double bare_total = bare_times[encode] + bare_times[decode];
    state.counters["bare_encode_us"] = bare_times[encode] / double(n) * 1e6;
    state.counters["bare_decode_us"] = bare_times[decode] / double(n) * 1e6;
    state.counters["bare_cpu_us"] = bare_total / double(n) * 1e6;
    state.counters["ratio"] = bare_total > 0 ? total / bare_total : 0;
    rate_counters(state, "bare_", bare_bytes, double(n), target_kbit_s(which, *f));
  }
}


// ---- The call between two session demo programs ----

using steady = std::chrono::steady_clock;
constexpr auto k_bound = std::chrono::minutes(2);
// The pictures decoded before the measure starts, while the call settles.
constexpr int64_t k_settle_pictures = 30;
constexpr int k_call_seconds = 20;
// The demo tallies a side's received pictures every 10th.
constexpr int64_t k_tally_every = 10;
// The name the virtual camera gives its capture thread.
constexpr const char* k_camera_thread = "Video Capture Q";

// What the desk's camera shows in a video call; none for the session of
// the same programs without a call.
using call_scene = std::optional<scene>;

// The talk scenario whose server also lists the video plug-in.
std::string video_scenario() {
  std::string scenario = bench::read_all(std::string(QUOR_SOURCE_DIR) + "/grid/scenarios/talk_session.json");
  const std::string audio = R"({"name": "audio", "version": "1"})";
  const size_t at = scenario.find(audio);
  if (at != std::string::npos) scenario.insert(at + audio.size(), R"(, {"name": "video", "version": "1"})");
  return scenario;
}

// The client's newest tally of the pictures it received:
// "recording video remote COUNT BYTES".
struct picture_tally {
  int64_t pictures = 0;
  int64_t bytes = 0;
};

picture_tally newest_tally(const std::string& output) {
  picture_tally newest;
  std::istringstream lines(bench::read_all(output));
  const std::string start = "recording video remote ";
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(start, 0) != 0) continue;
    std::istringstream numbers(line.substr(start.size()));
    picture_tally t;
    if (numbers >> t.pictures >> t.bytes) newest = t;
  }
  return newest;
}

// What a side's program ran in one stretch of the call: the whole process,
// the bundle's own threads and the camera's capture thread.
struct program_cpu {
  double process = 0, bundle = 0, camera = 0;
};

program_cpu program_cpu_between(const std::map<int, bench::thread_cpu>& before,
                                const std::map<int, bench::thread_cpu>& after) {
  return {bench::cpu_between(before, after), bench::cpu_between(before, after, "talk.so"),
          bench::cpu_between(before, after, k_camera_thread)};
}

// One second of the call, from one tally of the client's to the next, or
// one second of the clock in the session without a call.
struct call_second {
  program_cpu sender, receiver;
  double seconds = 0;
  picture_tally received;
};

// A video call the client asks for and the desk accepts, with the desk's
// camera on, or the same programs' session without a call. Neither side
// has sound devices, so that the call carries only the pictures.
class demo_call {
public:
  explicit demo_call(call_scene shown) : shown_(shown), folder_(bench::private_folder() + "/call_" + scene_name(shown)) {
    if (grid_.port() == 0) throw std::runtime_error("the grid did not start");
    std::filesystem::create_directories(folder_);
    std::ofstream(folder_ + "/relay_key.pem") << grid_.relay_key();
    // The session page's handler of the plug-in's messages, which shows them.
    std::ofstream(folder_ + "/answers") << "talk.message {}\n";
    for (const char* const side : {"desk", "client"}) {
      std::filesystem::create_directories(cameras(side));
      std::ofstream(file(side, "host.json")) << R"({"devices": [], "voice": 0})";
      std::ofstream(file(side, "input")).flush();
    }
    if (shown_) write_camera(*shown_);

    desk_ = start("desk", {});
    const std::string code = desk_->announce("code");
    if (code.empty()) throw std::runtime_error("the desk has no code");
    client_ = start("client", {"--code", code});
    for (const char* const side : {"desk", "client"}) wait_for_start(side, "peer version ");
    if (!shown_) return;
    const std::string status = "state talk.internal_status ";
    calls("client", R"({"action":"request_call","audio":"1","video":"1"})");
    wait_for("desk", status + "\"incomingCall\"");
    // As the session page, once both audio plug-ins know the other's
    // devices (none).
    for (const char* const side : {"desk", "client"}) wait_for_start(side, "state talk.audio.remote {");
    calls("desk", R"({"action":"accept_call","type":"video"})");
    wait_for("desk", status + "\"callEstablished\"");
    wait_for("client", status + "\"callEstablished\"");
    wait_for("desk", "state talk.video.camera.active \"1\"");
  }
  ~demo_call() {
    client_->end();
    desk_->end();
  }
  demo_call(const demo_call&) = delete;
  demo_call& operator=(const demo_call&) = delete;

  // The seconds of the call once it settled, the programs' threads read as
  // each ends.
  std::vector<call_second> measure(int seconds) {
    const std::string output = file("client", "out");
    picture_tally last;
    if (shown_) {
      last = await_tally(output, k_settle_pictures);
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(3));
    }
    auto desk_before = bench::threads_of(desk_->pid()), client_before = bench::threads_of(client_->pid());
    auto at = steady::now();
    std::vector<call_second> measured;
    while (int(measured.size()) < seconds) {
      picture_tally next;
      if (shown_) {
        next = await_tally(output, last.pictures + k_tally_every);
      } else {
        std::this_thread::sleep_until(at + std::chrono::seconds(1));
      }
      const auto now = steady::now();
      auto desk_after = bench::threads_of(desk_->pid()), client_after = bench::threads_of(client_->pid());
      call_second second;
      second.sender = program_cpu_between(desk_before, desk_after);
      second.receiver = program_cpu_between(client_before, client_after);
      second.seconds = std::chrono::duration<double>(now - at).count();
      second.received = {next.pictures - last.pictures, next.bytes - last.bytes};
      measured.push_back(second);
      desk_before = std::move(desk_after);
      client_before = std::move(client_after);
      at = now;
      last = next;
    }
    return measured;
  }

private:
  static std::string scene_name(call_scene shown) {
    return !shown ? "idle" : *shown == scene::bars ? "bars" : "testsrc2";
  }
  std::string file(const std::string& side, const std::string& name) const { return folder_ + "/" + side + "." + name; }
  std::string cameras(const std::string& side) const { return file(side, "cameras"); }

  // The desk's camera: the bars, or testsrc2's pictures as raw frames.
  void write_camera(scene shown) const {
    std::ofstream camera(cameras("desk") + "/desk.camera");
    camera << "id=desk-cam\nname=desk camera\n";
    if (shown == scene::testsrc2) {
      const std::vector<picture> pictures = testsrc2_pictures();
      if (pictures.size() != size_t(k_frames)) throw std::runtime_error("ffmpeg made no testsrc2 pictures");
      const std::string raw = folder_ + "/testsrc2.bgra";
      std::ofstream frames(raw, std::ios::binary);
      for (const picture& p : pictures) frames.write(reinterpret_cast<const char*>(p.data()), std::streamsize(p.size()));
      camera << "pattern=raw\nfile=" << raw << "\nwidth=" << k_camera_width << "\nheight=" << k_camera_height << "\n";
    }
  }

  std::unique_ptr<bench::child_process> start(const std::string& side, std::vector<std::string> more) {
    const bench::scoped_environment in({{"HOME", folder_ + "/" + side},
                                        {"QUOR_AUDIO_HOST", "virtual:" + file(side, "host.json")},
                                        {"QUOR_VIRTUAL_CAMERAS", cameras(side)},
                                        {"LD_PRELOAD", THREAD_ORIGIN_PATH},
                                        {"QUOR_THREAD_ORIGIN", "talk.so"}});
    std::vector<std::string> argv{SESSION_DEMO_PATH, side, "--grid", "127.0.0.1:" + std::to_string(grid_.port()),
                                  "--relay-key", folder_ + "/relay_key.pem", "--plugin", TALK_BUNDLE_PATH,
                                  "--print-state", "talk.internal_status", "--print-state",
                                  "talk.video.camera.active", "--print-state", "talk.audio.remote",
                                  "--print-recording", "--input", file(side, "input"), "--answers",
                                  folder_ + "/answers", "--log-file", file(side, "log"), "--quiet"};
    argv.insert(argv.end(), more.begin(), more.end());
    return std::make_unique<bench::child_process>(argv, file(side, "out"));
  }

  // Queues a call of the talk node's handler, as the session page does.
  void calls(const std::string& side, const std::string& json) const {
    std::ofstream(file(side, "input"), std::ios::app) << "call talk talk.handler " << json << "\n";
  }

  void wait_for(const std::string& side, const std::string& line) const {
    bench::wait_for_line(file(side, "out"), side, line, k_bound);
  }

  // Waits for a line that starts with start.
  void wait_for_start(const std::string& side, const std::string& start) const {
    bench::wait_for_line(file(side, "out"), side, start, k_bound, bench::line_match::start);
  }

  // The client's first tally of at least pictures, read as soon as it is
  // printed.
  static picture_tally await_tally(const std::string& output, int64_t pictures) {
    const auto until = steady::now() + k_bound;
    for (;;) {
      const picture_tally newest = newest_tally(output);
      if (newest.pictures >= pictures) return newest;
      if (steady::now() > until) {
        throw std::runtime_error("the client received no more than " + std::to_string(newest.pictures) +
                                 " pictures");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  const call_scene shown_;
  const std::string folder_;
  bench::grid grid_{video_scenario()};
  std::unique_ptr<bench::child_process> desk_;
  std::unique_ptr<bench::child_process> client_;
};

// Each call runs once, measured by the first row that needs it, and ends
// before the next starts, so that each call's programs run alone.
const std::vector<call_second>& call_seconds(call_scene shown) {
  static std::map<call_scene, std::vector<call_second>> measured;
  if (!measured.count(shown)) measured[shown] = demo_call(shown).measure(k_call_seconds);
  return measured[shown];
}

enum class call_part { sender, receiver, both };

program_cpu part_of(const call_second& second, call_part part) {
  switch (part) {
    case call_part::sender:
      return second.sender;
    case call_part::receiver:
      return second.receiver;
    case call_part::both:
      break;
  }
  return {second.sender.process + second.receiver.process, second.sender.bundle + second.receiver.bundle,
          second.sender.camera + second.receiver.camera};
}

// A program's CPU seconds a second over a call's seconds.
double process_per_second(const std::vector<call_second>& seconds, call_part part) {
  double used = 0, elapsed = 0;
  for (const call_second& second : seconds) {
    used += part_of(second, part).process;
    elapsed += second.seconds;
  }
  return used / elapsed;
}

void GridVideoCall(benchmark::State& state, const stream_case& which, call_part part) {
  const std::optional<stream_format> f = case_format(state, which);
  if (!f) return;
  const std::vector<call_second>* seconds = nullptr;
  double idle_per_s = 0;
  try {
    seconds = &call_seconds(which.shown);
    idle_per_s = process_per_second(call_seconds(std::nullopt), part);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  // A second's video work: what its programs ran beyond a second of their
  // session without a call, less the virtual camera's making of the
  // pictures, which the bare loop has made beforehand.
  const auto video_seconds = [&](const call_second& second) {
    const program_cpu used = part_of(second, part);
    return used.process - idle_per_s * second.seconds - used.camera;
  };
  size_t next = 0;
  for (auto _ : state) {
    const call_second& second = (*seconds)[next++ % seconds->size()];
    state.SetIterationTime(std::max(0.0, video_seconds(second)) / (second.seconds * 1000.0 / k_frame_ms));
  }
  double video = 0, process = 0, bundle = 0, camera = 0, elapsed = 0, bytes = 0, pictures = 0;
  for (const call_second& second : *seconds) {
    const program_cpu used = part_of(second, part);
    video += video_seconds(second);
    process += used.process;
    bundle += used.bundle;
    camera += used.camera;
    elapsed += second.seconds;
    bytes += double(second.received.bytes);
    pictures += double(second.received.pictures);
  }
  const double frames = elapsed * 1000.0 / k_frame_ms;
  state.counters["video_us"] = video / frames * 1e6;
  state.counters["process_us"] = process / frames * 1e6;
  state.counters["idle_us"] = idle_per_s * k_frame_ms / 1000.0 * 1e6;
  state.counters["bundle_us"] = bundle / frames * 1e6;
  state.counters["camera_us"] = camera / frames * 1e6;
  state.counters["pictures_per_s"] = pictures / elapsed;
  rate_counters(state, "", bytes, frames, target_kbit_s(which, *f));
}

}  // namespace

BENCHMARK_CAPTURE(VideoPipeline, vp8_320x240, k_vp8)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(VideoPipeline, vp8_320x240_testsrc2, k_vp8_testsrc2)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(VideoPipeline, jpeg_160x120, k_jpeg)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BareLibvpx, vp8_320x240, k_vp8)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BareLibvpx, vp8_320x240_testsrc2, k_vp8_testsrc2)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(PipelineStages, vp8_320x240, k_vp8)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(PipelineStages, vp8_320x240_testsrc2, k_vp8_testsrc2)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(PipelineStages, jpeg_160x120, k_jpeg)->Unit(benchmark::kMicrosecond);

BENCHMARK_CAPTURE(GridVideoCall, vp8_320x240/sender, k_vp8, call_part::sender)
    ->UseManualTime()->Iterations(k_call_seconds)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(GridVideoCall, vp8_320x240/receiver, k_vp8, call_part::receiver)
    ->UseManualTime()->Iterations(k_call_seconds)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(GridVideoCall, vp8_320x240/both, k_vp8, call_part::both)
    ->UseManualTime()->Iterations(k_call_seconds)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(GridVideoCall, vp8_320x240_testsrc2/sender, k_vp8_testsrc2, call_part::sender)
    ->UseManualTime()->Iterations(k_call_seconds)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(GridVideoCall, vp8_320x240_testsrc2/receiver, k_vp8_testsrc2, call_part::receiver)
    ->UseManualTime()->Iterations(k_call_seconds)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(GridVideoCall, vp8_320x240_testsrc2/both, k_vp8_testsrc2, call_part::both)
    ->UseManualTime()->Iterations(k_call_seconds)->Unit(benchmark::kMicrosecond);

// The pipeline in process, and the call's programs through the grid,
// against libvpx alone on the same pictures.
[[maybe_unused]] const bool g_peers = bench::name_peers({
    {"VideoPipeline/vp8_320x240", "BareLibvpx/vp8_320x240"},
    {"VideoPipeline/vp8_320x240_testsrc2", "BareLibvpx/vp8_320x240_testsrc2"},
    {"GridVideoCall", "BareLibvpx"},
});
