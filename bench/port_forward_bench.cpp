// Tunnels of the port forwarding plug-in between two session demo programs
// through the local grid: a program of this process writes to the client's
// listener and the desk delivers to a target of this process on
// 127.0.0.1. Rows: bulk throughput in 64 KiB writes, and the 64-byte round
// trip through an echo; beside them the same through socat relaying
// directly (TCP-LISTEN ... TCP:127.0.0.1:P), the limit of one relay hop.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "bench_grid.h"
#include "local_tcp.h"
#include "support/child_process.h"

namespace {

constexpr size_t k_block = 64 * 1024;
constexpr size_t k_bytes_per_iteration = size_t{16} << 20;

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

// Two session demo programs with a tunnel of the client to each target.
class tunnels {
public:
  tunnels(int sink_port, int echo_port) {
    if (grid_.port() == 0) throw std::runtime_error("the grid did not start");
    const std::string folder = grid_.folder();
    const std::string key = folder + "/relay_key.pem";
    std::ofstream(key) << grid_.relay_key();
    const std::vector<std::string> common{"--grid", "127.0.0.1:" + std::to_string(grid_.port()), "--relay-key", key,
                                          "--quiet"};
    std::vector<std::string> desk{SESSION_DEMO_PATH, "desk"};
    desk.insert(desk.end(), common.begin(), common.end());
    desk_ = std::make_unique<bench::child_process>(desk, folder + "/desk");
    const std::string code = desk_->announce("code");
    if (code.empty()) throw std::runtime_error("the desk has no code");
    const std::string input = folder + "/input";
    std::ofstream(input) << start_line(sink_port) << start_line(echo_port);
    std::vector<std::string> client{SESSION_DEMO_PATH, "client", "--code", code, "--input", input, "--print-state",
                                    "port_forward.rules"};
    client.insert(client.end(), common.begin(), common.end());
    client_output_ = folder + "/client";
    client_ = std::make_unique<bench::child_process>(client, client_output_);
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while ((to_sink_ = listening_port(sink_port)) == 0 || (to_echo_ = listening_port(echo_port)) == 0) {
      if (std::chrono::steady_clock::now() > until) throw std::runtime_error("the tunnels did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~tunnels() {
    client_->end();
    desk_->end();
  }
  int to_sink() const { return to_sink_; }
  int to_echo() const { return to_echo_; }

private:
  static std::string start_line(int port) {
    return "call port_forward port_forward.start {\"remote\":{\"addr\":\"localhost\",\"port\":" + std::to_string(port) +
           "},\"local\":{\"port\":0}}\n";
  }
  // The client's listening port for the tunnel to port, 0 while none.
  int listening_port(int port) const {
    std::ifstream in(client_output_);
    const std::string prefix = "state port_forward.rules {";
    int found = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(prefix, 0) != 0) continue;
      quorjson::element rules;
      const std::string text = line.substr(prefix.size() - 1);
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
                                             {"name": "port_forward", "version": "2"}]},
    "msg": {"answer": "none", "acknowledge": ["rec", "audit"]}})"};
  std::unique_ptr<bench::child_process> desk_;
  std::unique_ptr<bench::child_process> client_;
  std::string client_output_;
  int to_sink_ = 0;
  int to_echo_ = 0;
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
  tunnels ours{to.port(), echo.port()};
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
}

void BM_tunnel_bulk_64k(benchmark::State& state) { bulk(state, the_world().ours.to_sink()); }
void BM_socat_bulk_64k(benchmark::State& state) { bulk(state, the_world().socat_to_sink.port()); }
void BM_tunnel_round_trip_64(benchmark::State& state) { round_trip(state, the_world().ours.to_echo()); }
void BM_socat_round_trip_64(benchmark::State& state) { round_trip(state, the_world().socat_to_echo.port()); }

BENCHMARK(BM_tunnel_bulk_64k)->UseRealTime()->MinTime(2);
BENCHMARK(BM_socat_bulk_64k)->UseRealTime()->MinTime(2);
BENCHMARK(BM_tunnel_round_trip_64)->UseRealTime()->MinTime(2);
BENCHMARK(BM_socat_round_trip_64)->UseRealTime()->MinTime(2);

}  // namespace
