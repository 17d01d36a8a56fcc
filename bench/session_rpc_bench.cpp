// One server call of a session's control RPC against a bare request and
// reply on a loopback TCP socket, one round trip per iteration, both to a
// local grid. The session's call (function 10, a value call: the wrapper's
// call frame, the relay packet on "QUORRPC" inside the multiplexer's TLS,
// the reply check) goes to a grid that answers the session's server
// functions; the bare one sends a payload of the same size to a grid that
// echoes the direct stream and waits for all of it to come back. The grid
// is the same program in both runs, so the ratio shows what the session's
// call costs on top of a round trip.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/core/object.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "base/rpc/rpc_wrapper.h"
#include "base/tasks/timed_task.h"
#include "bench_grid.h"
#include "bench_peer.h"
#include "bench_runtime.h"
#include "common/session/control_rpc.h"
#include "vexa-rpt/auto-transport/auto_transport.h"
#include "vexa-rpt/session-mux/rpt_srmux.h"

namespace {

class quiet_rpc : public vexa::rpcWrapperSink {
public:
  void func(const netbuf&, const vexa::object<reply>&) override {}
  void broken() override {}
  void ping() override {}
};

// The bytes of the session's call as its wrapper frames it: the call id
// line and the request packet (the function code alone).
size_t session_call_size() {
  netbuf request;
  vexa_packet<long long>::push(request, 10);
  return std::string("1\n").size() + static_cast<size_t>(request.size());
}

void BM_SessionControlRpcCall(benchmark::State& state) {
  bench::start_runtime();
  bench::private_folder();
  static const bench::grid relay(R"({"rpc": {"answer": "session"}})");
  if (relay.port() == 0) {
    state.SkipWithError("the grid did not start");
    return;
  }
  const std::string target = "127.0.0.1:" + std::to_string(relay.port());
  std::string last_success;
  vexa::AutoTransport selector({{"connect", target}, {"force", "direct"}, {"noreadopt", "1"}}, last_success,
                               vexa::qexecutor{}, "B ");
  const std::string mux_options = vexa::rptMux_connect_options_text({{"key_cs", relay.relay_key()}}, "");
  const vexa::object<vexa::rptSRMux> mux(new vexa::rptSRMux("B "));
  const vexa::object<quiet_rpc> sink(new quiet_rpc());
  if (!mux->start_and_wait(5, vexa::scheduler_pool(), selector, vexa::object<vexa::rpcWrapperSink>(sink.get()), false,
                           target, target, "", mux_options)) {
    state.SkipWithError("no connection");
    return;
  }
  const vexa::object<quor::control_rpc> rpc = quor::get_control_rpc(mux);
  for (auto _ : state) {
    if (!rpc->results_posted()) {
      state.SkipWithError("the server did not confirm");
      break;
    }
  }
  mux->disconnect();
}
BENCHMARK(BM_SessionControlRpcCall)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PlainTcpRequestReply(benchmark::State& state) {
  // The request's size comes from a netbuf, which needs the runtime also
  // when this row runs first or alone.
  bench::start_runtime();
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
  const int on = 1;
  ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  const std::vector<char> request(session_call_size(), 'q');
  std::vector<char> reply(request.size());
  for (auto _ : state) {
    if (::send(descriptor, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
      state.SkipWithError("send failed");
      break;
    }
    size_t got = 0;
    while (got < reply.size()) {
      const ssize_t n = ::recv(descriptor, reply.data() + got, reply.size() - got, 0);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got < reply.size()) {
      state.SkipWithError("the echo broke off");
      break;
    }
  }
  ::close(descriptor);
}
BENCHMARK(BM_PlainTcpRequestReply)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Each row of ours and the row it is measured against.
[[maybe_unused]] const bool g_peers = bench::name_peers({
    {"BM_SessionControlRpcCall", "BM_PlainTcpRequestReply"},
});

}  // namespace
