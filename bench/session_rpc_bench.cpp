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
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/netbuf.h"
#include "base/object.h"
#include "base/packet.h"
#include "base/rpc_wrapper.h"
#include "base/timed_task.h"
#include "bench_runtime.h"
#include "common/control_rpc.h"
#include "vexa-rpt/auto_transport.h"
#include "vexa-rpt/rpt_srmux.h"

namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A folder of the benchmark's own, which also serves as HOME, so that the
// relay keys the multiplexer pins stay out of the user's home.
const std::string& private_folder() {
  static const std::string folder = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/session_rpc_bench.XXXXXX";
    if (!::mkdtemp(pattern.data())) std::abort();
    ::setenv("HOME", pattern.c_str(), 1);
    return pattern;
  }();
  return folder;
}

// A local grid with a scenario, run from the source tree for the life of
// the object.
class grid {
public:
  explicit grid(const std::string& scenario) {
    const std::string grid_dir = std::string(QUOR_SOURCE_DIR) + "/grid";
    const std::string folder = private_folder() + "/" + std::to_string(++count_);
    ::mkdir(folder.c_str(), 0700);
    std::ofstream(folder + "/scenario.json") << scenario;
    const std::string out = folder + "/out";
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen((out + ".err").c_str(), "w", stderr)) ::_exit(126);
      ::execlp("python3", "python3", (grid_dir + "/run_grid.py").c_str(), "--scenario",
               (folder + "/scenario.json").c_str(), "--pki-dir", (folder + "/pki").c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 1200 && port_ == 0; ++i) {
      const std::string text = read_all(out);
      if (text.rfind("port ", 0) == 0) {
        port_ = std::atoi(text.c_str() + 5);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  ~grid() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  grid(const grid&) = delete;
  grid& operator=(const grid&) = delete;

  int port() const { return port_; }

private:
  static inline int count_ = 0;
  pid_t pid_ = -1;
  int port_ = 0;
};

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
  private_folder();
  static const grid relay(R"({"rpc": {"answer": "session"}})");
  if (relay.port() == 0) {
    state.SkipWithError("the grid did not start");
    return;
  }
  const std::string target = "127.0.0.1:" + std::to_string(relay.port());
  std::string last_success;
  vexa::AutoTransport selector({{"connect", target}, {"force", "direct"}, {"noreadopt", "1"}}, last_success,
                               vexa::qexecutor{}, "B ");
  const vexa::object<vexa::rptSRMux> mux(new vexa::rptSRMux("B "));
  const vexa::object<quiet_rpc> sink(new quiet_rpc());
  if (!mux->start_and_wait(5, vexa::scheduler_pool(), selector, vexa::object<vexa::rpcWrapperSink>(sink.get()), false,
                           target, target, "", "")) {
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
  private_folder();
  static const grid relay(R"({"direct": "echo"})");
  if (relay.port() == 0) {
    state.SkipWithError("the grid did not start");
    return;
  }
  const int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(relay.port()));
  if (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(descriptor);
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

}  // namespace
