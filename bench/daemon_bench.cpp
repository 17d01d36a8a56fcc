// The root daemon beside its peers, in the same run:
// - json_verify of a 50 KB signed package description beside bare mbed TLS
//   (SHA-512 of the same canonical bytes and a 4096-bit PKCS#1 v1.5 check);
// - installing a 50 MiB package with every file hashed (open_package and
//   write) beside sha512sum and cp -r of the same tree;
// - "version" round trips through a running service's command socket, with
//   1 and 8 clients, beside a bare AF_UNIX server of the bench that answers
//   each frame with the same reply; p50 and p99 in microseconds.

#include <benchmark/benchmark.h>
#include <mbedtls/rsa.h>
#include <mbedtls/sha512.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/core/xstd.h"
#include "base/host/init.h"
#include "base/json/json_text.h"
#include "base/log/errlog.h"
#include "base/text/encoding.h"
#include "base/text/hash.h"
#include "daemon/commands.h"
#include "daemon/installation.h"
#include "daemon/installer.h"
#include "daemon/ipc.h"
#include "daemon/service.h"
#include "daemon_testing/platform_root.h"
#include "plugin_packer.h"
#include "testing/signing_key.h"
#include "testing/support.h"
#include "vexa-ssl/json_verify.h"
#include "vexa-ssl/verify_rsa.h"

namespace {

namespace fs = std::filesystem;

// Keeps raw signature and hash bytes, which may hold any value, as text that fits in a JSON
// string.
std::string base64(const std::string& bytes) {
  return xstd::encode_base64(bytes.data(), bytes.size(), xstd::base64_encoding).to_string();
}

std::string sha512(const std::string& bytes) {
  xstd::sha512 digest;
  digest.update(bytes.data(), bytes.size());
  return digest.finish();
}

const vexa_testing::signing_key& key() { return vexa_testing::shared_signing_key(0); }

// A description of about 50 KB: many commands, signed.
quorjson::element large_description() {
  quorjson::element document;
  quorjson::parse(document, R"({"files":["a"],"commands":{}})");
  quorjson::element::object_type& commands = document.make_object()["commands"].make_object();
  // Names are distinct, so n runs from 0 to 409. A member such as command_123 takes about 122
  // characters when written compactly, and 410 of them make about 50,000.
  for (int n = 0; commands.size() < 410; ++n)
    quorjson::parse(commands["command_" + std::to_string(n)],
                    R"({"binary":"bin/program","args":["--number",")" + std::to_string(n) +
                        R"(","--session","%session%"],"options":{"continuous":"false"}})");
  // The right side of an assignment is evaluated first (C++17), so the text being signed has no
  // signature member yet. Verifying must drop that member again to get the same bytes.
  document.make_object()["signature"].make_string() = base64(key().sign(document.to_javascript()));
  return document;
}

void BM_json_verify_50k(benchmark::State& state) {
  const quorjson::element document = large_description();
  // The element is handed over as it is, so whatever json_verify does to get from it to the signed
  // bytes is part of the time.
  for (auto _ : state) benchmark::DoNotOptimize(quorjson::json_verify(document, key().blob()));
  state.counters["bytes"] = static_cast<double>(document.to_javascript().size());
}
BENCHMARK(BM_json_verify_50k)->Unit(benchmark::kMicrosecond);

void BM_bare_mbedtls_verify_50k(benchmark::State& state) {
  quorjson::element document = large_description();
  std::string signature = document.c_get("signature")->to_stdstring();
  xstd::decode_base64(signature, xstd::base64_encoding);
  // What remains is the document as it was when large_description signed it. It is turned to text
  // once, before the loop, so that only the hash and the RSA check are timed.
  document.make_object().erase("signature");
  const std::string text = document.to_javascript();
  mbedtls_rsa_context rsa;
  if (!verify_rsa_read(rsa, reinterpret_cast<const unsigned char*>(key().blob().data()),
                       static_cast<int>(key().blob().size()))) {
    state.SkipWithError("key");
    return;
  }
  for (auto _ : state) {
    unsigned char hash[64];
    // The last argument 0 selects SHA-512; 1 would select SHA-384, which fills only 48 of the 64
    // bytes.
    mbedtls_sha512_ret(reinterpret_cast<const unsigned char*>(text.data()), text.size(), hash, 0);
    // With MBEDTLS_MD_NONE the padded block is compared with the bare 64 hash bytes, without the
    // usual prefix that names the hash algorithm. A public key operation needs no random
    // generator, hence the null pointers.
    benchmark::DoNotOptimize(mbedtls_rsa_pkcs1_verify(&rsa, nullptr, nullptr, MBEDTLS_RSA_PUBLIC, MBEDTLS_MD_NONE, 64,
                                                      hash, reinterpret_cast<const unsigned char*>(signature.data())));
  }
  mbedtls_rsa_free(&rsa);
}
BENCHMARK(BM_bare_mbedtls_verify_50k)->Unit(benchmark::kMicrosecond);

// A tree of 50 MiB in 50 files, all hashed in its description.
struct package_tree {
  // Each file is written and hashed first, then the list of hashes is signed, and the description
  // goes to disk last. Changing a file's bytes after this would make its listed hash wrong.
  package_tree() {
    fs::create_directories(folder.file("src/files"));
    std::string items;
    const std::string content(1 << 20, 'p');
    for (int n = 0; n < 50; ++n) {
      const std::string name = "files/f" + std::to_string(n);
      std::string bytes = content;
      // A first byte of its own gives each file a different content and so a different hash; the
      // other 1,048,575 bytes are the same in all.
      bytes[0] = static_cast<char>(n);
      vexa_testing::write_file(folder.file("src/" + name), bytes);
      // The comma goes before every item but the first, since JSON allows none after the last.
      items += std::string(items.empty() ? "" : ",") + R"({"src":")" + name + R"(","hash":")" + base64(sha512(bytes)) +
               "\"}";
    }
    quorjson::element document;
    quorjson::parse(document, R"({"files":[)" + items + R"(],"commands":{"run":{"binary":"files/f0"}}})");
    document.make_object()["signature"].make_string() = base64(key().sign(document.to_javascript()));
    vexa_testing::write_file(folder.file("src/vskr_daemon.json"), document.to_javascript());
  }
  vexa_testing::temp_folder folder;
};

void BM_install_50MiB(benchmark::State& state) {
  const package_tree tree;
  const daemon_testing::platform_root root(tree.folder.file("root"), ::getuid());
  const quor_lumvar_testing::plugin_keys keys(key().blob(), key().blob());
  for (auto _ : state) {
    state.PauseTiming();
    // Removes what the previous iteration installed, with the clock paused, so that each one
    // writes into an absent root. On a missing folder remove_all does nothing.
    fs::remove_all(tree.folder.file("root"));
    state.ResumeTiming();
    // Lives for one iteration, so destroying the installer is timed along with opening and
    // writing.
    const std::unique_ptr<daemon_impl::package_installer> package =
        daemon_impl::open_package(tree.folder.file("src/vskr_daemon.json"));
    package->write();
  }
  // Five iterations of 50 * 1,048,576 bytes give 262,144,000 bytes for the rate.
  state.SetBytesProcessed(state.iterations() * 50 * (1 << 20));
}
BENCHMARK(BM_install_50MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_sha512sum_and_cp_50MiB(benchmark::State& state) {
  const package_tree tree;
  const std::string src = tree.folder.file("src");
  const std::string dst = tree.folder.file("copy");
  // cp -r makes dst the copy itself only while dst does not exist; otherwise it would put src
  // inside it. That is why the loop removes dst first. The time also includes starting the shell
  // and both programs.
  const std::string line = "cd '" + src + "' && sha512sum files/* > /dev/null && cp -r '" + src + "' '" + dst + "'";
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(dst);
    state.ResumeTiming();
    if (std::system(line.c_str()) != 0) state.SkipWithError("sha512sum or cp failed");
  }
  state.SetBytesProcessed(state.iterations() * 50 * (1 << 20));
}
BENCHMARK(BM_sha512sum_and_cp_50MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

// Times every exchange; p50 and p99 are each thread's, averaged over the
// threads.
template <class F>
void round_trips(benchmark::State& state, F exchange) {
  // Local to the calling thread, so the samples need no lock.
  std::vector<double> times;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    exchange();
    // The clock is read before push_back runs, so growing the vector does not count in a sample.
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations());
  if (times.empty()) return;
  std::sort(times.begin(), times.end());
  // With 1000 samples these are times[500] and times[990]; with a single one both are times[0].
  state.counters["p50_us"] = benchmark::Counter(times[times.size() / 2], benchmark::Counter::kAvgThreads);
  state.counters["p99_us"] = benchmark::Counter(times[times.size() * 99 / 100], benchmark::Counter::kAvgThreads);
}

// The daemon's service and its command socket, under a root of the bench.
struct running_service {
  running_service() : root(folder.path(), ::getuid()) {
    service.switch_state(daemon_impl::service::initialising);
    service.switch_state(daemon_impl::service::started);
    // Started last, when all members it uses are built.
    drain = std::thread([this] {
      bool empty = false;
      while (service.run_once(empty)) {
      }
    });
  }
  ~running_service() {
    // The join returns only after run_once has returned false, so the service is told to close and
    // stop first. A thread still joinable when destroyed would end the program.
    service.close_server();
    service.stop();
    drain.join();
  }
  vexa_testing::temp_folder folder;
  daemon_testing::platform_root root;
  daemon_impl::service service;
  std::thread drain;
};

running_service& shared_service() {
  // Built once even when eight threads arrive together, and never deleted, so its destructor does
  // not run at exit.
  static running_service* const instance = new running_service;
  return *instance;
}

void BM_version_round_trip(benchmark::State& state) {
  // Starts the service before the first sample is taken.
  shared_service();
  round_trips(state, [] {
    int64_t protocol = 0;
    std::string info;
    benchmark::DoNotOptimize(daemon_client::default_ifc().version(protocol, info, nullptr));
  });
}
// Wall time, because a client spends much of an exchange waiting, which its CPU time leaves out.
BENCHMARK(BM_version_round_trip)->Threads(1)->Threads(8)->UseRealTime();

// A bare server: the same frames, a fixed reply, nothing else.
struct bare_server {
  bare_server() {
    path = folder.file("bare.ipc");
    vexa::open_unix_socket(path, true, listener, false);
    reply = std::string(40, 'r');
    serving = std::thread([this] {
      for (;;) {
        // One thread serves one connection at a time, so with eight clients the others wait in the
        // listener's queue.
        const int connection = ::accept(listener, nullptr, nullptr);
        if (connection < 0) {
          if (errno == EAGAIN || errno == EINTR) {
            pollfd wait{listener, POLLIN, 0};
            ::poll(&wait, 1, 100);
            if (stop) return;
            continue;
          }
          return;
        }
        // Some systems pass the listener's non-blocking mode on to accepted sockets, though Linux
        // does not. Blocking mode lets read_frame wait for the request.
        int blocking = 0;
        ::ioctl(connection, FIONBIO, &blocking);
        std::string request;
        if (vexa::ipc::read_frame(connection, request)) vexa::ipc::write_frame(connection, reply);
        ::close(connection);
      }
    });
  }
  vexa_testing::temp_folder folder;
  std::string path;
  std::string reply;
  int listener = -1;
  std::atomic<bool> stop{false};
  std::thread serving;
};

bare_server& shared_bare_server() {
  static bare_server* const instance = new bare_server;
  return *instance;
}

void BM_bare_unix_round_trip(benchmark::State& state) {
  bare_server& server = shared_bare_server();
  round_trips(state, [&] {
    int fd = -1;
    std::string reply;
    // Connecting and closing are inside the exchange, as the server closes each connection after
    // one reply.
    if (vexa::open_unix_socket(server.path, false, fd, false) && vexa::ipc::write_frame(fd, "version request"))
      vexa::ipc::read_frame(fd, reply);
    if (fd >= 0) ::close(fd);
    benchmark::DoNotOptimize(reply);
  });
}
BENCHMARK(BM_bare_unix_round_trip)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The runtime as a program of ours starts it: the buffers, the log and
  // the timers that the daemon's code runs on.
  vexa::init::install_api();
  // Never deleted, so it outlasts the server threads, which run until the process ends.
  static const xstd::init* const runtime = new xstd::init;
  (void)runtime;
  // The service logs every command to its file, as the installed one does;
  // nothing goes to the terminal.
  static const vexa_testing::temp_folder* const logs = new vexa_testing::temp_folder;
  // Set before any row runs, since the first version row starts the service.
  vexa::errlog::set_log_file(logs->file("vskr_daemon.out"));
  vexa::errlog::enable_errlog_stderr(false);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
