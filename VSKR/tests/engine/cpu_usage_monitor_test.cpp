#include "vskr/engine/cpu_usage_monitor.h"

#include <gtest/gtest.h>

#include <ctime>
#include <deque>
#include <memory>
#include <vector>

#include "testing/manual_clock.h"

namespace {

using vexa::cpu_usage_monitor;
using vexa::process_time_record;

// A monitor over scripted records on the test clock; each sample the
// monitor really takes consumes the next record.
class CpuUsageMonitor : public ::testing::Test {
protected:
  void start(uint64_t window_ms, std::vector<process_time_record> records, unsigned hardware_threads = 8) {
    script_.assign(records.begin(), records.end());
    cpu_usage_monitor::source from;
    from.take = [this](bool per_thread) {
      EXPECT_TRUE(per_thread);
      EXPECT_FALSE(script_.empty()) << "more samples taken than scripted";
      if (script_.empty()) return process_time_record{};
      process_time_record next = script_.front();
      script_.pop_front();
      return next;
    };
    from.hardware_threads = hardware_threads;
    monitor_.reset(cpu_usage_monitor::create(window_ms, true, from));
  }

  struct shares {
    bool given;
    double system;
    double user;
  };
  // Clears the outputs with a mark, as the encoder clears them, so that
  // "no value" shows.
  shares sample(bool scale = false) {
    double system = -1;
    double user = -1;
    cpu_usage_monitor::sample(monitor_.get(), system, user, scale);
    EXPECT_EQ(system == -1, user == -1);
    return {system != -1, system, user};
  }

  struct destroyer {
    void operator()(cpu_usage_monitor* m) const { cpu_usage_monitor::destroy(m); }
  };

  vexa_testing::manual_clock clock_;
  std::deque<process_time_record> script_;
  std::unique_ptr<cpu_usage_monitor, destroyer> monitor_;
};

process_time_record thread_record(uint64_t system_us, uint64_t user_us, uint64_t wall_us) {
  return {system_us, user_us, wall_us, true};
}

TEST_F(CpuUsageMonitor, NoValueUntilASampleOneWindowOlderExists) {
  // Sample k at 100 k ms with k² ms of user time: each reference gives a
  // share of its own, (10 k − 25) / 500 for the reference five back.
  std::vector<process_time_record> records;
  for (uint64_t k = 0; k <= 12; ++k) records.push_back(thread_record(0, k * k * 1000, k * 100000));
  start(500, records);

  // Within 20 ms of the last sample no new one is taken (the script tells).
  EXPECT_FALSE(sample().given);
  clock_.advance(19);
  EXPECT_FALSE(sample().given);
  clock_.advance(81);
  for (int k = 1; k <= 12; ++k) {
    SCOPED_TRACE(k);
    const shares got = sample();
    EXPECT_EQ(got.given, k >= 5);
    if (got.given) {
      EXPECT_DOUBLE_EQ(got.user, (10.0 * k - 25) / 500);
      EXPECT_DOUBLE_EQ(got.system, 0);
    }
    clock_.advance(100);
  }
  EXPECT_TRUE(script_.empty());
  // Kept: the newest, the five between and the one reference more than a
  // window old.
  EXPECT_EQ(monitor_->sample_count(), 7u);
}

TEST_F(CpuUsageMonitor, ANewSampleOnlyOnceTheNewestIsTwentyMillisecondsOld) {
  start(20, {thread_record(0, 0, 0), thread_record(0, 10000, 20000)});
  clock_.advance(19);
  EXPECT_FALSE(sample().given);
  EXPECT_EQ(script_.size(), 1u);
  clock_.advance(1);
  const shares got = sample();
  ASSERT_TRUE(got.given);
  EXPECT_DOUBLE_EQ(got.user, 0.5);
}

TEST_F(CpuUsageMonitor, SharesOfTheElapsedTime) {
  constexpr uint64_t k_big = 3'000'000'000;  // over 2147 s, past 32 bits of microseconds
  struct Case {
    const char* name;
    process_time_record reference;
    process_time_record newest;
    bool scale;
    double system;
    double user;
  };
  const Case cases[] = {
      {"plain", thread_record(0, 0, 0), thread_record(100000, 300000, 500000), false, 0.2, 0.6},
      {"scaled over 8 threads", thread_record(0, 0, 0), thread_record(100000, 300000, 500000), true, 0.025, 0.075},
      {"long-running thread", thread_record(k_big, k_big, k_big),
       thread_record(k_big + 100000, k_big + 300000, k_big + 500000), false, 0.2, 0.6},
      {"more used than elapsed", thread_record(0, 0, 0), thread_record(200000, 400000, 500000), false, 1.0 / 3,
       2.0 / 3},
      {"clock stood still", thread_record(0, 0, 500000), thread_record(100000, 300000, 500000), false, 0, 0},
      {"kinds differ", {0, 0, 0, false}, thread_record(100000, 300000, 500000), false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(500, {c.reference, c.newest});
    clock_.advance(500);
    const shares got = sample(c.scale);
    ASSERT_TRUE(got.given);
    EXPECT_DOUBLE_EQ(got.system, c.system);
    EXPECT_DOUBLE_EQ(got.user, c.user);
  }
}

TEST(ProcessTimeRecord, ThreadTimesAreTheThreadsProcessorTimeInMicroseconds) {
  const auto thread_cpu_us = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
  };
  // Enough work that a wrong unit cannot hide in the grain.
  volatile uint64_t sink = 0;
  while (thread_cpu_us() < 50000) sink = sink + 1;
  const uint64_t before = thread_cpu_us();
  const process_time_record record = process_time_record::take(true);
  const uint64_t after = thread_cpu_us();
  EXPECT_TRUE(record.per_thread);
  // Each of the two fields may lose under a microsecond to truncation.
  EXPECT_GE(record.user + record.system + 2, before);
  EXPECT_LE(record.user + record.system, after);

  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  EXPECT_LE(record.wall, static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000);
  EXPECT_GT(record.wall, 0u);

  const process_time_record process = process_time_record::take(false);
  EXPECT_FALSE(process.per_thread);
  EXPECT_GT(process.wall, 0u);
}

}  // namespace
