// A support session's whole data path, from the client in this process to a
// desk in a second one: the reliable channel, the function-packet channel,
// the peers' TLS, the multiplexer's "QUORL2" channel, TCP, and a relay.
// Every row runs through two relays: the local grid, and a C++ frame
// forwarder in front of it that carries the session channel itself, so
// that the client's own cost shows rather than the grid's. Beside them the
// limits, measured in the same binary: a plain TCP stream and ping-pong on
// loopback, the ping-pong also through the forwarder, once as it is and
// once with the hand-overs between threads that a session makes on each
// end (the least a session's round trip can take), and bare mbed TLS
// records on one core.
//
// Rows: whole 64 KiB packets on the session's own channel; plug-in socket
// data in 1, 16 and 64 KiB packets; the 64-byte round trip; a 64-byte ping
// on one plug-in socket sent behind a 1 or 4 MiB burst on another; a burst
// of 2,000 x 64 KiB on a plug-in socket, which must arrive without the
// carrier dropping. The throughput rows count the client's CPU time per
// byte ("cpu_ns_per_byte").
//
// A reliable channel whose carrier dropped is not given another: the row
// fails with the reason and the next row builds a new session.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_grid.h"
#include "bench_peer.h"
#include "bench_runtime.h"
#include "support/bare_tls.h"
#include "support/child_process.h"
#include "support/session_stack.h"

namespace {

using namespace std::chrono_literals;

constexpr int k_block = 64 * 1024;
constexpr int64_t k_bytes_per_iteration = 4 << 20;
// Two plug-in sockets: channels other than the session's own, whose
// packets above 1 KiB the reliable channel sends in pieces.
constexpr int32_t k_plugin_socket = 1;
constexpr int32_t k_other_plugin_socket = 2;

enum relay_kind { through_grid = 0, through_forwarder = 1 };

const netbuf& block_of(int size) {
  static std::map<int, netbuf> blocks;
  netbuf& block = blocks[size];
  if (block.size() != size) block = netbuf::from_string(std::string(static_cast<size_t>(size), 'q'));
  return block;
}

// The grid serves the session's functions and pairs the "QUORL2" channels;
// the forwarder sits in front of it. Both end with the run (see main), or
// with this process whichever way it ends.
class relays {
public:
  relays() : grid_(bench::read_all(std::string(QUOR_SOURCE_DIR) + "/grid/scenarios/session.json")) {
    if (grid_.port() == 0) return;
    key_file_ = grid_.folder() + "/relay_key.pem";
    std::ofstream(key_file_) << grid_.relay_key();
    forwarder_ = std::make_unique<bench::child_process>(
        std::vector<std::string>{QUOR_STACK_PEER, "forward", std::to_string(grid_.port()), "pair"},
        grid_.folder() + "/forwarder.out");
    forwarder_port_ = std::atoi(forwarder_->announce("port").c_str());
  }

  int port(relay_kind kind) const { return kind == through_grid ? grid_.port() : forwarder_port_; }
  const std::string& key_file() const { return key_file_; }
  std::string relay_key() const { return grid_.relay_key(); }
  const std::string& folder() const { return grid_.folder(); }

  void end() {
    if (forwarder_) forwarder_->end();
    grid_.end();
  }

private:
  bench::grid grid_;
  std::string key_file_;
  std::unique_ptr<bench::child_process> forwarder_;
  int forwarder_port_ = 0;
};

relays* g_relays = nullptr;

relays& shared_relays() {
  if (!g_relays) {
    bench::private_folder();
    g_relays = new relays();
  }
  return *g_relays;
}

// One session: the desk process and this process's client, joined through
// a relay.
class session {
public:
  session(relays& relay, relay_kind kind) {
    const int port = relay.port(kind);
    if (port == 0) {
      error_ = "the relay did not start";
      return;
    }
    desk_ = std::make_unique<bench::child_process>(
        std::vector<std::string>{QUOR_STACK_PEER, "desk", std::to_string(port), relay.key_file()},
        relay.folder() + "/desk" + std::to_string(++count_) + ".out");
    const std::string code = desk_->announce("code");
    if (code.empty()) {
      error_ = "the desk got no session code: " + desk_->announce("failed");
      return;
    }
    client_ = vexa::object<bench::session_end>(new bench::session_end(false));
    if (!client_->connect(port, relay.relay_key(), error_)) return;
    try {
      client_->resolve(code);
    } catch (const vexa::exception& e) {
      error_ = "resolution: " + e.description();
      return;
    }
    client_->start();
    if (!client_->wait_connected(60s)) error_ = "the reliable channel did not connect";
  }
  ~session() {
    if (client_) client_->stop();
    if (desk_) desk_->end();
  }
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  // Empty when the session is usable.
  const std::string& error() const { return error_; }

  void send(int32_t channel, const netbuf& payload) { client_->send(channel, payload); }

  // Sends a ping on the channel and waits until it is back; false with the
  // error set on a time-out or a drop.
  bool round_trip(int32_t channel, std::chrono::seconds bound) {
    client_->send(channel, block_of(bench::k_ping_size));
    if (client_->wait_echoes(channel, ++pings_[channel], bound)) return true;
    error_ = client_->dropped() ? "the carrier dropped" : "no answer within " + std::to_string(bound.count()) + " s";
    return false;
  }

private:
  static inline int count_ = 0;
  std::unique_ptr<bench::child_process> desk_;
  vexa::object<bench::session_end> client_;
  std::map<int32_t, uint64_t> pings_;
  std::string error_;
};

std::unique_ptr<session> g_sessions[2];

// The session of the relay, made anew when there is none or the last one
// failed; null with the row failed when it cannot be made.
session* session_for(benchmark::State& state, relay_kind kind) {
  bench::start_runtime();
  std::unique_ptr<session>& current = g_sessions[kind];
  if (current && !current->error().empty()) current.reset();
  if (!current) current = std::make_unique<session>(shared_relays(), kind);
  if (!current->error().empty()) {
    state.SkipWithError(current->error().c_str());
    return nullptr;
  }
  return current.get();
}

int64_t cpu_ns() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ns = [](const timeval& t) { return int64_t{t.tv_sec} * 1000000000 + int64_t{t.tv_usec} * 1000; };
  return ns(usage.ru_utime) + ns(usage.ru_stime);
}

// k_bytes_per_iteration in packets of packet_size on the channel, each
// iteration closed by a ping on the same channel.
void stream(benchmark::State& state, relay_kind kind, int32_t channel, int packet_size) {
  session* s = session_for(state, kind);
  if (!s) return;
  const netbuf& packet = block_of(packet_size);
  const int64_t cpu_before = cpu_ns();
  for (auto _ : state) {
    for (int64_t sent = 0; sent < k_bytes_per_iteration; sent += packet_size) s->send(channel, packet);
    if (!s->round_trip(channel, 60s)) {
      state.SkipWithError(s->error().c_str());
      return;
    }
  }
  const int64_t bytes = state.iterations() * k_bytes_per_iteration;
  state.SetBytesProcessed(bytes);
  state.counters["cpu_ns_per_byte"] = static_cast<double>(cpu_ns() - cpu_before) / static_cast<double>(bytes);
}

void BM_WholePackets(benchmark::State& state, relay_kind kind) { stream(state, kind, bench::k_session_channel, k_block); }

void BM_PluginSocketData(benchmark::State& state, relay_kind kind) {
  stream(state, kind, k_plugin_socket, static_cast<int>(state.range(0)));
}

void BM_RoundTrip64(benchmark::State& state, relay_kind kind) {
  session* s = session_for(state, kind);
  if (!s) return;
  for (auto _ : state) {
    if (!s->round_trip(bench::k_session_channel, 10s)) {
      state.SkipWithError(s->error().c_str());
      return;
    }
  }
}

// The time from sending the ping to its answer, behind a burst that the
// iteration then waits for.
void BM_PingBehindBurst(benchmark::State& state, relay_kind kind) {
  session* s = session_for(state, kind);
  if (!s) return;
  const int64_t burst = state.range(0) << 20;
  for (auto _ : state) {
    for (int64_t sent = 0; sent < burst; sent += k_block) s->send(k_plugin_socket, block_of(k_block));
    const auto start = std::chrono::steady_clock::now();
    if (!s->round_trip(k_other_plugin_socket, 60s)) {
      state.SkipWithError(s->error().c_str());
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!s->round_trip(k_plugin_socket, 60s)) {
      state.SkipWithError(s->error().c_str());
      return;
    }
  }
}

// Once: 2,000 x 64 KiB and a ping behind them on one plug-in socket.
void BM_LongBurst(benchmark::State& state, relay_kind kind) {
  session* s = session_for(state, kind);
  if (!s) return;
  constexpr int k_packets = 2000;
  for (auto _ : state) {
    for (int i = 0; i < k_packets; ++i) s->send(k_plugin_socket, block_of(k_block));
    if (!s->round_trip(k_plugin_socket, 300s)) {
      state.SkipWithError(s->error().c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * k_packets * int64_t{k_block});
}

#define RELAY_ROWS(row, ...)                                 \
  BENCHMARK_CAPTURE(row, grid, through_grid)->__VA_ARGS__; \
  BENCHMARK_CAPTURE(row, forwarder, through_forwarder)->__VA_ARGS__

RELAY_ROWS(BM_WholePackets, UseRealTime()->Unit(benchmark::kMillisecond));
RELAY_ROWS(BM_PluginSocketData, Arg(1024)->Arg(16 * 1024)->Arg(64 * 1024)->UseRealTime()->Unit(benchmark::kMillisecond));
RELAY_ROWS(BM_RoundTrip64, UseRealTime()->Unit(benchmark::kMicrosecond));
RELAY_ROWS(BM_PingBehindBurst, Arg(1)->Arg(4)->UseManualTime()->Unit(benchmark::kMillisecond));
RELAY_ROWS(BM_LongBurst, Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond));

// The limits.

// A connected loopback TCP pair with Nagle off on both ends.
struct loopback_pair {
  int a = -1;
  int b = -1;
  loopback_pair() {
    int port = 0;
    const int listener = bench::listen_loopback(1, port);
    if (listener < 0) return;
    a = bench::connect_loopback(port);
    b = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    bench::no_delay(a);
    bench::no_delay(b);
  }
  ~loopback_pair() {
    ::close(a);
    ::close(b);
  }
  loopback_pair(const loopback_pair&) = delete;
  loopback_pair& operator=(const loopback_pair&) = delete;
  bool ok() const { return a >= 0 && b >= 0; }
};

bool send_all(int descriptor, const char* data, size_t size) {
  for (size_t sent = 0; sent < size;) {
    const ssize_t n = ::send(descriptor, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool receive_all(int descriptor, char* data, size_t size) {
  for (size_t got = 0; got < size;) {
    const ssize_t n = ::recv(descriptor, data + got, size - got, 0);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

void BM_PlainTcpStream(benchmark::State& state) {
  loopback_pair pair;
  if (!pair.ok()) {
    state.SkipWithError("no loopback connection");
    return;
  }
  const std::string block(k_block, 'q');
  std::vector<char> buffer(k_block);
  for (auto _ : state) {
    std::thread reader([&] {
      for (int64_t got = 0; got < k_bytes_per_iteration; got += k_block)
        if (!receive_all(pair.b, buffer.data(), k_block)) return;
    });
    for (int64_t sent = 0; sent < k_bytes_per_iteration; sent += k_block) send_all(pair.a, block.data(), k_block);
    reader.join();
  }
  state.SetBytesProcessed(state.iterations() * k_bytes_per_iteration);
}
BENCHMARK(BM_PlainTcpStream)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PlainTcpRoundTrip64(benchmark::State& state) {
  loopback_pair pair;
  if (!pair.ok()) {
    state.SkipWithError("no loopback connection");
    return;
  }
  std::thread echo([&] {
    char ping[bench::k_ping_size];
    while (receive_all(pair.b, ping, sizeof ping) && send_all(pair.b, ping, sizeof ping)) continue;
  });
  char ping[bench::k_ping_size] = {};
  for (auto _ : state) {
    if (!send_all(pair.a, ping, sizeof ping) || !receive_all(pair.a, ping, sizeof ping)) {
      state.SkipWithError("the echo broke off");
      break;
    }
  }
  ::shutdown(pair.a, SHUT_RDWR);
  echo.join();
}
BENCHMARK(BM_PlainTcpRoundTrip64)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same ping-pong through the C++ forwarder of the session rows, which
// adds the two process wake-ups of its relay to each round trip: the
// pinging and the echoing end are the forwarder's pair, each opening with
// a handshake head and then sending frames on a session channel. The
// forwarder's connections upstream go to a listener that takes them and
// nothing else.
class forwarded_pair {
public:
  forwarded_pair() {
    int upstream_port = 0;
    upstream_ = bench::listen_loopback(16, upstream_port);
    if (upstream_ < 0) {
      error_ = "no upstream listener";
      return;
    }
    // A file of its own each run: the last run's port is not this one's.
    static int runs = 0;
    forwarder_ = std::make_unique<bench::child_process>(
        std::vector<std::string>{QUOR_STACK_PEER, "forward", std::to_string(upstream_port), "pair"},
        bench::private_folder() + "/plain_forwarder" + std::to_string(++runs) + ".out");
    const int port = std::atoi(forwarder_->announce("port").c_str());
    // Connected one after the other, so that the forwarder pairs them in
    // this order.
    pinger = port > 0 ? bench::connect_loopback(port) : -1;
    echoer = pinger >= 0 ? bench::connect_loopback(port) : -1;
    if (echoer < 0) {
      error_ = "no connection through the forwarder";
      return;
    }
    bench::no_delay(pinger);
    bench::no_delay(echoer);
    const std::string head = "PLAIN\r\n\r\n";
    if (!send_all(pinger, head.data(), head.size()) || !send_all(echoer, head.data(), head.size()))
      error_ = "the forwarder took no head";
  }
  ~forwarded_pair() {
    if (forwarder_) forwarder_->end();
    for (const int descriptor : {pinger, echoer, upstream_})
      if (descriptor >= 0) ::close(descriptor);
  }
  forwarded_pair(const forwarded_pair&) = delete;
  forwarded_pair& operator=(const forwarded_pair&) = delete;

  // Empty when both ends are connected.
  const std::string& error() const { return error_; }

  // A frame: its length vint, channel 2, the 64 bytes.
  static std::string frame() {
    std::string frame(2 + bench::k_ping_size, 'p');
    frame[0] = static_cast<char>(1 + bench::k_ping_size);
    frame[1] = 2;
    return frame;
  }

  int pinger = -1;
  int echoer = -1;

private:
  int upstream_ = -1;
  std::unique_ptr<bench::child_process> forwarder_;
  std::string error_;
};

void BM_PlainTcpRoundTrip64ThroughForwarder(benchmark::State& state) {
  forwarded_pair pair;
  if (!pair.error().empty()) {
    state.SkipWithError(pair.error().c_str());
    return;
  }
  const std::string frame = forwarded_pair::frame();
  std::thread echo([&] {
    std::string got(frame.size(), '\0');
    while (receive_all(pair.echoer, got.data(), got.size()) && send_all(pair.echoer, got.data(), got.size())) continue;
  });
  std::string back(frame.size(), '\0');
  for (auto _ : state) {
    if (!send_all(pair.pinger, frame.data(), frame.size()) || !receive_all(pair.pinger, back.data(), back.size())) {
      state.SkipWithError("the echo broke off");
      break;
    }
  }
  ::shutdown(pair.echoer, SHUT_RDWR);
  echo.join();
}
BENCHMARK(BM_PlainTcpRoundTrip64ThroughForwarder)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One thread handing frames to another and waking it, as a session's
// layers hand what they received to the connection's executor.
class hand_over {
public:
  void put(std::string frame) {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      frames_.push_back(std::move(frame));
    }
    ready_.notify_one();
  }
  // False once closed and empty.
  bool take(std::string& frame) {
    std::unique_lock<std::mutex> hold(mutex_);
    ready_.wait(hold, [&] { return !frames_.empty() || closed_; });
    if (frames_.empty()) return false;
    frame = std::move(frames_.front());
    frames_.pop_front();
    return true;
  }
  void close() {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> frames_;
  bool closed_ = false;
};

// The least that the session's threading allows: the same ping-pong
// through the forwarder, with the wake-ups that the session's own round
// trip takes on each end. On either end a reading thread (the connection's
// event thread) hands each frame to a worker (the connection's executor);
// the echoing end's worker sends the echo, and the pinging end's worker
// hands it on to the thread that waits for it. Seven wake-ups per round
// trip, against four for the plain ping-pong through the forwarder.
void BM_PlainTcpRoundTrip64WithSessionHandOvers(benchmark::State& state) {
  forwarded_pair pair;
  if (!pair.error().empty()) {
    state.SkipWithError(pair.error().c_str());
    return;
  }
  const std::string frame = forwarded_pair::frame();
  hand_over to_echo_worker, to_ping_worker, to_waiter;
  // Each reader hands on every frame it reads, and closes its hand-over
  // when its connection ends.
  const auto reader = [&frame](int descriptor, hand_over& next) {
    std::string got(frame.size(), '\0');
    while (receive_all(descriptor, got.data(), got.size())) next.put(got);
    next.close();
  };
  std::thread echo_reader(reader, pair.echoer, std::ref(to_echo_worker));
  std::thread ping_reader(reader, pair.pinger, std::ref(to_ping_worker));
  std::thread echo_worker([&] {
    std::string got;
    while (to_echo_worker.take(got) && send_all(pair.echoer, got.data(), got.size())) continue;
  });
  std::thread ping_worker([&] {
    std::string got;
    while (to_ping_worker.take(got)) to_waiter.put(std::move(got));
    to_waiter.close();
  });
  std::string back;
  for (auto _ : state) {
    if (!send_all(pair.pinger, frame.data(), frame.size()) || !to_waiter.take(back)) {
      state.SkipWithError("the echo broke off");
      break;
    }
  }
  ::shutdown(pair.pinger, SHUT_RDWR);
  ::shutdown(pair.echoer, SHUT_RDWR);
  for (std::thread* t : {&echo_reader, &ping_reader, &echo_worker, &ping_worker}) t->join();
}
BENCHMARK(BM_PlainTcpRoundTrip64WithSessionHandOvers)->UseRealTime()->Unit(benchmark::kMicrosecond);

// AES-256-GCM, the record cipher of the session's TLS.
void BM_BareTlsRecords(benchmark::State& state) {
  bench::start_runtime();
  bench::bare_tls_records(state, 0xC030, std::string(k_block, 'q'), 64);
}
BENCHMARK(BM_BareTlsRecords)->Unit(benchmark::kMillisecond);

// Each row of ours and the row it is measured against.
[[maybe_unused]] const bool g_peers = bench::name_peers({
    {"BM_WholePackets/grid", "BM_PlainTcpStream"},
    {"BM_WholePackets/forwarder", "BM_PlainTcpStream"},
    {"BM_PluginSocketData/grid", "BM_PlainTcpStream"},
    {"BM_PluginSocketData/forwarder", "BM_PlainTcpStream"},
    {"BM_RoundTrip64/grid", "BM_PlainTcpRoundTrip64"},
    {"BM_RoundTrip64/forwarder", "BM_PlainTcpRoundTrip64ThroughForwarder"},
});

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // The sessions before the relays they run through, and both before the
  // library's own end; a crash or a signal ends the children through the
  // kernel instead.
  for (std::unique_ptr<session>& s : g_sessions) s.reset();
  if (g_relays) g_relays->end();
  std::error_code ignored;
  std::filesystem::remove_all(bench::private_folder(), ignored);
  benchmark::Shutdown();
  return 0;
}
