// The system information collector's tracking levels as the periodic tasks
// run them: high (processor load, network speed, memory) every 2 s,
// medium (power source, network interfaces) every 5 s, low (uptime,
// volumes, displays) every 10 s. Each row is the processor time of one
// run of its level; the displays are those of $DISPLAY, none without one.

#include <benchmark/benchmark.h>

#include <set>
#include <string>

#include "bench_runtime.h"
#include "sysinfo/sysinfo_i.h"

namespace {

void level_run(benchmark::State& state) {
  bench::start_runtime();
  const auto collector = quor_sysinfo::get_sysinfo();
  const std::vector<std::string>& keys = quor_sysinfo::level_keys(static_cast<int32_t>(state.range(0)));
  const std::set<std::string> wanted(keys.begin(), keys.end());
  for (auto _ : state) benchmark::DoNotOptimize(collector->collect(wanted));
}
BENCHMARK(level_run)->ArgName("level")->Arg(0)->Arg(1)->Arg(2)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

void summary(benchmark::State& state) {
  bench::start_runtime();
  const auto collector = quor_sysinfo::get_sysinfo();
  for (auto _ : state) benchmark::DoNotOptimize(collector->system_info());
}
BENCHMARK(summary)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

}  // namespace
