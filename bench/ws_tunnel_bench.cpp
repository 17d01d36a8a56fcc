// Echo throughput of the WebSocket tunnel against a direct TCP connection
// through the same event threads, with the same payload sizes: the client
// sends one block and waits until it has come back whole. Both run over the
// project's TCP layer, so a plain blocking socket to the same echo server
// gives the baseline of that layer too.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/net-buffers/netbuf.h"
#include "base/text/encoding.h"
#include "base/text/hash.h"
#include "base/threads/semaphore.h"
#include "bench_grid.h"
#include "bench_netmt.h"
#include "bench_peer.h"
#include "bench_runtime.h"
#include "vexa-rpt/http-tunnels/http_tunnel.h"
#include "vexa-rpt/tcp/netmt.h"
#include "vexa-rpt/tcp/tcp.h"
#include "vexa-rpt/tls/ssl_context.h"

namespace {

constexpr int64_t k_handshake_timeout_ms = 20000;

// An echo server on 127.0.0.1 for one connection. As a WebSocket server it
// first answers the upgrade request; after that both kinds echo bytes
// unchanged. The tunnel's own frames are unmasked binary frames, which a
// server may send as they are, so the echoed stream is a valid one.
class echo_server {
public:
  explicit echo_server(bool websocket) : websocket_(websocket) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 1);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    worker_ = std::thread([this] { serve(); });
  }
  ~echo_server() {
    ::shutdown(listener_, SHUT_RDWR);
    if (peer_ >= 0) ::shutdown(peer_, SHUT_RDWR);
    worker_.join();
    ::close(listener_);
    if (peer_ >= 0) ::close(peer_);
  }
  echo_server(const echo_server&) = delete;
  echo_server& operator=(const echo_server&) = delete;

  int port() const { return port_; }

private:
  void serve() {
    const int peer = ::accept(listener_, nullptr, nullptr);
    if (peer < 0) return;
    // Without it the server's own replies wait now and then for a client's
    // delayed acknowledgement (40 ms), whichever client it serves.
    const int no_delay = 1;
    ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
    peer_ = peer;
    if (websocket_ && !answer_upgrade()) return;
    std::vector<char> buffer(256 * 1024);
    for (;;) {
      const ssize_t n = ::recv(peer_, buffer.data(), buffer.size(), 0);
      if (n <= 0) return;
      for (ssize_t sent = 0; sent < n;) {
        const ssize_t m = ::send(peer_, buffer.data() + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
        if (m <= 0) return;
        sent += m;
      }
    }
  }

  bool answer_upgrade() {
    std::string head;
    char byte;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
      if (::recv(peer_, &byte, 1, 0) != 1) return false;
      head += byte;
    }
    const std::string name = "Sec-WebSocket-Key: ";
    const size_t start = head.find(name) + name.size();
    const std::string keyed = head.substr(start, head.find("\r\n", start) - start) +
                              "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    xstd::sha1 digest;
    digest.update(keyed.data(), keyed.size());
    const std::string sum = digest.finish();
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
        xstd::encode_base64(sum.data(), sum.size(), xstd::base64_encoding).to_string() + "\r\n\r\n";
    return ::send(peer_, answer.data(), answer.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(answer.size());
  }

  const bool websocket_;
  const int listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int port_ = 0;
  std::atomic<int> peer_{-1};
  std::thread worker_;
};

using bench::connect_waiter;
using bench::counting_sink;

void echo_through(benchmark::State& state, bool websocket) {
  bench::start_runtime();
  const int64_t size = state.range(0);
  echo_server server(websocket);
  const vexa::refc_obj<counting_sink> sink(new counting_sink);
  const vexa::refc_obj<connect_waiter> waiter(new connect_waiter(sink));
  vexa::syscert_ctx roots;
  if (websocket) {
    vexa::wstun_netmt(vexa::qexecutor{}, k_handshake_timeout_ms, waiter,
                      "127.0.0.1:" + std::to_string(server.port()), nullptr, roots, {}, {});
  } else {
    vexa::tcp_connect(waiter, "127.0.0.1", server.port());
  }
  const vexa::refc_obj<vexa::i_netmt_transport> transport = waiter->wait();
  if (!transport) {
    state.SkipWithError("connect failed");
    return;
  }
  const std::string payload(static_cast<size_t>(size), 'e');
  for (auto _ : state) {
    sink->expect(size);
    netbuf block;
    block.append_raw_static(payload.data(), static_cast<int>(payload.size()), false);
    transport->send(block);
    sink->wait();
  }
  state.SetBytesProcessed(state.iterations() * size);
  transport->disconnect();
}

// A reader thread takes the echo while the block is written, as the event
// thread does for the other two.
void BM_plain_socket_echo(benchmark::State& state) {
  const int64_t size = state.range(0);
  echo_server server(false);
  const int descriptor = bench::connect_loopback(server.port());
  if (descriptor < 0) {
    state.SkipWithError("connect failed");
    return;
  }
  const std::string payload(static_cast<size_t>(size), 'e');
  std::vector<char> buffer(256 * 1024);
  for (auto _ : state) {
    std::thread reader([&] {
      for (int64_t got = 0; got < size;) {
        const ssize_t n = ::recv(descriptor, buffer.data(), buffer.size(), 0);
        if (n <= 0) return;
        got += n;
      }
    });
    for (int64_t sent = 0; sent < size;) {
      const ssize_t n = ::send(descriptor, payload.data() + sent, static_cast<size_t>(size - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += n;
    }
    reader.join();
  }
  state.SetBytesProcessed(state.iterations() * size);
  ::close(descriptor);
}

void BM_tcp_echo(benchmark::State& state) { echo_through(state, false); }
void BM_ws_tunnel_echo(benchmark::State& state) { echo_through(state, true); }

// 64 KiB: one frame; 1 MiB: the largest frame; 4 MiB: cut into four.
BENCHMARK(BM_plain_socket_echo)->Arg(64 << 10)->Arg(1 << 20)->Arg(4 << 20)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_tcp_echo)->Arg(64 << 10)->Arg(1 << 20)->Arg(4 << 20)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ws_tunnel_echo)->Arg(64 << 10)->Arg(1 << 20)->Arg(4 << 20)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Each row of ours and the row it is measured against.
[[maybe_unused]] const bool g_peers = bench::name_peers({
    {"BM_ws_tunnel_echo", "BM_tcp_echo"},
    {"BM_tcp_echo", "BM_plain_socket_echo"},
});

}  // namespace
