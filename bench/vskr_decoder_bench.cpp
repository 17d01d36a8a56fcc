// The viewer's decoder on a recorded 1920 x 1080 ZRLE session, beside
// libvncclient decoding the same recording headless and beside a plain
// inflate of the session's ZRLE data.
//
// The session is recorded once per run from x11vnc (protocol 3.8, plain
// RFB, 32-bit pixels) on an Xvfb display of the benchmark's own: a desktop
// of text-like and photo-like halves, a first full update, then a window
// moved twenty times. Every row decodes all of it after the handshake; the
// counters give updates per second of wall time and the process's CPU time
// per pass (the decoder works on its pool's threads; libvncclient's pass
// includes the thread that serves it the recording).
//
// The two frames are not made alike: with the product's flags the decoder
// asks for its frame at the first pixel rectangle, inside the timed loop,
// and the test frame starts opaque white as the host's frames do (about 4 %
// of a pass); libvncclient allocates its framebuffer in rfbInitClient,
// before its timing, and leaves it unfilled. The decoder's row carries that
// cost.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <rfb/rfbclient.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_peer.h"
#include "bench_runtime.h"
#include "decoder_harness.h"
#include "vexa-rpt/tcp/netmt.h"
#include "vexa-rpt/tcp/tcp.h"
#include "vskr/codec/stream.h"
#include "vskr/protocol/handshake.h"
#include "vskr/protocol/incomplete.h"
#include "vskr/protocol/messages.h"
#include "vskr/protocol/rect_header.h"
#include "vskr/protocol/rect_payloads.h"
#include "x11_testing/x_servers.h"

namespace {

constexpr int k_width = 1920;
constexpr int k_height = 1080;
constexpr int k_moves = 20;

struct recording {
  std::string bytes;
  // Bytes up to the end of ServerInit.
  size_t handshake = 0;
  int updates = 0;
  // The compressed bytes of every ZRLE rectangle, in order.
  std::vector<std::string> zrle;
};

// Records what the server sends while the decoder drives the session.
class recorder final : public vexa::i_netmt_sink {
public:
  explicit recorder(vexa::refc_obj<vskr::decoder> decoder) : decoder_(std::move(decoder)) {}
  void broken(const vexa::exception&) override {}
  void received(netbuf& data, vexa::netmt_packet_handled&) override {
    {
      std::lock_guard<std::mutex> l(mutex_);
      bytes_ += data.to_string();
    }
    decoder_->received(data);
  }
  void queue_empty() override {}
  std::string bytes() {
    std::lock_guard<std::mutex> l(mutex_);
    return bytes_;
  }

private:
  vexa::refc_obj<vskr::decoder> decoder_;
  std::mutex mutex_;
  std::string bytes_;
};

class connect_sink final : public vexa::i_netmt_connect_sink {
public:
  explicit connect_sink(vexa::refc_obj<recorder> sink) : sink_(std::move(sink)) {}
  void failed(const vexa::exception&) override { finish({}); }
  void accepted(const vexa::refc_obj<vexa::i_netmt_transport>& transport,
                vexa::refc_obj<vexa::i_netmt_sink>& sink) override {
    sink = vexa::refc_obj<vexa::i_netmt_sink>(sink_.raw());
    finish(transport);
  }
  vexa::refc_obj<vexa::i_netmt_transport> wait() {
    std::unique_lock<std::mutex> l(mutex_);
    done_.wait_for(l, std::chrono::seconds(30), [&] { return finished_; });
    return transport_;
  }

private:
  void finish(const vexa::refc_obj<vexa::i_netmt_transport>& transport) {
    std::lock_guard<std::mutex> l(mutex_);
    transport_ = transport;
    finished_ = true;
    done_.notify_all();
  }
  vexa::refc_obj<recorder> sink_;
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  vexa::refc_obj<vexa::i_netmt_transport> transport_;
};

x11_testing::x_image desktop_picture() {
  x11_testing::x_image image;
  image.width = k_width;
  image.height = k_height;
  image.pixels.resize(size_t(k_width) * k_height);
  std::mt19937 random(3);
  for (int y = 0; y < k_height; ++y) {
    for (int x = 0; x < k_width; ++x) {
      uint32_t p;
      if (x >= k_width / 2) {
        const uint32_t noise = random() % 24;
        p = (uint32_t(x * 200 / k_width) + noise) << 16 | (uint32_t(y * 220 / k_height) + noise) << 8 |
            uint32_t((x + y) * 255 / (k_width + k_height));
      } else {
        const bool ink = (y % 16) < 11 && (y % 16) > 1 && ((x * 7 + (y / 16) * 13) % 11 < 3);
        p = ink ? 0x202020 : 0xF4F4F0;
      }
      image.pixels[size_t(y) * k_width + x] = p;
    }
  }
  return image;
}

void read_rects(vskr::stream_in& in, uint32_t count, std::vector<std::string>& zrle);

// The parts of a recorded stream the rows need: where the handshake ends,
// how many updates follow, and the ZRLE data. Only what x11vnc sends this
// session is expected (ZRLE, Raw and CopyRect rectangles, pointer shapes).
void index_recording(recording& r) {
  vskr::stream_in_mem in(r.bytes.data(), r.bytes.size());
  vskr::skip(in, 12 + 2 + 4);
  (void)vskr::viewer_read_server_init(in);
  r.handshake = r.bytes.size() - in.remaining();
  const auto offset = [&] { return r.bytes.size() - in.remaining(); };
  size_t whole = offset();
  std::vector<std::string> zrle;
  try {
    while (in.remaining() > 0) {
      const vskr::server_message m = vskr::read_server_message(in, false);
      const auto* update = std::get_if<vskr::update_header>(&m);
      if (update) read_rects(in, update->rect_count, zrle);
      whole = offset();
      if (update) ++r.updates;
      r.zrle.insert(r.zrle.end(), zrle.begin(), zrle.end());
      zrle.clear();
    }
  } catch (const vskr::incomplete&) {
    // The connection ended inside a message: the recording ends at the
    // last whole one.
    r.bytes.resize(whole);
  }
}

void read_rects(vskr::stream_in& in, uint32_t count, std::vector<std::string>& zrle) {
  {
    for (uint32_t i = 0; i < count; ++i) {
      const vskr::rect_header h = vskr::read_rect_header(in);
      if (h.encoding == vskr::encoding::zrle) {
        const uint32_t length = vskr::read_plain_u32(in);
        in.need(length);
        zrle.emplace_back(reinterpret_cast<const char*>(in.pos), length);
        in.pos += length;
      } else if (h.encoding == vskr::encoding::raw) {
        vskr::skip(in, size_t(h.width) * h.height * 4);
      } else if (h.encoding == vskr::encoding::copy_rect) {
        vskr::skip(in, 4);
      } else if (h.encoding == vskr::encoding::cursor) {
        (void)vskr::read_cursor(in, h, 4);
      } else {
        throw std::runtime_error("recording holds encoding " + std::to_string(h.encoding));
      }
    }
  }
}

recording record_session() {
  x11_testing::xvfb display(std::to_string(k_width) + "x" + std::to_string(k_height) + "x24");
  if (!display.ready()) throw std::runtime_error("Xvfb did not start: " + display.errors());
  x11_testing::scratch files;
  {
    FILE* f = std::fopen(files.file("desktop.xwd").c_str(), "wb");
    const std::string dump = x11_testing::write_xwd(desktop_picture());
    std::fwrite(dump.data(), 1, dump.size(), f);
    std::fclose(f);
  }
  const std::vector<std::string> env{"DISPLAY=" + display.display()};
  x11_testing::child picture({"xwud", "-in", files.file("desktop.xwd"), "-geometry", "+0+0"}, env,
                             files.file("xwud"));
  x11_testing::child logo({"xlogo", "-geometry", "300x300+100+100", "-bg", "#3050a0"}, env, files.file("xlogo"));
  x11_testing::run_x_tool(display, {"xdotool", "search", "--sync", "--name", "xwud"});
  std::string logo_id = x11_testing::run_x_tool(display, {"xdotool", "search", "--sync", "--name", "xlogo"});
  logo_id = logo_id.substr(0, logo_id.find('\n'));
  x11_testing::x11vnc server(display,
                             {"-nopw", "-localhost", "-nonc", "-nowireframe", "-noscrollcopyrect", "-nocursor"});
  if (server.port() == 0) throw std::runtime_error("x11vnc did not start: " + server.errors());

  vskr_testing::decoder_harness h;
  h.decoder->set_pixel_format("ZRLE_24");
  vexa::refc_obj<recorder> sink(new recorder(h.decoder));
  vexa::refc_obj<connect_sink> connect(new connect_sink(sink));
  vexa::tcp_connect(connect, "127.0.0.1", server.port());
  vexa::refc_obj<vexa::i_netmt_transport> link = connect->wait();
  if (!link) throw std::runtime_error("no connection to x11vnc");
  h.transport->forward = [link](const netbuf& data) {
    netbuf copy(data);
    link->send(copy);
  };
  // Each drawn update brings the next request: the count of requests is
  // the count of updates.
  const auto requests = [&] { return vskr_testing::update_requests(h.transport->sent_after_answers()).size(); };
  const auto wait_for_update = [&](size_t seen) { return h.transport->wait([&] { return requests() > seen; }); };
  size_t seen = 1;
  if (!wait_for_update(seen)) throw std::runtime_error("no first update");
  for (int i = 0; i < k_moves; ++i) {
    {
      auto l = h.transport->lock();
      seen = requests();
    }
    const int x = 100 + (i % 5) * 300;
    const int y = 100 + (i / 5) * 200;
    x11_testing::run_x_tool(display,
                            {"xdotool", "windowmove", "--sync", logo_id, std::to_string(x), std::to_string(y)});
    // x11vnc at times stops noticing the moves; the recording then ends
    // with what it has rather than waiting out every further move.
    if (!wait_for_update(seen)) {
      std::fprintf(stderr, "recording: no update after move %d, %d moves recorded\n", i + 1, i);
      break;
    }
  }
  h.sync();
  link->disconnect();
  recording r;
  r.bytes = sink->bytes();
  // The recording ends at the last whole update.
  index_recording(r);
  return r;
}

const recording& session() {
  static const recording r = [] {
    bench::start_runtime();
    return record_session();
  }();
  return r;
}

double process_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec * 1e3 + usage.ru_utime.tv_usec / 1e3 + usage.ru_stime.tv_sec * 1e3 +
         usage.ru_stime.tv_usec / 1e3;
}

void report(benchmark::State& state, const recording& r, double cpu_ms) {
  state.counters["updates_per_s"] =
      benchmark::Counter(double(r.updates) * double(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["cpu_ms_per_pass"] = cpu_ms / double(state.iterations());
  state.SetBytesProcessed(int64_t(r.bytes.size() - r.handshake) * state.iterations());
}

void BM_decoder(benchmark::State& state) {
  const recording& r = session();
  constexpr size_t k_chunk = 64 << 10;  // deliveries as TCP reads give them
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto h = std::make_unique<vskr_testing::decoder_harness>();
    h->decoder->set_pixel_format("ZRLE_24");
    h->deliver(r.bytes.substr(0, r.handshake));
    h->sync();
    const double start = process_cpu_ms();
    state.ResumeTiming();
    for (size_t at = r.handshake; at < r.bytes.size(); at += k_chunk) h->deliver(r.bytes.substr(at, k_chunk));
    h->sync();
    state.PauseTiming();
    cpu += process_cpu_ms() - start;
    h.reset();
    state.ResumeTiming();
  }
  report(state, r, cpu);
}

// Serves the recording to one client on 127.0.0.1 and reads what the
// client sends until it closes.
class replay_server {
public:
  explicit replay_server(const std::string& bytes) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("replay listener");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, &bytes] {
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      for (size_t at = 0; at < bytes.size();) {
        const ssize_t n = ::send(connection, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += size_t(n);
      }
      ::shutdown(connection, SHUT_WR);
      char discard[4096];
      while (::recv(connection, discard, sizeof discard, 0) > 0) {
      }
      ::close(connection);
    });
  }
  ~replay_server() {
    thread_.join();
    ::close(listener_);
  }
  int port() const { return port_; }

private:
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

void quiet(const char*, ...) {}

void BM_libvncclient(benchmark::State& state) {
  const recording& r = session();
  rfbClientLog = quiet;
  rfbClientErr = quiet;
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    replay_server server(r.bytes);
    rfbClient* client = rfbGetClient(8, 3, 4);
    free(client->serverHost);
    client->serverHost = strdup("127.0.0.1");
    client->serverPort = server.port();
    client->appData.encodingsString = "zrle";
    if (!rfbInitClient(client, nullptr, nullptr)) {
      state.SkipWithError("libvncclient did not start");
      break;
    }
    const double start = process_cpu_ms();
    state.ResumeTiming();
    while (HandleRFBServerMessage(client)) {
    }
    state.PauseTiming();
    cpu += process_cpu_ms() - start;
    // The framebuffer is the application's to free.
    free(client->frameBuffer);
    client->frameBuffer = nullptr;
    rfbClientCleanup(client);
    state.ResumeTiming();
  }
  report(state, r, cpu);
}

void BM_inflate(benchmark::State& state) {
  const recording& r = session();
  std::vector<uint8_t> out(size_t(k_width) * k_height * 4 + 65536);
  double cpu = 0;
  for (auto _ : state) {
    const double start = process_cpu_ms();
    z_stream z{};
    inflateInit(&z);
    for (const std::string& data : r.zrle) {
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      z.avail_in = static_cast<uInt>(data.size());
      while (z.avail_in > 0) {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        if (inflate(&z, Z_SYNC_FLUSH) != Z_OK) break;
      }
    }
    inflateEnd(&z);
    benchmark::DoNotOptimize(out.data());
    cpu += process_cpu_ms() - start;
  }
  report(state, r, cpu);
}

BENCHMARK(BM_decoder)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_libvncclient)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_inflate)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each row of ours and the row it is measured against.
[[maybe_unused]] const bool g_peers = bench::name_peers({
    {"BM_decoder", "BM_libvncclient"},
});

}  // namespace
