// Counting into a metric (three atomic additions behind a virtual call, and
// a bound search for the logarithmic kinds) against one bare atomic
// addition, from one thread and from eight threads sharing the counter.

#include <benchmark/benchmark.h>

#include <atomic>
#include <climits>
#include <cstdint>

#include "base/log/metric.h"
#include "bench_peer.h"

namespace {

vexa::metric::stats_ifc* shared_metric(int64_t kind) {
  const vexa::metric::stats_ifc_info info{40, "bench.metric", nullptr, kind, 0, INT_MAX};
  return vexa::metric::get_manager_impl()->create(&info, true);
}

void metric_add_event(benchmark::State& state) {
  static vexa::metric::stats_ifc* const metric = shared_metric(vexa::metric::k_event);
  int value = state.thread_index();
  for (auto _ : state) {
    metric->add(value, 1);
    value = (value + 7) & 1023;
  }
}

void metric_add_ms(benchmark::State& state) {
  static vexa::metric::stats_ifc* const metric = shared_metric(vexa::metric::k_ms);
  int value = state.thread_index();
  for (auto _ : state) {
    metric->add(value, 1);
    value = (value + 7) & 1023;
  }
}

void atomic_fetch_add(benchmark::State& state) {
  static std::atomic<int64_t> counter{0};
  int value = state.thread_index();
  for (auto _ : state) {
    counter.fetch_add(value, std::memory_order_relaxed);
    value = (value + 7) & 1023;
  }
}

}  // namespace

BENCHMARK(metric_add_event)->Threads(1)->Threads(8);
BENCHMARK(metric_add_ms)->Threads(1)->Threads(8);
BENCHMARK(atomic_fetch_add)->Threads(1)->Threads(8);

// Each row of ours and the row it is measured against.
[[maybe_unused]] const bool g_peers = bench::name_peers({
    {"metric_add_event", "atomic_fetch_add"},
    {"metric_add_ms", "atomic_fetch_add"},
});
