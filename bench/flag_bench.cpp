// A fix flag is asked on hot paths, so asking it once the flag system is up
// must cost about as much as reading a plain bool.
#include <benchmark/benchmark.h>

#include "bench_peer.h"
#include "flags/item.h"
#include "flags/product_table.h"
#include "flags/resolver.h"
#include "flags/storage.h"

namespace {

flag::item flag_2017_11_15_QUORLUMVAR_4798_create_computer_shortcut_on_desktop(
    "2017-11-15 QUORLUMVAR-4798 create computer shortcut on desktop", false);

bool g_plain = false;

// The flag system over memory, so the benchmark never reads the machine's
// flag store; the item is resolved before timing starts.
void start_flags() {
  static const bool started = [] {
    flag::init_item_api_v1* in_memory = flag::create_api(flag::create_cgi());
    product_flags::init_flags(in_memory);
    vexa_flag_init_api = in_memory;
    vexa_flag_init_system();
    return true;
  }();
  (void)started;
}

void BM_PlainBool(benchmark::State& state) {
  for (auto _ : state) {
    bool on = *static_cast<volatile bool*>(&g_plain);
    benchmark::DoNotOptimize(on);
  }
}
BENCHMARK(BM_PlainBool);

void BM_FlagEnabled(benchmark::State& state) {
  start_flags();
  benchmark::DoNotOptimize(flag_2017_11_15_QUORLUMVAR_4798_create_computer_shortcut_on_desktop.enabled());
  for (auto _ : state) {
    bool on = flag_2017_11_15_QUORLUMVAR_4798_create_computer_shortcut_on_desktop.enabled();
    benchmark::DoNotOptimize(on);
  }
}
BENCHMARK(BM_FlagEnabled);

// Each row of ours and the row it is measured against.
[[maybe_unused]] const bool g_peers = bench::name_peers({
    {"BM_FlagEnabled", "BM_PlainBool"},
});

}  // namespace
