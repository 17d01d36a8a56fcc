// Files from this process to a second one over a support session's data
// path through the local grid, or through the session stack benchmark's
// frame forwarder in front of it, which carries the session channel itself
// (see support/session_stack.h and support/frame_forwarder.h): in each
// process the built file-transfer bundle, loaded through the plug-in host
// as the program loads it, with a session object of the bundle's on a
// session program under the host's state tree, compressing as the two
// sides agree at their start, as sessions do. The desk in this process
// sends to the client's side, which runs in a second process (this program
// started with --receiver), on each road of sessions: a file-manager run
// ("send_dest" on its node, as the file manager asks) into a folder the
// run names, and a simple run ("send", as the session window asks) into
// the folder of the receiver's settings. Beside them in the same run, the
// same files through `cp -r`, and through `tar c | gzip -1 | socat` into
// a second `socat | gzip -d | tar x`.
//
// Rows, each for (a) one 1 GiB file of random bytes and (b) 10,000 files
// of 4 KiB: the time from the start until every file is in place (for
// ours, until the sending run's node reports "done" after the receiver
// saved the last file). The data live in a folder below /tmp that the
// benchmark deletes at its end; each copy is deleted after its iteration,
// so that at most the sources and one copy (about 2.1 GiB) are on disk.
//
// The source files are in the page cache for every row after the first
// read, and every row's writes end in the page cache too.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/host/api_table.h"
#include "base/host/init.h"
#include "bench_grid.h"
#include "bench_peer.h"
#include "bench_runtime.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_startup.h"
#include "support/child_process.h"
#include "support/filexfer_trees.h"
#include "support/ft_program_side.h"
#include "support/ft_stack_end.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto k_bound = 900s;

using bench_ft::data_kind;
using bench_ft::many_small;
using bench_ft::one_large;

enum relay_kind { through_grid = 0, through_forwarder = 1 };
// The two roads of sessions' sends: the session window's simple run, whose
// receiver places the files where its settings say, and the file
// manager's push into the folder it names, whose receiver answers every
// header before the file's data go.
enum road_kind { simple = 0, file_manager = 1 };

bench_ft::sources g_sources;
// The target of the simple rows, which the receiver is told at its start.
constexpr char k_simple_target[] = "ours_simple";

// The bundle's factory of session objects, once the host has loaded it;
// null when it did not register.
plugin_abi::session_plugin_factory bundle_factory() {
  static const plugin_abi::session_plugin_factory factory = [] {
    bench::start_runtime();
    static auto* const services = new vexa::init::api_table();  // handed to the bundle for good
    vexa::init::fill_api(*services);
    g_hinit = services;
    plugin::startup(services, false);
    // A copy of another build's bundle may stand in, to set two builds
    // beside each other in the same binary and run.
    const char* bundle = std::getenv("FILEXFER_STACK_BUNDLE");
    plugin::load_static_path(bundle && *bundle ? bundle : FILEXFER_BUNDLE_PATH);
    auto* registry =
        static_cast<plugin::plugin_register_ifc*>(plugin_abi::g_init_ifc->query_api(plugin::k_plugin_register_api));
    return registry ? registry->plugin_find("filexfer") : nullptr;
  }();
  return factory;
}

// The receiving process: the client's side, permitting the desk to send
// into its folders, on the relay desk's end of a session (which asks for
// the session code), placing simple runs in simple_folder. Prints "code
// CODE", then serves until it is ended.
int run_receiver(int port, const std::string& relay_key, const std::string& simple_folder) {
  bench::start_runtime();
  const auto fail = [](const std::string& reason) {
    std::printf("failed %s\n", reason.c_str());
    std::fflush(stdout);
    return 1;
  };
  const plugin_abi::session_plugin_factory factory = bundle_factory();
  if (!factory) return fail("the bundle registered no plug-in");
  ft_sides::program_side client(true, factory);
  client.open_socket();
  client.node().set_string("permissions.files_managed_remotely", "true");
  client.set_setting("filexfer.destination", ft_sides::text(simple_folder));
  client.root().set_string("drop_location_utf8", simple_folder.c_str());
  const vexa::object<bench::ft_stack_end> end(new bench::ft_stack_end(true));
  std::string error;
  if (!end->connect(port, relay_key, error)) return fail(error);
  std::string code;
  try {
    code = end->request_code();
  } catch (const vexa::exception& e) {
    return fail("code request: " + e.description());
  }
  end->start();
  client.transport().link(end->channel_sink());
  end->attach(&client.socket_sink());
  client.start();
  std::printf("code %s\n", code.c_str());
  std::fflush(stdout);
  // The loopback's notes of the side's packets would only grow.
  for (;;) {
    std::this_thread::sleep_for(100ms);
    client.transport().clear();
  }
}

// Our session: the receiving process and this process's desk side on the
// relay client's end, joined through the grid or the forwarder.
class ft_session {
public:
  explicit ft_session(relay_kind kind)
      // Every session of the run meets the same relay keys: both sides
      // pin the certificates the first grid gave them.
      : grid_(bench::read_all(std::string(QUOR_SOURCE_DIR) + "/grid/scenarios/session.json"),
              bench::private_folder() + "/pki") {
    if (grid_.port() == 0) {
      error_ = "the grid did not start: " + bench::read_all(grid_.folder() + "/out.err");
      return;
    }
    port_ = grid_.port();
    if (kind == through_forwarder) {
      forwarder_ = std::make_unique<bench::child_process>(
          std::vector<std::string>{QUOR_STACK_PEER, "forward", std::to_string(grid_.port()), "pair"},
          grid_.folder() + "/forwarder.out");
      port_ = std::atoi(forwarder_->announce("port").c_str());
      if (port_ == 0) {
        error_ = "the forwarder did not start";
        return;
      }
    }
    const std::string key_file = grid_.folder() + "/relay_key.pem";
    std::ofstream(key_file) << grid_.relay_key();
    receiver_ = std::make_unique<bench::child_process>(
        std::vector<std::string>{"/proc/self/exe", "--receiver", std::to_string(port_), key_file,
                                 bench_ft::sources::target(k_simple_target)},
        grid_.folder() + "/receiver.out");
    const std::string code = receiver_->announce("code");
    if (code.empty()) {
      error_ = "the receiver got no session code: " + bench::read_all(grid_.folder() + "/receiver.out");
      return;
    }
    end_ = vexa::object<bench::ft_stack_end>(new bench::ft_stack_end(false));
    if (!end_->connect(port_, grid_.relay_key(), error_)) return;
    try {
      end_->resolve(code);
    } catch (const vexa::exception& e) {
      error_ = "resolution: " + e.description();
      return;
    }
    end_->start();
    if (!end_->wait_connected(60s)) {
      error_ = "the reliable channel did not connect";
      return;
    }
    const plugin_abi::session_plugin_factory factory = bundle_factory();
    if (!factory) {
      error_ = "the bundle registered no plug-in";
      return;
    }
    desk_ = std::make_unique<ft_sides::program_side>(false, factory);
    desk_->open_socket();
    desk_->transport().link(end_->channel_sink());
    end_->attach(&desk_->socket_sink());
    desk_->start();
  }
  ~ft_session() {
    if (desk_) desk_->stop();
    if (end_) end_->stop();
    if (receiver_) receiver_->end();
    if (forwarder_) forwarder_->end();
    grid_.end();
  }
  ft_session(const ft_session&) = delete;
  ft_session& operator=(const ft_session&) = delete;

  const std::string& error() const { return error_; }

  // Sends source into the receiver's folder into, on the road of the row;
  // empty once the receiver reported the files saved, else what went
  // wrong.
  std::string send(road_kind road, const std::string& source, const std::string& into) {
    return road == file_manager ? send_file_manager(source, into) : send_simple(source);
  }

private:
  // A file-manager push into the folder it names, as the file manager's
  // GUI asks for it.
  std::string send_file_manager(const std::string& source, const std::string& into) {
    quorjson::element args;
    args["files"].make_array().emplace_back().make_string() = source;
    args["destination"].make_string() = into;
    vexa::fut<quorjson::element> started = desk_->node().call("send_dest", args);
    started.sync();
    std::string number;
    try {
      const quorjson::element reply = started.get();
      if (const quorjson::element* transfer = reply.c_get("transfer")) number = transfer->to_stdstring();
    } catch (const vexa::exception& e) {
      return "send_dest failed: " + e.description();
    }
    if (number.empty()) return "the run did not start";
    return wait_for_run("run.id_" + number + ".");
  }

  // A simple run, as the session window's send of chosen files asks for
  // it: the receiver places the files in the folder of its settings. The
  // request names no run; the run's node does once it has started.
  std::string send_simple(const std::string& source) {
    const std::set<std::string> before = run_names();
    quorjson::element files;
    files.make_array().emplace_back().make_string() = source;
    try {
      vexa::fut<quorjson::element> sent = desk_->node().call("send", files);
      sent.sync();
      sent.get();
    } catch (const vexa::exception& e) {
      return "send failed: " + e.description();
    }
    const auto until = std::chrono::steady_clock::now() + k_bound;
    for (;;) {
      for (const std::string& name : run_names()) {
        if (!before.count(name)) return wait_for_run("run." + name + ".");
      }
      if (std::chrono::steady_clock::now() > until) return "the run did not start";
      std::this_thread::sleep_for(1ms);
    }
  }

  // The names of the runs on the desk's node ("id_1000000001").
  std::set<std::string> run_names() const {
    std::set<std::string> names;
    const quorjson::element runs = desk_->node().get("run");
    if (const quorjson::element::object_type* members = runs.c_object()) {
      for (const auto& member : *members) names.insert(member.first);
    }
    return names;
  }

  // Empty once the run of the node's base reported the files saved, else
  // what went wrong.
  std::string wait_for_run(const std::string& base) {
    const auto until = std::chrono::steady_clock::now() + k_bound;
    std::string status;
    std::string remote;
    for (;;) {
      remote = desk_->node().get(base + "remote").to_stdstring();
      status = desk_->node().get(base + "status").to_stdstring();
      // "done_net" comes first at every end; only a stop reason makes it a
      // failure (the last file's end has none).
      const bool stopped = status == "done_net" && !desk_->node().get(base + "code").to_stdstring().empty();
      if ((remote == "saved" && status == "done") || remote == "cancel" || stopped) break;
      if (std::chrono::steady_clock::now() > until) break;
      if (end_->dropped()) return "the carrier dropped";
      desk_->transport().clear();
      std::this_thread::sleep_for(1ms);
    }
    const vexa::fut<quorjson::element> cleared = desk_->node().call(base + "clear", {});
    if (remote != "saved") {
      return "the run ended " + status + " (" + desk_->node().get(base + "code").to_stdstring() + "), the receiver's " +
             remote;
    }
    return {};
  }

  bench::grid grid_;
  int port_ = 0;
  std::unique_ptr<bench::child_process> forwarder_;
  std::unique_ptr<bench::child_process> receiver_;
  vexa::object<bench::ft_stack_end> end_;
  std::unique_ptr<ft_sides::program_side> desk_;
  std::string error_;
};

std::unique_ptr<ft_session> g_sessions[2];

// One session at a time: the other's grid and receiver would share the
// machine with the rows being timed.
ft_session* session_for(benchmark::State& state, relay_kind relay) {
  bench::start_runtime();
  g_sessions[relay == through_grid ? through_forwarder : through_grid].reset();
  std::unique_ptr<ft_session>& current = g_sessions[relay];
  if (current && !current->error().empty()) current.reset();
  if (!current) current = std::make_unique<ft_session>(relay);
  if (!current->error().empty()) {
    state.SkipWithError(current->error().c_str());
    return nullptr;
  }
  return current.get();
}

void BM_Ours(benchmark::State& state, data_kind kind, relay_kind relay, road_kind road) {
  ft_session* session = session_for(state, relay);
  if (!session) return;
  // A simple run goes where the receiver's settings say, which is this
  // target.
  const char* target_name = road == simple ? k_simple_target : "ours";
  bench_ft::timed_copies(state, g_sources, kind, target_name,
                         [&](const std::string& source, const std::string& target) {
                           return session->send(road, source, target);
                         });
}

void BM_CpR(benchmark::State& state, data_kind kind) {
  bench_ft::timed_copies(state, g_sources, kind, "cp", bench_ft::copy_cp_r);
}

void BM_TarGzipSocat(benchmark::State& state, data_kind kind) {
  bench_ft::timed_copies(state, g_sources, kind, "tar", [](const std::string& source, const std::string& target) {
    return bench_ft::copy_tar_socat(source, target, true);
  });
}

#define TIMED_ROW(...) \
  BENCHMARK_CAPTURE(__VA_ARGS__)->Iterations(1)->Repetitions(3)->UseManualTime()->Unit(benchmark::kMillisecond)
#define DATA_ROWS(row)                     \
  TIMED_ROW(row, one_large, one_large); \
  TIMED_ROW(row, many_small, many_small)

TIMED_ROW(BM_Ours, one_large, one_large, through_grid, file_manager);
TIMED_ROW(BM_Ours, many_small, many_small, through_grid, file_manager);
TIMED_ROW(BM_Ours, one_large_simple, one_large, through_grid, simple);
TIMED_ROW(BM_Ours, many_small_simple, many_small, through_grid, simple);
TIMED_ROW(BM_Ours, one_large_forwarder, one_large, through_forwarder, file_manager);
TIMED_ROW(BM_Ours, many_small_forwarder, many_small, through_forwarder, file_manager);
DATA_ROWS(BM_CpR);
DATA_ROWS(BM_TarGzipSocat);

// Each row of ours and the row it is measured against.
[[maybe_unused]] const bool g_peers = bench::name_peers({
    {"BM_Ours/one_large", "BM_TarGzipSocat/one_large"},
    {"BM_Ours/many_small", "BM_TarGzipSocat/many_small"},
    {"BM_Ours/one_large_simple", "BM_TarGzipSocat/one_large"},
    {"BM_Ours/many_small_simple", "BM_TarGzipSocat/many_small"},
    {"BM_Ours/one_large_forwarder", "BM_TarGzipSocat/one_large"},
    {"BM_Ours/many_small_forwarder", "BM_TarGzipSocat/many_small"},
});

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--receiver") == 0)
    return run_receiver(std::atoi(argv[2]), bench::read_all(argv[3]), argv[4]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  // The session and its processes before the library's own end; a crash
  // or a signal ends the children through the kernel instead.
  for (auto& session : g_sessions) session.reset();
  std::error_code ignored;
  fs::remove_all(bench::private_folder(), ignored);
  benchmark::Shutdown();
  return 0;
}
