// Multiplexer frames of 16 KiB, packed by send and unpacked by received,
// against the plain 4-byte length-prefix framer over the same buffers.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/core/xstd.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "bench_peer.h"
#include "bench_runtime.h"
#include "vexa-rpt/relay-mux/rpt_mux.h"

namespace {

// One iteration handles 64 frames of 16,384 bytes, which is 1 MiB of payload. All four benchmarks
// report throughput from these two constants, so their rates stay comparable.
constexpr int k_payload = 16 * 1024;
constexpr int k_frames = 64;

// Answers the handshake request at once, then only counts what is sent.
class answering_transport : public rptTransport {
public:
  // Holds a reference to the caller's pointer, not a copy of it, because the transport is built
  // before the multiplexer exists. The pointer is read at the first send, so it must be set by
  // then and must outlive this object.
  explicit answering_transport(vexa::rptMux*& mux) : mux_(mux) {}
  void send(const netbuf& message) override {
    if (!answered_) {
      // Set before the reply goes in, so that a send made from within received is counted and not
      // answered a second time.
      answered_ = true;
      mux_->received(netbuf::from_string("HTTP/1.0 200 OK\r\nProtocol: MUXV2\r\nConnection-Data: AA==\r\n\r\n"));
      return;
    }
    bytes += message.size();
  }
  void disconnect() override {}
  void set_sink(const vexa::object<rptTransportSink>&) override {}
  void no_delay() override {}
  int64_t last_received() override { return 0; }
  void ioctl(const std::string&, std::string&) override {}

  int64_t bytes = 0;

private:
  vexa::rptMux*& mux_;
  bool answered_ = false;
};

class counting_sink : public vexa::rptMuxSink {
public:
  std::string name() override { return "BENCH0"; }
  void queue_empty() override {}
  void broken() override {}
  void received(int64_t, const netbuf& payload) override { bytes += payload.size(); }
  void channel_error(int64_t, const std::string&) override {}
  void channel_closed(int64_t) override {}
  void pong(const netbuf&) override {}
  void frame_received(int64_t, int64_t) override {}
  void service_announced(const std::string&, const std::string&, int) override {}
  void service_address(const std::string&, const std::string&, int&) override {}

  int64_t bytes = 0;
};

// Ties one multiplexer to a transport that answers itself and a sink that counts. The raw sink and
// link pointers only serve to read the byte counts; the handles keep the objects. mux is declared
// last and so is destroyed first, while link_handle and mux_pointer still exist.
struct connected_mux {
  connected_mux() {
    bench::start_runtime();
    sink = new counting_sink;
    link = new answering_transport(mux_pointer);
    mux = std::make_unique<vexa::rptMux>(vexa::object<vexa::rptMuxSink>(sink), "bench", "bench", "", "",
                                         xstd::storage_user, "", vexa::conn_ssl_params{});
    // Must come before start_and_wait: the first send replies through this pointer, which is null
    // until here.
    mux_pointer = mux.get();
    link_handle = vexa::object<rptTransport>(link);
    mux->start_and_wait(link_handle, 5, vexa::at_ssl_strict);
  }
  vexa::rptMux* mux_pointer = nullptr;
  counting_sink* sink;
  answering_transport* link;
  vexa::object<rptTransport> link_handle;
  std::unique_ptr<vexa::rptMux> mux;
};

// Starts the runtime itself because the plain benchmarks build no connected_mux and still need
// netbuf to work.
netbuf payload() {
  bench::start_runtime();
  return netbuf::from_string(std::string(k_payload, 'q'));
}

void mux_pack(benchmark::State& state) {
  connected_mux c;
  const netbuf data = payload();
  for (auto _ : state)
    for (int i = 0; i < k_frames; ++i) c.mux->send(5, data, false);
  benchmark::DoNotOptimize(c.link->bytes);
  state.SetBytesProcessed(state.iterations() * k_frames * k_payload);
}

void plain_pack(benchmark::State& state) {
  const netbuf data = payload();
  int64_t bytes = 0;
  for (auto _ : state)
    for (int i = 0; i < k_frames; ++i) bytes += vexa::packetize(data).size();
  benchmark::DoNotOptimize(bytes);
  state.SetBytesProcessed(state.iterations() * k_frames * k_payload);
}

// Builds each frame from the inside out: the size is taken after the 5 has been added, so it
// covers the payload and that number but not the size field itself.
netbuf mux_stream(const netbuf& data) {
  netbuf stream;
  for (int i = 0; i < k_frames; ++i) {
    // The pushes change the buffer, so each frame starts from its own netbuf and data stays a bare
    // payload for the next one.
    netbuf frame(data);
    vexa::vint_push(frame, 5, false);
    vexa::vint_push(frame, static_cast<uint64_t>(frame.size()), false);
    stream.append(frame);
  }
  return stream;
}

void mux_unpack(benchmark::State& state) {
  connected_mux c;
  const netbuf stream = mux_stream(payload());
  // The stream holds 64 whole frames, so each iteration ends on a frame boundary and the same
  // buffer can be fed in again.
  for (auto _ : state) c.mux->received(stream);
  benchmark::DoNotOptimize(c.sink->bytes);
  state.SetBytesProcessed(state.iterations() * k_frames * k_payload);
}

void plain_unpack(benchmark::State& state) {
  const netbuf data = payload();
  netbuf stream;
  for (int i = 0; i < k_frames; ++i) stream.append(vexa::packetize(data));
  int64_t bytes = 0;
  for (auto _ : state) {
    // depacketize takes packets out of its input, so each iteration needs a new netbuf over the
    // stream; a shared one would be empty after the first. Making it is part of the timed work.
    netbuf input(stream);
    netbuf packet;
    while (vexa::depacketize(&input, packet)) bytes += packet.size();
  }
  benchmark::DoNotOptimize(bytes);
  state.SetBytesProcessed(state.iterations() * k_frames * k_payload);
}

BENCHMARK(mux_pack);
BENCHMARK(plain_pack);
BENCHMARK(mux_unpack);
BENCHMARK(plain_unpack);

// Each row of ours and the row it is measured against.
[[maybe_unused]] const bool g_peers = bench::name_peers({
    {"mux_pack", "plain_pack"},
    {"mux_unpack", "plain_unpack"},
});

}  // namespace
