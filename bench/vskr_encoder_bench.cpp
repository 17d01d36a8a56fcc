// The sharing side's rectangle writers on 1920 x 1080 desktops, text-like
// and photo-like: a whole frame as one ZRLE rectangle beside
// libvncserver's ZRLE encoder on the same frame (its client record writing
// into a socketpair that a thread drains), both at zlib's default level;
// and a whole frame as a JPG rectangle (with its ZRLE trial) beside
// TurboJPEG alone at the settings of the engine's JPEG benchmark.
// Throughput counts input bytes; frames per second are the iteration rate.

#include <benchmark/benchmark.h>
#include <rfb/rfb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/net-buffers/netbuf.h"
#include "bench_peer.h"
#include "support/desktop_images.h"
#include "support/turbojpeg_baseline.h"
#include "vskr/codec/pixel_format.h"
#include "vskr/codec/rect_encoder.h"
#include "vskr/codec/stream.h"
#include "vskr/codec/translator.h"

namespace {

const bool g_started = [] {
  netbuf::install(netbuf_imp::own_table());
  netbuf::init({0, 1});
  // TurboJPEG 2 optimises its Huffman tables only when asked through the
  // environment; the engine optimises above 640 pixels.
  setenv("TJ_OPTIMIZE", "1", 1);
  return true;
}();

constexpr int k_width = 1920, k_height = 1080;
constexpr size_t k_bytes = size_t(k_width) * k_height * 4;
// JPEG level 1: quality 60 with 2 x 2 luma sampling.
constexpr uint32_t k_jpeg_level = 1;
constexpr int k_quality = 60;

const std::vector<uint32_t>& image(bool photo) {
  static const std::vector<uint32_t> images[2] = {bench_support::make_desktop_image(k_width, k_height, false),
                                                  bench_support::make_desktop_image(k_width, k_height, true)};
  return images[photo ? 1 : 0];
}

const uint8_t* bytes(const std::vector<uint32_t>& pixels) { return reinterpret_cast<const uint8_t*>(pixels.data()); }

// One encoder writing whole frames into a stream that is emptied after
// each frame, as the update loop's flush does.
struct engine_side {
  explicit engine_side(bool photo) : encoder(out) {
    translate.init(vskr::k_bgr32, nullptr, vskr::k_bgr32, nullptr);
    context.source = vskr::zrle_source{&translate, bytes(image(photo)), k_width * 4, 0, 0};
  }

  size_t frame_written() {
    out.commit();
    const size_t size = size_t(sent.size());
    sent.clear();
    context.update = {};
    encoder.update_start = out.written();
    return size;
  }

  netbuf sent;
  vskr::stream_out_nb out{&sent};
  vskr::rect_encoder encoder;
  vskr::translator translate;
  vskr::rect_context context;
};

void engine_zrle_encode(benchmark::State& state) {
  engine_side side(state.range(0) != 0);
  size_t size = 0;
  for (auto _ : state) {
    side.encoder.encode_zrle_rect(side.context, {0, 0, k_width, k_height});
    size = side.frame_written();
  }
  state.counters["bytes_out"] = double(size);
  state.SetBytesProcessed(int64_t(state.iterations() * k_bytes));
}

void discard_log(const char*, ...) {}

// libvncserver's client record on one end of a socketpair; a thread reads
// the other end until it closes.
struct libvnc_side {
  explicit libvnc_side(bool photo) {
    rfbLog = rfbErr = &discard_log;
    screen = rfbGetScreen(nullptr, nullptr, k_width, k_height, 8, 3, 4);
    screen->frameBuffer = reinterpret_cast<char*>(const_cast<uint32_t*>(image(photo).data()));
    socketpair(AF_UNIX, SOCK_STREAM, 0, sockets);
    drain = std::thread([this] {
      std::vector<char> buffer(1 << 20);
      for (;;) {
        const ssize_t got = read(sockets[1], buffer.data(), buffer.size());
        if (got <= 0) return;
        received += size_t(got);
      }
    });
    client = rfbNewClient(screen, sockets[0]);
    client->preferredEncoding = rfbEncodingZRLE;
  }

  ~libvnc_side() {
    rfbClientConnectionGone(client);
    shutdown(sockets[0], SHUT_RDWR);
    drain.join();
    close(sockets[1]);
    screen->frameBuffer = nullptr;
    rfbScreenCleanup(screen);
  }

  rfbScreenInfoPtr screen = nullptr;
  rfbClientPtr client = nullptr;
  int sockets[2] = {-1, -1};
  std::thread drain;
  std::atomic<size_t> received{0};
};

void libvncserver_zrle_encode(benchmark::State& state) {
  libvnc_side side(state.range(0) != 0);
  size_t before = side.received;
  for (auto _ : state) {
    rfbSendRectEncodingZRLE(side.client, 0, 0, k_width, k_height);
    rfbSendUpdateBuf(side.client);
  }
  state.counters["bytes_out"] = double(side.received - before) / double(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations() * k_bytes));
}

void engine_jpeg_rect(benchmark::State& state) {
  engine_side side(state.range(0) != 0);
  side.context.jpeg_level = k_jpeg_level;
  size_t size = 0;
  for (auto _ : state) {
    side.encoder.write_jpeg_rect(side.context, {0, 0, k_width, k_height});
    size = side.frame_written();
  }
  // The text-like frame goes out as ZRLE: its tile data is small beside
  // the JPEG.
  state.counters["bytes_out"] = double(size);
  state.counters["jpg"] = double(side.encoder.stats().jpeg_pixels.total_count) / double(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations() * k_bytes));
}

void turbojpeg_encode(benchmark::State& state) {
  bench_support::turbojpeg_encode(state, image(state.range(0) != 0), k_width, k_height, k_quality, "bytes_out");
}

// Argument 0: the text-like desktop, 1: the photo-like one.
BENCHMARK(engine_zrle_encode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(libvncserver_zrle_encode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(engine_jpeg_rect)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(turbojpeg_encode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Each row of ours and the row it is measured against.
[[maybe_unused]] const bool g_peers = bench::name_peers({
    {"engine_zrle_encode", "libvncserver_zrle_encode"},
    {"engine_jpeg_rect", "turbojpeg_encode"},
});

}  // namespace
