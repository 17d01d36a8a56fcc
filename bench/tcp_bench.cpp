// Loopback TCP through the event threads against plain blocking sockets in
// the same run: the throughput of one connection in each direction, and the
// rate of connection set-up.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/threads/semaphore.h"
#include "bench_netmt.h"
#include "bench_peer.h"
#include "bench_runtime.h"
#include "vexa-rpt/tcp/netmt.h"
#include "vexa-rpt/tcp/tcp.h"

namespace {

constexpr int k_block = 65536;
constexpr int64_t k_bytes_per_iteration = 64 * 1024 * 1024;

const char* block_bytes() {
  static const std::vector<char> bytes(k_block, 'q');
  return bytes.data();
}

// A listening socket on 127.0.0.1 with a port of the system's choosing.
struct plain_listener {
  int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;

  plain_listener() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(descriptor, 128);
    ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~plain_listener() { ::close(descriptor); }
  plain_listener(const plain_listener&) = delete;
  plain_listener& operator=(const plain_listener&) = delete;

  int connect_plain() const {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    return s;
  }
  int accept_plain() const { return ::accept(descriptor, nullptr, nullptr); }
};

void write_all(int descriptor, int64_t total) {
  for (int64_t sent = 0; sent < total;) {
    const ssize_t n = ::send(descriptor, block_bytes(), static_cast<size_t>(std::min<int64_t>(k_block, total - sent)), 0);
    if (n <= 0) return;
    sent += n;
  }
}

void read_all(int descriptor, int64_t total) {
  std::vector<char> buffer(k_block);
  for (int64_t got = 0; got < total;) {
    const ssize_t n = ::recv(descriptor, buffer.data(), buffer.size(), 0);
    if (n <= 0) return;
    got += n;
  }
}

using bench::connect_waiter;
using bench::counting_sink;

vexa::refc_obj<vexa::i_netmt_transport> layer_connect(int port, const vexa::refc_obj<vexa::i_netmt_sink>& sink) {
  vexa::refc_obj<connect_waiter> waiter(new connect_waiter(sink));
  vexa::tcp_connect(vexa::refc_obj<vexa::i_netmt_connect_sink>(waiter), "127.0.0.1", port);
  return waiter->wait();
}

void BM_plain_socket_throughput(benchmark::State& state) {
  plain_listener listener;
  const int client = listener.connect_plain();
  const int server = listener.accept_plain();
  for (auto _ : state) {
    std::thread writer(write_all, client, k_bytes_per_iteration);
    read_all(server, k_bytes_per_iteration);
    writer.join();
  }
  state.SetBytesProcessed(state.iterations() * k_bytes_per_iteration);
  ::close(client);
  ::close(server);
}
BENCHMARK(BM_plain_socket_throughput)->UseRealTime()->Unit(benchmark::kMillisecond);

// One connection made through the TCP layer to a plain socket: the layer's
// transport, whose input a counting sink takes, and the accepted plain peer.
struct layer_connection {
  plain_listener listener;
  vexa::refc_obj<counting_sink> sink{new counting_sink};
  vexa::refc_obj<vexa::i_netmt_transport> transport;
  int peer = -1;

  explicit layer_connection(benchmark::State& state) {
    bench::start_runtime();
    transport = layer_connect(listener.port, vexa::refc_obj<vexa::i_netmt_sink>(sink));
    peer = listener.accept_plain();
    if (!transport) state.SkipWithError("connect failed");
  }
  ~layer_connection() {
    if (transport) transport->disconnect();
    ::close(peer);
  }
  layer_connection(const layer_connection&) = delete;
  layer_connection& operator=(const layer_connection&) = delete;
};

void BM_event_thread_receive_throughput(benchmark::State& state) {
  layer_connection connection(state);
  for (auto _ : state) {
    if (!connection.transport) break;
    connection.sink->expect(k_bytes_per_iteration);
    write_all(connection.peer, k_bytes_per_iteration);
    connection.sink->wait();
  }
  state.SetBytesProcessed(state.iterations() * k_bytes_per_iteration);
}
BENCHMARK(BM_event_thread_receive_throughput)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_event_thread_send_throughput(benchmark::State& state) {
  layer_connection connection(state);
  for (auto _ : state) {
    if (!connection.transport) break;
    std::thread reader(read_all, connection.peer, k_bytes_per_iteration);
    for (int64_t queued = 0; queued < k_bytes_per_iteration; queued += k_block) {
      netbuf block;
      block.append_raw_static(block_bytes(), k_block, false);
      connection.transport->send(block);
    }
    reader.join();
  }
  state.SetBytesProcessed(state.iterations() * k_bytes_per_iteration);
}
BENCHMARK(BM_event_thread_send_throughput)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_plain_connect(benchmark::State& state) {
  plain_listener listener;
  for (auto _ : state) {
    const int client = listener.connect_plain();
    const int server = listener.accept_plain();
    ::close(server);
    ::close(client);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_plain_connect)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_tcp_connect(benchmark::State& state) {
  bench::start_runtime();
  plain_listener listener;
  for (auto _ : state) {
    vexa::refc_obj<vexa::i_netmt_transport> transport = layer_connect(listener.port, {});
    const int server = listener.accept_plain();
    if (!transport) {
      state.SkipWithError("connect failed");
      break;
    }
    transport->disconnect();
    ::close(server);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_tcp_connect)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Each row of ours and the row it is measured against.
[[maybe_unused]] const bool g_peers = bench::name_peers({
    {"BM_event_thread_receive_throughput", "BM_plain_socket_throughput"},
    {"BM_event_thread_send_throughput", "BM_plain_socket_throughput"},
    {"BM_tcp_connect", "BM_plain_connect"},
});

}  // namespace
