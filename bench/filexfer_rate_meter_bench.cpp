// The rate meter of a sending run at full speed: every packet adds a
// sample, every few packets ask for an acknowledgement, and before each
// packet the run asks for its throttle delay. The meter keeps 30 s of
// samples and a minute of rounds, so its cost per packet must not grow with
// how many it holds. Rows: packets per measured second of the test clock.

#include <benchmark/benchmark.h>

#include "filexfer/speed_meter.h"
#include "testing/manual_clock.h"

namespace {

void BM_RateMeterPackets(benchmark::State& state) {
  const int64_t per_ms = state.range(0);
  vexa_testing::manual_clock clock;
  ft_impl::rate_meter meter;
  int64_t packets = 0;
  for (auto _ : state) {
    // One second of the run: per_ms packets each millisecond, one in 16
    // asking for an answer that comes 8 packets later.
    for (int ms = 0; ms < 1000; ++ms) {
      for (int64_t i = 0; i < per_ms; ++i, ++packets) {
        benchmark::DoNotOptimize(meter.delay_ms(100000));
        meter.add_sent(16384, packets % 16 == 0);
        if (packets % 16 == 8) meter.close_window();
      }
      clock.advance(1);
    }
  }
  state.counters["samples"] = static_cast<double>(meter.sample_count());
  state.counters["rounds"] = static_cast<double>(meter.round_count());
}

BENCHMARK(BM_RateMeterPackets)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
