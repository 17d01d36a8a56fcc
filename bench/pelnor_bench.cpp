// The video library's per-frame work beside the libraries it stands next
// to, on ffmpeg's testsrc2 at 1280 x 720 and 320 x 240: VP8 encoding with
// the call's settings at 1000 kbit/s beside raw libvpx calls with the same
// configuration and beside a vpxenc child on the same pictures, VP8
// decoding to BGR4 beside libvpx's decode alone and beside ffmpeg's own VP8
// decoder (to BGRA) and vpxdec children on our stream, the BGR4 to YU12
// conversion and the bilinear scalings beside libyuv, and the JPEG snapshot
// codec at 320 x 240, quality 70, beside TurboJPEG.

#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <turbojpeg.h>
#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/host/init.h"
#include "support/bare_vp8_config.h"
#include "bench_peer.h"
#include "base/core/xstd.h"
#include "pelnor/jpeg_codec.h"
#include "pelnor/pixels.h"
#include "pelnor/vpx_codec.h"

namespace {

constexpr int k_frames = 30;

using bytes = std::vector<uint8_t>;

// k_frames pictures of testsrc2 in BGRA, made once per size.
const std::vector<bytes>& pictures(int w, int h) {
  static std::map<std::pair<int, int>, std::vector<bytes>> made;
  auto& list = made[{w, h}];
  if (!list.empty()) return list;
  const std::string command = "ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" +
                              std::to_string(h) + ":rate=10 -frames:v " + std::to_string(k_frames) +
                              " -pix_fmt bgra -f rawvideo -";
  FILE* pipe = popen(command.c_str(), "r");
  const size_t size = size_t(w) * h * 4;
  for (int i = 0; pipe && i < k_frames; ++i) {
    bytes picture(size);
    if (fread(picture.data(), 1, size, pipe) != size) break;
    list.push_back(std::move(picture));
  }
  if (pipe) pclose(pipe);
  return list;
}

Pelnor::VideoFrameRef frame(int w, int h, const char* code, const bytes& data) {
  return Pelnor::makeFrame(Pelnor::makeFormat(w, h, Pelnor::fourcc({code[0], code[1], code[2], code[3], 0})),
                           data.data(), data.size());
}

std::vector<Pelnor::VideoFrameRef> planar_frames(int w, int h) {
  std::vector<Pelnor::VideoFrameRef> out;
  for (const bytes& p : pictures(w, h)) out.push_back(Pelnor::convertFrame(frame(w, h, "BGR4", p), Pelnor::fourcc("YU12")));
  return out;
}

void start() {
  static bool done = false;
  if (done) return;
  done = true;
  vexa::init::install_tool_api();
  static const xstd::init* companion = new xstd::init;  // never released, as in any program
  (void)companion;
}

void Vp8EncodeOurs(benchmark::State& state) {
  start();
  const int w = int(state.range(0)), h = int(state.range(1));
  const auto frames = planar_frames(w, h);
  Pelnor::VPX::VideoEncoder encoder("vp8", {1000, 10}, Pelnor::makeFormat(w, h, Pelnor::fourcc("YU12")));
  size_t i = 0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    Pelnor::VideoFrameRef out(new Pelnor::VideoFrame);
    encoder.encode(frames[i++ % frames.size()], out);
    benchmark::DoNotOptimize(out->data.size());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// The same configuration through libvpx's calls alone: the floor.
void Vp8EncodeLibvpx(benchmark::State& state) {
  start();
  const int w = int(state.range(0)), h = int(state.range(1));
  const auto frames = planar_frames(w, h);
  vpx_codec_ctx_t context;
  if (!bench::open_bare_vp8(context, unsigned(w), unsigned(h), 1000)) {
    state.SkipWithError("libvpx made no encoder");
    return;
  }
  int64_t n = 0;
  for (auto _ : state) {
    const Pelnor::FrameBytes b = Pelnor::frameBytes(*frames[size_t(n) % frames.size()]);
    vpx_image_t image;
    vpx_img_wrap(&image, VPX_IMG_FMT_I420, unsigned(w), unsigned(h), 1, const_cast<uint8_t*>(b.data));
    vpx_codec_encode(&context, &image, n * 1000000, 1000000, n % 10 == 0 ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME);
    ++n;
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(&context, &iter)) benchmark::DoNotOptimize(packet);
  }
  vpx_codec_destroy(&context);
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// Our stream of the pictures, for the decoding rows.
std::vector<bytes> stream(int w, int h) {
  const auto frames = planar_frames(w, h);
  Pelnor::VPX::VideoEncoder encoder("vp8", {1000, 10}, Pelnor::makeFormat(w, h, Pelnor::fourcc("YU12")));
  std::vector<bytes> out;
  for (const auto& f : frames) {
    Pelnor::VideoFrameRef packet(new Pelnor::VideoFrame);
    encoder.encode(f, packet);
    const std::string data = packet->data.to_string();
    out.emplace_back(data.begin(), data.end());
  }
  return out;
}

void Vp8DecodeOursToBgr4(benchmark::State& state) {
  start();
  const int w = int(state.range(0)), h = int(state.range(1));
  const auto packets = stream(w, h);
  std::vector<Pelnor::VideoFrameRef> inputs;
  for (const bytes& p : packets) inputs.push_back(Pelnor::makeFrame(Pelnor::VideoFormat{}, p.data(), p.size()));
  Pelnor::VPX::VideoDecoder decoder(Pelnor::fourcc("BGR4"));
  size_t i = 0;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    // A fresh decoder at each key frame keeps the stream whole as it loops.
    Pelnor::VideoFrameRef out(new Pelnor::VideoFrame);
    decoder.decode(inputs[i++ % inputs.size()], out);
    benchmark::DoNotOptimize(out->data.size());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
  }
}

void Vp8DecodeLibvpxPlanes(benchmark::State& state) {
  start();
  const int w = int(state.range(0)), h = int(state.range(1));
  const auto packets = stream(w, h);
  vpx_codec_ctx_t context;
  vpx_codec_dec_init(&context, vpx_codec_vp8_dx(), nullptr, 0);
  vp8_postproc_cfg_t postproc{VP8_DEBLOCK | VP8_DEMACROBLOCK | VP8_ADDNOISE, 5, 1};
  vpx_codec_control(&context, VP8_SET_POSTPROC, &postproc);
  size_t i = 0;
  for (auto _ : state) {
    const bytes& p = packets[i++ % packets.size()];
    vpx_codec_decode(&context, p.data(), unsigned(p.size()), nullptr, 0);
    vpx_codec_iter_t iter = nullptr;
    while (vpx_image_t* image = vpx_codec_get_frame(&context, &iter)) benchmark::DoNotOptimize(image);
  }
  vpx_codec_destroy(&context);
}

// The children's rows: a program run over all pictures and over the first
// alone, in a folder of their own; the difference per further picture is
// the time of one without the program's start.
struct child_files {
  std::string folder;
  child_files() {
    char name[] = "/tmp/pelnor_bench_XXXXXX";
    folder = mkdtemp(name) ? name : "/tmp";
  }
  ~child_files() { std::system(("rm -rf " + folder).c_str()); }
  std::string path(const std::string& name) const { return folder + "/" + name; }
};

double run_seconds(const std::string& command) {
  const auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each pair of runs stands for as many iterations as it measured further
// pictures, each taking its share.
void per_picture_time(benchmark::State& state, const std::string& all, const std::string& first, int pictures) {
  double each = 0;
  int left = 0;
  for (auto _ : state) {
    if (left == 0) {
      const double whole = run_seconds(all), one = run_seconds(first);
      if (whole < 0 || one < 0) {
        state.SkipWithError(("failed: " + all).c_str());
        return;
      }
      each = std::max(whole - one, 0.0) / (pictures - 1);
      left = pictures - 1;
    }
    --left;
    state.SetIterationTime(each);
  }
}

void write_y4m(const std::string& path, int w, int h) {
  std::ofstream out(path, std::ios::binary);
  out << "YUV4MPEG2 W" << w << " H" << h << " F10:1 Ip A1:1 C420jpeg\n";
  for (const auto& f : planar_frames(w, h)) {
    const Pelnor::FrameBytes b = Pelnor::frameBytes(*f);
    out << "FRAME\n";
    out.write(reinterpret_cast<const char*>(b.data), std::streamsize(b.length));
  }
}

void put_le(std::ofstream& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.put(char((value >> (8 * i)) & 255));
}

// Our stream in an IVF file, as vpxdec and ffmpeg read it.
void write_ivf(const std::string& path, int w, int h) {
  const auto packets = stream(w, h);
  std::ofstream out(path, std::ios::binary);
  out << "DKIF";
  put_le(out, 0, 2);
  put_le(out, 32, 2);
  out << "VP80";
  put_le(out, uint64_t(w), 2);
  put_le(out, uint64_t(h), 2);
  put_le(out, 10, 4);
  put_le(out, 1, 4);
  put_le(out, packets.size(), 4);
  put_le(out, 0, 4);
  for (size_t i = 0; i < packets.size(); ++i) {
    put_le(out, packets[i].size(), 4);
    put_le(out, i, 8);
    out.write(reinterpret_cast<const char*>(packets[i].data()), std::streamsize(packets[i].size()));
  }
}

// vpxenc's real-time mode with our encoder's rate, quantizer range,
// key frames every 10 pictures, buffer and resilience settings.
void Vp8EncodeVpxenc(benchmark::State& state) {
  start();
  const int w = int(state.range(0)), h = int(state.range(1));
  const child_files files;
  write_y4m(files.path("in.y4m"), w, h);
  const std::string command = "vpxenc --codec=vp8 --rt --cpu-used=5 --threads=1 --end-usage=vbr --target-bitrate=1000 "
                              "--min-q=20 --max-q=50 --kf-min-dist=10 --kf-max-dist=10 --drop-frame=1 --buf-sz=1000 "
                              "--buf-initial-sz=1000 --buf-optimal-sz=1000 --error-resilient=1 --static-thresh=1200 "
                              "--auto-alt-ref=0 --lag-in-frames=0 --quiet -o " +
                              files.path("out.ivf") + " " + files.path("in.y4m");
  per_picture_time(state, command, command + " --limit=1", k_frames);
}

// ffmpeg's own VP8 decoder to BGRA, on one thread as ours runs.
void Vp8DecodeFfmpegToBgra(benchmark::State& state) {
  start();
  const int w = int(state.range(0)), h = int(state.range(1));
  const child_files files;
  write_ivf(files.path("in.ivf"), w, h);
  const std::string command =
      "ffmpeg -nostdin -v error -threads 1 -c:v vp8 -i " + files.path("in.ivf") + " -pix_fmt bgra -f null";
  per_picture_time(state, command + " -", command + " -frames:v 1 -", k_frames);
}

void Vp8DecodeVpxdec(benchmark::State& state) {
  start();
  const int w = int(state.range(0)), h = int(state.range(1));
  const child_files files;
  write_ivf(files.path("in.ivf"), w, h);
  const std::string command = "vpxdec --i420 -o /dev/null " + files.path("in.ivf");
  per_picture_time(state, command, command + " --limit=1", k_frames);
}

void Bgr4ToYu12Ours(benchmark::State& state) {
  start();
  const auto& p = pictures(1280, 720);
  const Pelnor::VideoFrameRef in = frame(1280, 720, "BGR4", p[0]);
  for (auto _ : state) benchmark::DoNotOptimize(Pelnor::convertFrame(in, Pelnor::fourcc("YU12")).raw());
}

void Bgr4ToYu12Libyuv(benchmark::State& state) {
  start();
  const auto& p = pictures(1280, 720);
  bytes out(1280 * 720 * 3 / 2);
  for (auto _ : state) {
    libyuv::ARGBToI420(p[0].data(), 1280 * 4, out.data(), 1280, out.data() + 1280 * 720, 640,
                       out.data() + 1280 * 720 * 5 / 4, 640, 1280, 720);
    benchmark::DoNotOptimize(out.data());
  }
}

void Scale4ByteOurs(benchmark::State& state) {
  start();
  const Pelnor::VideoFrameRef in = frame(1280, 720, "BGR4", pictures(1280, 720)[0]);
  for (auto _ : state) benchmark::DoNotOptimize(Pelnor::scaleFrame(in, 320, 240).raw());
}

void Scale4ByteLibyuv(benchmark::State& state) {
  start();
  const auto& p = pictures(1280, 720);
  bytes out(320 * 240 * 4);
  for (auto _ : state) {
    libyuv::ARGBScale(p[0].data(), 1280 * 4, 1280, 720, out.data(), 320 * 4, 320, 240, libyuv::kFilterBilinear);
    benchmark::DoNotOptimize(out.data());
  }
}

void ScalePlanarOurs(benchmark::State& state) {
  start();
  const Pelnor::VideoFrameRef in = planar_frames(1280, 720)[0];
  for (auto _ : state) benchmark::DoNotOptimize(Pelnor::scaleFrame(in, 640, 360).raw());
}

void ScalePlanarLibyuv(benchmark::State& state) {
  start();
  // The frames outlive the loop: their bytes are read in it.
  const auto frames = planar_frames(1280, 720);
  const Pelnor::FrameBytes in = Pelnor::frameBytes(*frames[0]);
  bytes out(640 * 360 * 3 / 2);
  for (auto _ : state) {
    libyuv::I420Scale(in.data, 1280, in.data + 1280 * 720, 640, in.data + 1280 * 720 * 5 / 4, 640, 1280, 720,
                      out.data(), 640, out.data() + 640 * 360, 320, out.data() + 640 * 360 * 5 / 4, 320, 640, 360,
                      libyuv::kFilterBilinear);
    benchmark::DoNotOptimize(out.data());
  }
}

bytes rgb_picture() {
  const auto& p = pictures(320, 240);
  const Pelnor::FrameBytes b = Pelnor::frameBytes(*Pelnor::convertFrame(frame(320, 240, "BGR4", p[0]), Pelnor::fourcc("RGB3")));
  return bytes(b.data, b.data + b.length);
}

void JpegEncodeOurs(benchmark::State& state) {
  start();
  const Pelnor::VideoFrameRef in = frame(320, 240, "RGB3", rgb_picture());
  // An interval of 0 would still hold pictures to one a second: the
  // encoder is made for each picture, its set-up timed with it.
  for (auto _ : state) {
    Pelnor::JPEG::VideoEncoder encoder({70, 1}, false);
    Pelnor::VideoFrameRef out(new Pelnor::VideoFrame);
    encoder.encode(in, out);
    benchmark::DoNotOptimize(out->data.size());
  }
}

void JpegEncodeTurbo(benchmark::State& state) {
  const bytes rgb = rgb_picture();
  for (auto _ : state) {
    // Made per picture as ours is.
    tjhandle handle = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(handle, rgb.data(), 320, 320 * 3, 240, TJPF_RGB, &out, &size, TJSAMP_420, 70, 0);
    benchmark::DoNotOptimize(size);
    tjFree(out);
    tjDestroy(handle);
  }
}

bytes jpeg_picture() {
  const bytes rgb = rgb_picture();
  tjhandle handle = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(handle, rgb.data(), 320, 320 * 3, 240, TJPF_RGB, &out, &size, TJSAMP_420, 70, 0);
  bytes picture(out, out + size);
  tjFree(out);
  tjDestroy(handle);
  return picture;
}

void JpegDecodeOurs(benchmark::State& state) {
  start();
  const bytes jpeg = jpeg_picture();
  const Pelnor::VideoFrameRef in = Pelnor::makeFrame(Pelnor::VideoFormat{}, jpeg.data(), jpeg.size());
  Pelnor::JPEG::VideoDecoder decoder(Pelnor::makeFormat(0, 0, Pelnor::fourcc("RGB3")), false);
  for (auto _ : state) {
    Pelnor::VideoFrameRef out(new Pelnor::VideoFrame);
    decoder.decode(in, out);
    benchmark::DoNotOptimize(out->data.size());
  }
}

void JpegDecodeTurbo(benchmark::State& state) {
  const bytes jpeg = jpeg_picture();
  tjhandle handle = tjInitDecompress();
  bytes out(size_t(968) * 240);
  for (auto _ : state) {
    tjDecompress2(handle, jpeg.data(), jpeg.size(), out.data(), 320, 960, 240, TJPF_RGB, 0);
    benchmark::DoNotOptimize(out.data());
  }
  tjDestroy(handle);
}

}  // namespace

// The VP8 rows of ours time themselves, as the children's rows must, so
// that the instances of a row and of its peer are named alike.
BENCHMARK(Vp8EncodeOurs)->Args({1280, 720})->Args({320, 240})->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Vp8EncodeLibvpx)->Args({1280, 720})->Args({320, 240})->Unit(benchmark::kMillisecond);
BENCHMARK(Vp8DecodeOursToBgr4)->Args({1280, 720})->Args({320, 240})->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Vp8DecodeLibvpxPlanes)->Args({1280, 720})->Args({320, 240})->Unit(benchmark::kMillisecond);
BENCHMARK(Vp8EncodeVpxenc)->Args({1280, 720})->Args({320, 240})->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Vp8DecodeFfmpegToBgra)->Args({1280, 720})->Args({320, 240})->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Vp8DecodeVpxdec)->Args({1280, 720})->Args({320, 240})->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(Bgr4ToYu12Ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(Bgr4ToYu12Libyuv)->Unit(benchmark::kMicrosecond);
BENCHMARK(Scale4ByteOurs)->Unit(benchmark::kMicrosecond);
BENCHMARK(Scale4ByteLibyuv)->Unit(benchmark::kMicrosecond);
BENCHMARK(ScalePlanarOurs)->Unit(benchmark::kMicrosecond);
BENCHMARK(ScalePlanarLibyuv)->Unit(benchmark::kMicrosecond);
BENCHMARK(JpegEncodeOurs)->Unit(benchmark::kMicrosecond);
BENCHMARK(JpegEncodeTurbo)->Unit(benchmark::kMicrosecond);
BENCHMARK(JpegDecodeOurs)->Unit(benchmark::kMicrosecond);
BENCHMARK(JpegDecodeTurbo)->Unit(benchmark::kMicrosecond);

// Each row of ours and the row it is measured against.
[[maybe_unused]] const bool g_peers = bench::name_peers({
    {"Vp8EncodeOurs", "Vp8EncodeVpxenc"},
    {"Vp8DecodeOursToBgr4", "Vp8DecodeFfmpegToBgra"},
    {"Bgr4ToYu12Ours", "Bgr4ToYu12Libyuv"},
    {"Scale4ByteOurs", "Scale4ByteLibyuv"},
    {"ScalePlanarOurs", "ScalePlanarLibyuv"},
    {"JpegEncodeOurs", "JpegEncodeTurbo"},
    {"JpegDecodeOurs", "JpegDecodeTurbo"},
});
