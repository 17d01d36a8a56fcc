// One named channel of the session multiplexer, reached through the
// transport selection over direct TCP, against a plain loopback TCP socket:
// both send the same bytes to a local grid that echoes them, and an
// iteration ends when everything has come back. The grid is the same
// program in both runs (a multiplexer session with an echo channel, or a
// raw echo of the direct stream), so the ratio shows what the channel costs.
// The channel runs a second time through the session stack benchmark's
// frame forwarder in front of the grid, which echoes the channel itself:
// the grid, which needs a core for this stream, then only sets it up, and
// the client's own cost shows.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/tasks/timed_task.h"
#include "base/threads/semaphore.h"
#include "bench_grid.h"
#include "bench_peer.h"
#include "bench_runtime.h"
#include "support/child_process.h"
#include "vexa-rpt/session-mux/rpt_srmux.h"

namespace {

constexpr int k_block = 65536;
constexpr int64_t k_bytes_per_iteration = 16 * 1024 * 1024;

const char* block_bytes() {
  static const std::vector<char> bytes(k_block, 'q');
  return bytes.data();
}

// Counts the echo and wakes the benchmark once an iteration's bytes are
// back, or when the channel ends, so that a broken run cannot hang.
class echo_counter : public rptTransportSink {
public:
  void expect(int64_t bytes) { target_ += bytes; }
  void wait() { reached_.wait(); }

  void received(const netbuf& message) override {
    const int64_t before = got_;
    got_ += message.size();
    if (before < target_ && got_ >= target_) reached_.post();
  }
  void broken() override {
    broken_ = true;
    reached_.post();
  }
  void queue_empty() override {}

  bool is_broken() const { return broken_; }

private:
  std::atomic<int64_t> target_{0};
  int64_t got_ = 0;  // the multiplexer's delivery only
  std::atomic<bool> broken_{false};
  vexa::semaphore reached_{1, 0};
};

class quiet_rpc : public vexa::rpcWrapperSink {
public:
  void func(const netbuf&, const vexa::object<reply>&) override {}
  void broken() override {}
  void ping() override {}
};

// The grid's port, or the forwarder's in front of it; 0 when either did not
// start. One of each for every run.
int echo_relay_port(const bench::grid& relay, bool forwarded) {
  if (relay.port() == 0 || !forwarded) return relay.port();
  static bench::child_process forwarder({QUOR_STACK_PEER, "forward", std::to_string(relay.port()), "echo"},
                                        relay.folder() + "/forwarder.out");
  static const int port = std::atoi(forwarder.announce("port").c_str());
  return port;
}

void BM_SRMuxChannelEcho(benchmark::State& state, bool forwarded) {
  bench::start_runtime();
  bench::private_folder();
  static bench::grid relay("{}");
  const int port = echo_relay_port(relay, forwarded);
  if (port == 0) {
    state.SkipWithError("the relay did not start");
    return;
  }
  const std::string target = "127.0.0.1:" + std::to_string(port);
  std::string last_success;
  vexa::AutoTransport selector({{"connect", target}, {"force", "direct"}, {"noreadopt", "1"}}, last_success,
                               vexa::qexecutor{}, "B ");
  const std::string mux_options = vexa::rptMux_connect_options_text({{"key_cs", relay.relay_key()}}, "");
  const vexa::object<vexa::rptSRMux> mux(new vexa::rptSRMux("B "));
  const vexa::object<quiet_rpc> rpc(new quiet_rpc());
  if (!mux->start_and_wait(5, vexa::scheduler_pool(), selector, vexa::object<vexa::rpcWrapperSink>(rpc.get()), false,
                           target, target, "", mux_options)) {
    state.SkipWithError("no connection");
    return;
  }
  const vexa::object<echo_counter> counter(new echo_counter());
  const vexa::object<rptTransport> channel =
      mux->get_transport("ECHO", vexa::object<rptTransportSink>(counter.get()), false);
  for (auto _ : state) {
    counter->expect(k_bytes_per_iteration);
    for (int64_t sent = 0; sent < k_bytes_per_iteration; sent += k_block) {
      netbuf block;
      block.append(block_bytes(), k_block);
      channel->send(block);
    }
    counter->wait();
    if (counter->is_broken()) {
      state.SkipWithError("the channel broke");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * k_bytes_per_iteration);
  mux->disconnect();
}
BENCHMARK_CAPTURE(BM_SRMuxChannelEcho, grid, false)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SRMuxChannelEcho, forwarder, true)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainTcpEcho(benchmark::State& state) {
  bench::private_folder();
  static const bench::grid relay(R"({"direct": "echo"})");
  if (relay.port() == 0) {
    state.SkipWithError("the grid did not start");
    return;
  }
  const int descriptor = bench::connect_loopback(relay.port());
  if (descriptor < 0) {
    state.SkipWithError("no connection");
    return;
  }
  std::vector<char> buffer(k_block);
  for (auto _ : state) {
    std::thread reader([&] {
      for (int64_t got = 0; got < k_bytes_per_iteration;) {
        const ssize_t n = ::recv(descriptor, buffer.data(), buffer.size(), 0);
        if (n <= 0) return;
        got += n;
      }
    });
    for (int64_t sent = 0; sent < k_bytes_per_iteration;) {
      const int64_t rest = k_bytes_per_iteration - sent;
      const ssize_t n = ::send(descriptor, block_bytes(), rest < k_block ? rest : k_block, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += n;
    }
    reader.join();
  }
  state.SetBytesProcessed(state.iterations() * k_bytes_per_iteration);
  ::close(descriptor);
}
BENCHMARK(BM_PlainTcpEcho)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each row of ours and the row it is measured against.
[[maybe_unused]] const bool g_peers = bench::name_peers({
    {"BM_SRMuxChannelEcho/grid", "BM_PlainTcpEcho"},
    {"BM_SRMuxChannelEcho/forwarder", "BM_PlainTcpEcho"},
});

}  // namespace
