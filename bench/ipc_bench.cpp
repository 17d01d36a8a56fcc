// Stream bytes (tag-10 messages) from the desktop plug-in to the stream
// proxy process through the desktop IPC, beside a plain Unix-socket loop
// that writes the same frames and reads them in 8192-byte pieces. Both run
// between this program and a second process of it; each message is
// answered with a small acknowledgement before the next goes out. A third
// row runs the plain loop with its answers read by a thread of their own,
// as the desktop IPC's are.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "base/net-buffers/packet.h"
#include "bench_peer.h"
#include "bench_runtime.h"
#include "desktop/ipc2.h"
#include "desktop/ipc_proxy_link.h"
#include "desktop/ipc_socket.h"

extern char** environ;

namespace {

std::string fresh_name(const char* kind) {
  static int n = 0;
  return std::string("ipc_bench_") + kind + "_" + std::to_string(::getpid()) + "_" + std::to_string(++n);
}

pid_t spawn_peer(const std::string& mode, const std::string& where) {
  std::string self = "/proc/self/exe", flag = "--peer";
  std::string m = mode, w = where;
  char* argv[] = {self.data(), flag.data(), m.data(), w.data(), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

bool write_full(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

// ---- the second process

int plain_peer(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return 2;
  char piece[8192];
  for (;;) {
    int64_t length = 0;
    if (!vexa::ipc2::read_full(fd, &length, sizeof(length))) return 0;
    for (int64_t missing = length; missing > 0;) {
      const size_t size = size_t(std::min<int64_t>(missing, sizeof(piece)));
      if (!vexa::ipc2::read_full(fd, piece, size)) return 1;
      missing -= int64_t(size);
    }
    if (!write_full(fd, "k", 1)) return 1;
  }
}

vskr::encoder_proxy_server* g_server = nullptr;

// Answers every stream packet with one byte.
class acking_encoder final : public vskr::encoder_ifc {
public:
  void stop() override {}
  void received(const netbuf&) override { g_server->send(netbuf::from_string("k")); }
  void set_settings(const vskr::encoder_settings&) override {}
  void start() override {}
  void freeze() override {}
  void set_local_whiteboard(uint8_t) override {}
  void call_proxy_function(const netbuf&) override {}
};

std::mutex g_mutex;
std::condition_variable g_changed;
bool g_broken = false;

class stream_side final : public vexa::ipc2::receiver {
public:
  void add_ref() override {}
  void release() override {}
  void connected(vexa::ipc2::transport* link) override { inner_->connected(link); }
  void received(const netbuf& message) override { inner_->received(message); }
  void broken() override {
    inner_->broken();
    std::lock_guard<std::mutex> lock(g_mutex);
    g_broken = true;
    g_changed.notify_all();
  }
  vexa::executor executor() override { return vexa::scheduler_pool(); }

private:
  using inner = desktop::ipc_proxy_receiver<vskr::encoder_proxy_server>;
  vexa_abi::refc_obj<inner> inner_{new inner([](vexa::refc_obj<vskr::proxy_connection> connection) {
    vexa::refc_obj<vskr::encoder_proxy_server> server(
        new vskr::encoder_proxy_server(std::move(connection), vexa::refc_obj<vskr::encoder_ifc>(new acking_encoder)));
    g_server = server.raw();
    return server;
  })};
};

int ipc_peer(const std::string& name) {
  bench::start_runtime();
  static stream_side side;
  const vexa_abi::refc_obj<vexa::ipc2::transport> link = vexa::ipc2::connect(&side, name, vexa::ipc2::k_throw);
  std::unique_lock<std::mutex> lock(g_mutex);
  g_changed.wait(lock, [] { return g_broken; });
  return 0;
}

// ---- the measuring process

// Acknowledgements that one thread receives and the measuring thread waits
// for. The waiter is told after the lock is let go, so that it does not
// wake only to wait for the lock: one wake-up per answer.
class ack_count {
public:
  void post() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++count_;
    }
    arrived_.notify_one();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait(lock, [&] { return count_ > 0; });
    --count_;
  }

private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  int64_t count_ = 0;
};

// The plain loop. Handed over, a thread of its own reads the answers and
// hands each to the measuring thread, as the desktop IPC's reading task
// does: the difference to the desktop IPC is then the channel's own cost.
void plain_socket_loop(benchmark::State& state, bool handed_over) {
  bench::start_runtime();
  const std::string name = fresh_name("plain");
  std::string path;
  int listener = -1;
  if (!vexa::ipc2::open_private_socket(path, name, true, listener, false)) {
    state.SkipWithError("no socket");
    return;
  }
  const pid_t peer = spawn_peer("plain", path);
  int fd = -1;
  while (fd < 0) fd = ::accept(listener, nullptr, nullptr);
  const std::string payload(size_t(state.range(0)), 's');
  const int64_t length = int64_t(payload.size());
  ack_count acks;
  std::thread reader;
  if (handed_over) {
    // It waits as the desktop IPC's reading does, in poll: a read blocked
    // on the socket would also wake whenever the peer makes room for the
    // frames being written.
    reader = std::thread([&] {
      for (char ack = 0;;) {
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, -1) < 1) continue;
        if (!vexa::ipc2::read_full(fd, &ack, 1)) break;
        acks.post();
      }
    });
  }
  for (auto _ : state) {
    char ack = 0;
    if (!write_full(fd, reinterpret_cast<const char*>(&length), sizeof(length)) ||
        !write_full(fd, payload.data(), payload.size())) {
      state.SkipWithError("link broke");
      break;
    }
    if (handed_over) {
      acks.wait();
    } else if (!vexa::ipc2::read_full(fd, &ack, 1)) {
      state.SkipWithError("link broke");
      break;
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * length);
  // The peer's end of the stream ends the reading thread.
  ::shutdown(fd, SHUT_WR);
  if (reader.joinable()) reader.join();
  ::close(fd);
  ::close(listener);
  ::unlink(path.c_str());
  ::waitpid(peer, nullptr, 0);
}

void BM_PlainSocketLoop(benchmark::State& state) { plain_socket_loop(state, false); }
void BM_PlainSocketLoopHandedOver(benchmark::State& state) { plain_socket_loop(state, true); }

// The plug-in side's view of the stream runner: counts acknowledgements.
class ack_runner final : public vskr::encoder_ifc::transport {
public:
  void send(const netbuf&) override { acks_.post(); }
  void disconnect() override {}
  void message(const std::string&) override {}
  void user_active(bool) override {}
  void notice() override {}
  void black_screen_end(int64_t&) override {}
  void desktop_driver_up(uint32_t) override {}
  void wait() { acks_.wait(); }

private:
  ack_count acks_;
};

void BM_DesktopIpcTag10(benchmark::State& state) {
  bench::start_runtime();
  using client_receiver = desktop::ipc_proxy_receiver<vskr::encoder_proxy_client>;
  vexa::refc_obj<ack_runner> runner(new ack_runner);
  vexa_abi::refc_obj<client_receiver> receiver(
      new client_receiver([&](vexa::refc_obj<vskr::proxy_connection> connection) {
        return vexa::refc_obj<vskr::encoder_proxy_client>(
            new vskr::encoder_proxy_client(std::move(connection), vexa::refc_obj<vskr::encoder_ifc::transport>(runner)));
      }));
  const std::string name = fresh_name("ipc");
  vexa::ipc2::server_options options;
  options.wait_for_peer = true;
  const vexa::ipc2::server_holder server = vexa::ipc2::create_server(receiver.get(), name, options);
  const pid_t peer = spawn_peer("ipc", name);
  vexa::ipc2::accept_only(server, peer);
  const vexa::refc_obj<vskr::encoder_proxy_client> client = receiver->end();
  const netbuf payload = netbuf::from_string(std::string(size_t(state.range(0)), 's'));
  for (auto _ : state) {
    client->received(payload);
    runner->wait();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * payload.size());
  // Ends the link as the stream runner does; the peer then exits.
  client->send_tagged(vskr::proxy::tag::stop, netbuf());
  vexa::ipc2::stop_server(server);
  ::waitpid(peer, nullptr, 0);
}

BENCHMARK(BM_PlainSocketLoop)->Arg(64 << 10)->Arg(4 << 20)->UseRealTime();
BENCHMARK(BM_PlainSocketLoopHandedOver)->Arg(64 << 10)->Arg(4 << 20)->UseRealTime();
BENCHMARK(BM_DesktopIpcTag10)->Arg(64 << 10)->Arg(4 << 20)->UseRealTime();

// Each row of ours and the row it is measured against.
[[maybe_unused]] const bool g_peers = bench::name_peers({
    {"BM_DesktopIpcTag10", "BM_PlainSocketLoopHandedOver"},
});

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--peer") {
    const std::string mode = argv[2];
    return mode == "plain" ? plain_peer(argv[3]) : ipc_peer(argv[3]);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
