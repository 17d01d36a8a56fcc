#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/system/platform.h"
#include "sysinfo/sysinfo_i.h"
#include "testing/manual_clock.h"
#include "testing/support.h"

namespace {

quor_sysinfo::sysinfo_sources without_display() {
  quor_sysinfo::sysinfo_sources sources;
  sources.displays = [] { return std::vector<quor_sysinfo::display_facts>{{{0, 0, 800, 600}, 0, true, false, 60}}; };
  return sources;
}

std::vector<std::string> keys_of(const quorjson::element& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : *object.c_object()) keys.push_back(key);
  return keys;
}

TEST(Collector, CollectsTheKnownKeysOnly) {
  const auto collector = quor_sysinfo::get_sysinfo(without_display());
  EXPECT_EQ(keys_of(collector->collect({"memory", "bogus"})), (std::vector<std::string>{"memory"}));
  EXPECT_EQ(collector->collect({}).to_javascript(), "{}");
  EXPECT_EQ(keys_of(collector->collect({"cpu_usage", "network_speed", "memory", "AC", "network", "uptime",
                                        "volumes", "displays", "sys_info"})),
            (std::vector<std::string>{"AC", "cpu_usage", "displays", "memory", "network", "network_speed",
                                      "sys_info", "uptime", "volumes"}));
}

TEST(Collector, TheFirstNetworkSpeedIsZero) {
  const auto collector = quor_sysinfo::get_sysinfo(without_display());
  EXPECT_EQ(collector->collect({"network_speed"}).to_javascript(),
            "{\"network_speed\":[{\"download_speed\":\"0.0 B/s\",\"upload_speed\":\"0.0 B/s\"}]}");
}

// The figures against what the system's own tools say.
TEST(Collector, MemoryAndSummaryMatchTheSystemTools) {
  const auto collector = quor_sysinfo::get_sysinfo(without_display());
  unsigned long long total = 0, used = 0, free_bytes = 0, shared = 0, cache = 0, available = 0;
  const std::string free_output = vexa_testing::run_tool("free -b", "");
  const size_t memory_line = free_output.find("Mem:");
  ASSERT_NE(memory_line, std::string::npos) << free_output;
  const int read = std::sscanf(free_output.c_str() + memory_line, "Mem: %llu %llu %llu %llu %llu %llu", &total,
                               &used, &free_bytes, &shared, &cache, &available);
  ASSERT_EQ(read, 6) << free_output;
  const long long percent = *collector->collect({"memory"}).c_get("memory")->c_number();
  const long long expected = static_cast<long long>(static_cast<double>(total - available) / total * 100);
  // Other programs allocate meanwhile.
  EXPECT_NEAR(percent, expected, 3);

  const quorjson::element summary = collector->system_info();
  std::string host, domain;
  xstd::get_hostname(host, domain);
  EXPECT_EQ(summary.c_get_value_auto("host", nullptr, ""), host);
  EXPECT_EQ(summary.c_get_value_auto("domain", nullptr, "?"), domain);
  const std::string nproc = vexa_testing::run_tool("nproc --all", "");
  EXPECT_EQ(*summary.c_get("cpu_count")->c_number(), std::stoll(nproc));
  EXPECT_EQ(summary.c_get("cpu_info")->c_array()->size(), static_cast<size_t>(std::stoll(nproc)));
  EXPECT_FALSE(summary.c_get_value_auto("ram_total", nullptr, "").empty());
  EXPECT_EQ(summary.c_get_value_auto("os.version", nullptr, "?"), quor_sysinfo::os_informations().version);
  std::string kernel = vexa_testing::run_tool("uname -sr", "");
  kernel.erase(kernel.find_last_not_of('\n') + 1);
  EXPECT_EQ(summary.c_get_value_auto("osname", nullptr, "").rfind(kernel + ",", 0), 0u) << kernel;
}

// The figures of each tracking level as the listener receives them.
class recording_listener : public quor_sysinfo::track_func {
public:
  void tracking_data(const quorjson::element& figures, int32_t level) override {
    const std::lock_guard<std::mutex> hold(lock_);
    runs_.push_back({level, keys_of(figures)});
    changed_.notify_all();
  }
  // Waits, with a generous bound, until count runs have arrived.
  bool wait_for_runs(size_t count) {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(30), [&] { return runs_.size() >= count; });
  }
  size_t level_runs(int32_t level) {
    const std::lock_guard<std::mutex> hold(lock_);
    return static_cast<size_t>(
        std::count_if(runs_.begin(), runs_.end(), [&](const auto& run) { return run.first == level; }));
  }
  std::vector<std::pair<int32_t, std::vector<std::string>>> runs() {
    const std::lock_guard<std::mutex> hold(lock_);
    return runs_;
  }

private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::pair<int32_t, std::vector<std::string>>> runs_;
};

// A run's next one is due a period after it ended, and it ends on the
// collector's executor after the listener has heard it: the clock moves in
// small steps until done holds, within a generous bound of real time.
void advance_until(vexa_testing::manual_clock& clock, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    clock.advance(100);
    std::this_thread::yield();
  }
}

TEST(Collector, TrackingRunsEachLevelAtOnceThenByItsPeriod) {
  vexa_testing::manual_clock clock;
  const auto collector = quor_sysinfo::get_sysinfo(without_display());
  const vexa::refc_obj<recording_listener> listener(new recording_listener);
  collector->start_tracking(vexa::refc_obj<quor_sysinfo::track_func>(listener));
  ASSERT_TRUE(listener->wait_for_runs(3));
  auto runs = listener->runs();
  ASSERT_EQ(runs.size(), 3u);
  for (int32_t level = 0; level < 3; ++level) {
    SCOPED_TRACE(level);
    EXPECT_EQ(runs[level].first, level);
    std::vector<std::string> keys = quor_sysinfo::level_keys(level);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(runs[level].second, keys);
  }

  const int64_t start = clock.now();
  advance_until(clock, [&] { return listener->level_runs(0) >= 2; });
  EXPECT_GE(clock.now() - start, 2000);
  advance_until(clock, [&] { return listener->level_runs(1) >= 2; });
  EXPECT_GE(clock.now() - start, 5000);

  // A new tracking replaces the first: once its first runs came, the
  // first listener hears nothing more, whatever time passes.
  const vexa::refc_obj<recording_listener> second(new recording_listener);
  collector->start_tracking(vexa::refc_obj<quor_sysinfo::track_func>(second));
  ASSERT_TRUE(second->wait_for_runs(3));
  const size_t first_runs = listener->runs().size();
  advance_until(clock, [&] { return second->runs().size() >= 6; });
  ASSERT_GE(second->runs().size(), 6u);
  EXPECT_EQ(listener->runs().size(), first_runs);

  // Stopping cancels every task, and with them their references to the
  // collector.
  collector->stop_tracking();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (collector->refc_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(collector->refc_count(), 1);
  const size_t second_runs = second->runs().size();
  clock.advance(20000);
  const vexa::refc_obj<recording_listener> third(new recording_listener);
  collector->start_tracking(vexa::refc_obj<quor_sysinfo::track_func>(third));
  ASSERT_TRUE(third->wait_for_runs(3));
  collector->stop_tracking();
  EXPECT_EQ(second->runs().size(), second_runs);
}

}  // namespace
