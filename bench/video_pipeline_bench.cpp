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

#include <benchmark/benchmark.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <time.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/core/exception.h"
#include "base/net-buffers/netbuf.h"
#include "bench_peer.h"
#include "bench_runtime.h"
#include "camera/camera_host.h"
#include "pelnor/pixels.h"
#include "pelnor/video_codec.h"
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
    vpx_codec_enc_cfg_t c;
    vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &c, 0);
    c.rc_target_bitrate = f.parameters.quality;
    c.g_timebase = {1, 10000000};
    c.g_w = unsigned(f.width);
    c.g_h = unsigned(f.height);
    c.rc_end_usage = VPX_VBR;
    c.g_pass = VPX_RC_ONE_PASS;
    c.g_lag_in_frames = 0;
    c.rc_min_quantizer = 20;
    c.rc_max_quantizer = 50;
    c.rc_dropframe_thresh = 1;
    c.rc_buf_sz = c.rc_buf_initial_sz = c.rc_buf_optimal_sz = 1000;
    c.g_error_resilient = 1;
    c.kf_mode = VPX_KF_DISABLED;
    c.kf_min_dist = 0;
    c.kf_max_dist = 999999;
    c.g_threads = 1;
    encoder_made_ = vpx_codec_enc_init(&encoder_, vpx_codec_vp8_cx(), &c, 0) == VPX_CODEC_OK;
    if (encoder_made_) {
      vpx_codec_control(&encoder_, VP8E_SET_CPUUSED, 5);
      vpx_codec_control(&encoder_, VP8E_SET_STATIC_THRESHOLD, 1200);
      vpx_codec_control(&encoder_, VP8E_SET_ENABLEAUTOALTREF, 0);
    }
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

void VideoPipeline(benchmark::State& state, const stream_case& which) {
  const std::optional<stream_format> f = case_format(state, which);
  if (!f) return;
  pipeline frames(*f);
  if (!frames.valid()) {
    state.SkipWithError("the library made no encoder or decoder for the row");
    return;
  }
  const auto& camera = camera_frames(which.shown);
  camera_pace pace;
  double bytes = 0;
  int64_t n = 0;
  const double begin = process_cpu_seconds();
  for (auto _ : state) {
    const frame_result r = frames.frame(camera[size_t(n % k_frames)], nullptr);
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
  bare_vp8 bare(*f, which.shown);
  if (!bare.valid()) {
    state.SkipWithError("libvpx refused the settings");
    return;
  }
  double bytes = 0;
  int64_t n = 0;
  const double begin = process_cpu_seconds();
  for (auto _ : state) {
    const long got = bare.frame(n++, nullptr);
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
  pipeline frames(*f);
  if (!frames.valid()) {
    state.SkipWithError("the library made no encoder or decoder for the row");
    return;
  }
  std::unique_ptr<bare_vp8> bare;
  if (which.rate_from_row) {
    bare = std::make_unique<bare_vp8>(*f, which.shown);
    if (!bare->valid()) {
      state.SkipWithError("libvpx refused the settings");
      return;
    }
  }
  const auto& camera = camera_frames(which.shown);
  camera_pace pace;
  double times[k_stages] = {};
  double bare_times[k_stages] = {};
  double bytes = 0, bare_bytes = 0;
  int64_t n = 0;
  for (auto _ : state) {
    const frame_result r = frames.frame(camera[size_t(n % k_frames)], times);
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

}  // namespace

BENCHMARK_CAPTURE(VideoPipeline, vp8_320x240, k_vp8)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(VideoPipeline, vp8_320x240_testsrc2, k_vp8_testsrc2)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(VideoPipeline, jpeg_160x120, k_jpeg)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BareLibvpx, vp8_320x240, k_vp8)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BareLibvpx, vp8_320x240_testsrc2, k_vp8_testsrc2)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(PipelineStages, vp8_320x240, k_vp8)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(PipelineStages, vp8_320x240_testsrc2, k_vp8_testsrc2)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(PipelineStages, jpeg_160x120, k_jpeg)->Unit(benchmark::kMicrosecond);

// The pipeline in process against libvpx alone.
[[maybe_unused]] const bool g_peers = bench::name_peers({
    {"VideoPipeline/vp8_320x240", "BareLibvpx/vp8_320x240"},
    {"VideoPipeline/vp8_320x240_testsrc2", "BareLibvpx/vp8_320x240_testsrc2"},
});
