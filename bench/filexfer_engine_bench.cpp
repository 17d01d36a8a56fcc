// The file-transfer engine alone: a desk and a client side in this
// process, each on a session program under the host's state tree, joined
// by the engine tests' loopback pair of plug-in sockets (support/ft_sides.h),
// with the bundle's dispatcher, sending-run start and rate meters at no
// limit, compressing as the two sides agree at their start: sessions
// always do. The desk sends on each road of sessions: a simple run into
// the client's destination folder (the receiver writes into a work folder
// there and moves the files out at the end), and a file-manager run into
// the folder it names, whose receiver answers every header before the
// file's data go. Beside them in the same run, the same files through
// `cp -r` and `tar c | gzip -1 | socat` into a second shell
// (support/filexfer_trees.h).
//
// Rows, each for (a) one 1 GiB file of random bytes and (b) 10,000 files of
// 4 KiB in 20 folders: the time from the start until every file is in place
// (for ours, until the sending run's node reports "done" after the receiver
// saved the files). Each row runs one copy per repetition; the figures are
// the medians of `--benchmark_repetitions=5 --benchmark_report_aggregates_only`.
// The data live in a folder below /tmp that is deleted at the program's end.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "bench_peer.h"
#include "bench_runtime.h"
#include "filexfer/dispatch.h"
#include "filexfer/engine_seams.h"
#include "filexfer/transfer_impl.h"
#include "support/filexfer_trees.h"
#include "support/ft_sides.h"

namespace {

using namespace std::chrono_literals;
using bench_ft::data_kind;
using bench_ft::many_small;
using bench_ft::one_large;

constexpr auto k_bound = 900s;

bench_ft::sources g_sources;

// The benchmark's folder goes when the program ends.
struct folder_remover {
  // Made first, so that the folder's name outlives this object.
  folder_remover() { (void)bench_ft::sources::root(); }
  ~folder_remover() {
    std::error_code ignored;
    std::filesystem::remove_all(bench_ft::sources::root(), ignored);
  }
} g_remover;

// The two sides for one row: made before its first copy, stopped after its
// last, so that no run outlives the row.
class engine_pair {
public:
  engine_pair() {
    // The bundle's own parts in every seam.
    ft::install_engine_seams({});
    desk_.open();
    client_.open();
    ft_sides::link(desk_, client_);
    desk_.start();
    client_.start();
    // After the start-up ioctls, which the loopback hands over at once.
    for (ft_sides::side* side : {&desk_, &client_}) side->transfer_session().has_rpc_v2 = true;
    client_.node().set_string("permissions.files_managed_remotely", "true");
  }
  ~engine_pair() {
    desk_.stop();
    client_.stop();
  }
  engine_pair(const engine_pair&) = delete;
  engine_pair& operator=(const engine_pair&) = delete;

  // Sends source into the client's folder into as a run of the type;
  // empty once the receiver reported the files saved, else what went
  // wrong.
  std::string send(const std::string& source, const std::string& into, int32_t transfer_type) {
    // The start-up turns compression on for both, as in every session.
    if (!desk_.transfer_session().zip_on.load() || !client_.transfer_session().zip_on.load()) {
      return "the sides did not agree to compress";
    }
    // A plain run's receiver takes its destination from its settings.
    client_.set_setting("filexfer.destination", ft_sides::text(into));
    client_.root().set_string("drop_location_utf8", into.c_str());
    ft::send_run_request request;
    request.paths = {source};
    request.transfer_type = transfer_type;
    request.destination = into;
    const std::string number =
        ft::start_sending_run(vexa::refc_obj<ft::transfer_session>(&desk_.transfer_session()), request);
    if (number.empty()) return "the run did not start";
    const std::string base = "run.id_" + number + ".";
    const auto until = std::chrono::steady_clock::now() + k_bound;
    std::string status;
    std::string remote;
    std::string code;
    for (;;) {
      // The receiver's report comes after the sender's own end; a sender
      // that stopped for a reason may never get one. "done_net" passes on
      // every end, the normal one too.
      remote = desk_.node().get(base + "remote").to_stdstring();
      status = desk_.node().get(base + "status").to_stdstring();
      code = desk_.node().get(base + "code").to_stdstring();
      if ((remote == "saved" && status == "done") || remote == "cancel" || (status == "done" && !code.empty())) break;
      if (std::chrono::steady_clock::now() > until) break;
      // The loopback notes every packet for the tests; here they would
      // only grow.
      desk_.transport().clear();
      client_.transport().clear();
      std::this_thread::sleep_for(1ms);
    }
    const vexa::fut<quorjson::element> cleared = desk_.node().call(base + "clear", {});
    if (remote != "saved") {
      return "the run ended " + status + " (" + code + "), the receiver's " + remote;
    }
    return {};
  }

private:
  ft_sides::side desk_{false};
  ft_sides::side client_{true};
};

void BM_Engine(benchmark::State& state, data_kind kind, int32_t transfer_type) {
  bench::start_runtime();
  engine_pair pair;
  bench_ft::timed_copies(state, g_sources, kind, "engine", [&](const std::string& source, const std::string& target) {
    return pair.send(source, target, transfer_type);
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

constexpr int32_t k_simple = ft_impl::transfer_impl::k_simple;
constexpr int32_t k_file_manager = ft_impl::transfer_impl::k_file_manager;

#define ONE_COPY ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)

BENCHMARK_CAPTURE(BM_Engine, one_large_simple, one_large, k_simple) ONE_COPY;
BENCHMARK_CAPTURE(BM_Engine, one_large_file_manager, one_large, k_file_manager) ONE_COPY;
BENCHMARK_CAPTURE(BM_CpR, one_large, one_large) ONE_COPY;
BENCHMARK_CAPTURE(BM_TarGzipSocat, one_large, one_large) ONE_COPY;
BENCHMARK_CAPTURE(BM_Engine, many_small_simple, many_small, k_simple) ONE_COPY;
BENCHMARK_CAPTURE(BM_Engine, many_small_file_manager, many_small, k_file_manager) ONE_COPY;
BENCHMARK_CAPTURE(BM_CpR, many_small, many_small) ONE_COPY;
BENCHMARK_CAPTURE(BM_TarGzipSocat, many_small, many_small) ONE_COPY;

// Each row of ours and the row it is measured against.
[[maybe_unused]] const bool g_peers = bench::name_peers({
    {"BM_Engine/one_large_simple", "BM_TarGzipSocat/one_large"},
    {"BM_Engine/one_large_file_manager", "BM_TarGzipSocat/one_large"},
    {"BM_Engine/many_small_simple", "BM_TarGzipSocat/many_small"},
    {"BM_Engine/many_small_file_manager", "BM_TarGzipSocat/many_small"},
});

}  // namespace
