// Tunnels of the port forwarding plug-in between two session demo programs
// through the local grid: a program of this process writes to the client's
// listener and the desk delivers to a target of this process on
// 127.0.0.1. Rows: bulk throughput in 64 KiB writes, with the tunnels'
// acknowledgements and on a second session whose sides announce none, and
// the 64-byte round trip through an echo. Beside them: the same through
// socat relaying directly (TCP-LISTEN ... TCP:127.0.0.1:P), the limit of
// one relay hop; and what a plug-in socket itself carries on the same
// session (socket_echo_bundle.cpp): 64 KiB packets and 64-byte round
// trips, timed in the client by the plug-in, which the tunnels' packets
// ride on. Each row of ours names its peer: the tunnel rows the socket's.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "bench_grid.h"
#include "bench_peer.h"
#include "local_tcp.h"
#include "support/child_process.h"

namespace {

constexpr size_t k_block = 64 * 1024;
constexpr size_t k_bytes_per_iteration = size_t{16} << 20;
// The socket's round trips per measured run: one run's reply takes the
// demo's polls of its input and of its calls, some 200 ms.
constexpr int k_round_trips_per_run = 1000;

// Counts what its connections deliver.
class sink {
public:
  sink()
      : server_([this](local_tcp::stream& peer) {
          char buffer[65536];
          for (;;) {
            const ssize_t got = ::recv(peer.fd(), buffer, sizeof buffer, 0);
            if (got <= 0) return;
            received_ += static_cast<size_t>(got);
          }
        }) {}
  int port() const { return server_.port(); }
  size_t received() const { return received_; }

private:
  std::atomic<size_t> received_{0};
  local_tcp::server server_;
};

// A session of two session demo programs with a tunnel of the client to
// each target, and the socket_echo plug-in on both sides. Without acks the
// sides announce no acknowledgements.
class tunnels {
public:
  tunnels(const std::vector<int>& targets, bool acks) {
    if (grid_.port() == 0) throw std::runtime_error("the grid did not start");
    const std::string folder = grid_.folder();
    const std::string key = folder + "/relay_key.pem";
    std::ofstream(key) << grid_.relay_key();
    const std::vector<std::string> common{
        "--grid", "127.0.0.1:" + std::to_string(grid_.port()), "--relay-key", key, "--plugin", SOCKET_ECHO_BUNDLE_PATH,
        "--quiet"};
    const std::vector<std::string> program{"env", std::string("QUOR_BENCH_TUNNEL_ACKS=") + (acks ? "1" : "0"),
                                           PORT_FORWARD_SIDE_PATH};
    std::vector<std::string> desk = program;
    desk.push_back("desk");
    desk.insert(desk.end(), common.begin(), common.end());
    desk_ = std::make_unique<bench::child_process>(desk, folder + "/desk");
    const std::string code = desk_->announce("code");
    if (code.empty()) throw std::runtime_error("the desk has no code");
    input_ = folder + "/input";
    {
      std::ofstream input(input_);
      for (const int target : targets) input << start_line(target);
    }
    std::vector<std::string> client = program;
    client.insert(client.end(), {"client", "--code", code, "--input", input_, "--print-state", "port_forward.rules"});
    client.insert(client.end(), common.begin(), common.end());
    client_output_ = folder + "/client";
    client_ = std::make_unique<bench::child_process>(client, client_output_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (const int target : targets) {
      int port = 0;
      while ((port = listening_port(target)) == 0) {
        if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the tunnels did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ports_.emplace_back(target, port);
    }
  }
  ~tunnels() {
    client_->end();
    desk_->end();
  }
  // The client's listening port of the tunnel to target.
  int port_to(int target) const {
    for (const auto& [to, port] : ports_)
      if (to == target) return port;
    return 0;
  }

  // Calls the client's socket_echo handler with the JSON argument and
  // gives the nanoseconds its run took, or the error it answered.
  bool socket_run(const std::string& handler, const std::string& argument, int64_t& ns, std::string& error) {
    const std::string label = "call socket_echo." + handler + " ";
    const size_t seen = replies(label).size();
    std::ofstream(input_, std::ios::app) << "call socket_echo socket_echo." << handler << " " << argument << "\n";
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::vector<std::string> now;
    while ((now = replies(label)).size() <= seen) {
      if (std::chrono::steady_clock::now() > until) {
        error = "no answer from the client's socket";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string& reply = now[seen];
    const size_t digits = reply.find_first_of("0123456789", reply.find("ns"));
    if (reply.rfind("error", 0) == 0 || digits == std::string::npos) {
      error = reply;
      return false;
    }
    ns = std::stoll(reply.substr(digits));
    return true;
  }

private:
  static std::string start_line(int port) {
    return "call port_forward port_forward.start {\"remote\":{\"addr\":\"localhost\",\"port\":" + std::to_string(port) +
           "},\"local\":{\"port\":0}}\n";
  }
  // The rest of the client's complete output lines that start with prefix.
  std::vector<std::string> replies(const std::string& prefix) const {
    std::vector<std::string> found;
    const std::string text = bench::read_all(client_output_);
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      if (text.compare(at, prefix.size(), prefix) == 0)
        found.push_back(text.substr(at + prefix.size(), end - at - prefix.size()));
    }
    return found;
  }
  // The client's listening port for the tunnel to port, 0 while none.
  int listening_port(int port) const {
    int found = 0;
    for (const std::string& text : replies("state port_forward.rules ")) {
      if (text.empty() || text[0] != '{') continue;
      quorjson::element rules;
      quorjson::element::parse_json(rules, text.data(), static_cast<int32_t>(text.size()));
      for (const auto& [name, rule] : *rules.c_object()) {
        const quorjson::element* remote = rule.c_get("remote.port");
        const quorjson::element* ports = rule.c_get("listen_ports");
        if (!remote || !remote->c_number() || *remote->c_number() != port || !ports) continue;
        const std::string listen = ports->to_stdstring();
        const size_t at = listen.find("ipv4:");
        if (at != std::string::npos) found = std::stoi(listen.substr(at + 5));
      }
    }
    return found;
  }

  bench::grid grid_{R"({
    "channels": {"QUORRPC": "rpc", "QUORMSG": "msg", "PLUGINS": "plugins", "QUORL2": "pair"},
    "rpc": {"answer": "session", "plugins": [{"name": "chat", "version": "1", "channels": "chat"},
                                             {"name": "port_forward", "version": "2"},
                                             {"name": "socket_echo", "version": "1.0.0"}]},
    "msg": {"answer": "none", "acknowledge": ["rec", "audit"]}})"};
  std::unique_ptr<bench::child_process> desk_;
  std::unique_ptr<bench::child_process> client_;
  std::string input_;
  std::string client_output_;
  std::vector<std::pair<int, int>> ports_;
};

// socat relaying straight to a target.
class direct_relay {
public:
  explicit direct_relay(int target) {
    int free = 0;
    ::close(local_tcp::listening_socket(1, free));
    port_ = free;
    process_ = std::make_unique<bench::child_process>(
        std::vector<std::string>{"socat", "TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,fork",
                                 "TCP:127.0.0.1:" + std::to_string(target)},
        bench::private_folder() + "/socat" + std::to_string(port_));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // A probe connection that the relay takes and lets go at once.
    while (!local_tcp::stream::to(port_).valid()) {
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("socat did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~direct_relay() { process_->end(); }
  int port() const { return port_; }

private:
  int port_ = 0;
  std::unique_ptr<bench::child_process> process_;
};

struct world {
  sink to;
  local_tcp::server echo{&local_tcp::server::echo};
  tunnels ours{{to.port(), echo.port()}, true};
  tunnels ours_without_acks{{to.port(), echo.port()}, false};
  direct_relay socat_to_sink{to.port()};
  direct_relay socat_to_echo{echo.port()};
};

// Made by the first row; its programs end with the process.
world& the_world() {
  static world made;
  return made;
}

void bulk(benchmark::State& state, int port) {
  sink& to = the_world().to;
  local_tcp::stream user = local_tcp::stream::to(port);
  if (!user.valid()) {
    state.SkipWithError("no connection");
    return;
  }
  const std::string block(k_block, 'b');
  for (auto _ : state) {
    const size_t until = to.received() + k_bytes_per_iteration;
    for (size_t sent = 0; sent < k_bytes_per_iteration; sent += k_block) user.write_all(block);
    while (to.received() < until) std::this_thread::yield();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k_bytes_per_iteration));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * (k_bytes_per_iteration / k_block)));
}

void round_trip(benchmark::State& state, int port) {
  local_tcp::stream user = local_tcp::stream::to(port);
  if (!user.valid()) {
    state.SkipWithError("no connection");
    return;
  }
  const std::string ping(64, 'p');
  for (auto _ : state) {
    user.write_all(ping);
    if (user.read(ping.size()).size() != ping.size()) {
      state.SkipWithError("the echo ended");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// One run of the client's socket_echo handler per iteration, timed by the
// plug-in; items are its packets or round trips.
void socket_rows(benchmark::State& state, const std::string& handler, const std::string& argument, int64_t items,
                 int64_t bytes) {
  tunnels& session = the_world().ours;
  for (auto _ : state) {
    int64_t ns = 0;
    std::string error;
    if (!session.socket_run(handler, argument, ns, error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(static_cast<double>(ns) * 1e-9);
  }
  state.SetItemsProcessed(state.iterations() * items);
  if (bytes > 0) state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_tunnel_bulk_64k(benchmark::State& state) {
  world& w = the_world();
  bulk(state, w.ours.port_to(w.to.port()));
}
void BM_tunnel_bulk_64k_without_acks(benchmark::State& state) {
  world& w = the_world();
  bulk(state, w.ours_without_acks.port_to(w.to.port()));
}
void BM_socket_bulk_64k(benchmark::State& state) {
  constexpr int64_t packets = k_bytes_per_iteration / k_block;
  socket_rows(state, "bulk", "{\"packets\":" + std::to_string(packets) + ",\"size\":" + std::to_string(k_block) + "}",
              packets, static_cast<int64_t>(k_bytes_per_iteration));
}
void BM_socat_bulk_64k(benchmark::State& state) { bulk(state, the_world().socat_to_sink.port()); }
void BM_tunnel_round_trip_64(benchmark::State& state) {
  world& w = the_world();
  round_trip(state, w.ours.port_to(w.echo.port()));
}
void BM_tunnel_round_trip_64_without_acks(benchmark::State& state) {
  world& w = the_world();
  round_trip(state, w.ours_without_acks.port_to(w.echo.port()));
}
void BM_socket_round_trip_64(benchmark::State& state) {
  socket_rows(state, "round_trip", "{\"count\":" + std::to_string(k_round_trips_per_run) + "}", k_round_trips_per_run,
              0);
}
void BM_socat_round_trip_64(benchmark::State& state) { round_trip(state, the_world().socat_to_echo.port()); }

BENCHMARK(BM_tunnel_bulk_64k)->UseRealTime()->MinTime(2);
BENCHMARK(BM_tunnel_bulk_64k_without_acks)->UseRealTime()->MinTime(2);
BENCHMARK(BM_socket_bulk_64k)->UseManualTime()->MinTime(2);
BENCHMARK(BM_socat_bulk_64k)->UseRealTime()->MinTime(2);
BENCHMARK(BM_tunnel_round_trip_64)->UseRealTime()->MinTime(2);
BENCHMARK(BM_tunnel_round_trip_64_without_acks)->UseRealTime()->MinTime(2);
BENCHMARK(BM_socket_round_trip_64)->UseManualTime()->MinTime(2);
BENCHMARK(BM_socat_round_trip_64)->UseRealTime()->MinTime(2);

// Rates against rates: the socket rows count their packets and round trips
// as items, as the tunnels' rows do.
[[maybe_unused]] const bool g_peers = bench::name_peers({{"BM_tunnel_bulk_64k", "BM_socket_bulk_64k"},
                                                         {"BM_tunnel_bulk_64k_without_acks", "BM_socket_bulk_64k"},
                                                         {"BM_tunnel_round_trip_64", "BM_socket_round_trip_64"},
                                                         {"BM_tunnel_round_trip_64_without_acks", "BM_socket_round_trip_64"}});

}  // namespace
