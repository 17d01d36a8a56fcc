/*
 * Times running the program "true" to its end through vexa::process::system_immediate, and beside
 * it a bare posix_spawnp and waitpid of the same program. The peer table at the end pairs the two
 * rows, so that the difference shows what the wrapper costs.
 */
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>

#include "base/system/process.h"
#include "bench_peer.h"
#include "bench_runtime.h"

extern char** environ;

namespace {

void BM_system_immediate_true(benchmark::State& state) {
  bench::start_runtime();
  for (auto _ : state) {
    std::string out = vexa::process::system_immediate("true", {});
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_system_immediate_true)->UseRealTime();

void BM_posix_spawn_true(benchmark::State& state) {
  char name[] = "true";
  char* argv[] = {name, nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawnp failed");
      break;
    }
    // Reaping the child inside the loop makes each iteration one whole process lifetime and leaves
    // no zombies to pile up.
    int status = 0;
    ::waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_posix_spawn_true)->UseRealTime();

// Each row of ours and the row it is measured against.
[[maybe_unused]] const bool g_peers = bench::name_peers({
    {"BM_system_immediate_true", "BM_posix_spawn_true"},
});

}  // namespace
