#include "vskr/engine/cpu_usage_monitor.h"

#include <sys/resource.h>
#include <sys/times.h>

#include <algorithm>
#include <ctime>
#include <iterator>
#include <thread>
#include <utility>

#include "base/core/exception.h"
#include "base/threads/time.h"

namespace vexa {

namespace {

// Samples closer together than this would only measure the clock's grain.
constexpr int64_t k_min_gap_ms = 20;

uint64_t micros(const timeval& tv) {
  return static_cast<uint64_t>(tv.tv_sec) * 1000000 + static_cast<uint64_t>(tv.tv_usec);
}

}  // namespace

process_time_record process_time_record::take(bool per_thread) {
  process_time_record record;
  record.per_thread = per_thread;
  if (per_thread) {
    rusage usage{};
    timespec now{};
    if (getrusage(RUSAGE_THREAD, &usage) != 0 || clock_gettime(CLOCK_MONOTONIC, &now) != 0)
      throw exception::function("process_time_record");
    record.system = micros(usage.ru_stime);
    record.user = micros(usage.ru_utime);
    record.wall = static_cast<uint64_t>(get_ns(now)) / 1000;
  } else {
    tms times_now{};
    const clock_t elapsed = times(&times_now);
    if (elapsed == static_cast<clock_t>(-1)) throw exception::function("process_time_record");
    record.system = static_cast<uint64_t>(times_now.tms_stime);
    record.user = static_cast<uint64_t>(times_now.tms_utime);
    record.wall = static_cast<uint64_t>(elapsed);
  }
  return record;
}

cpu_usage_monitor::cpu_usage_monitor(uint64_t window_ms, bool per_thread, source from)
    : window_(static_cast<int64_t>(window_ms)), per_thread_(per_thread), from_(std::move(from)) {
  if (from_.hardware_threads == 0) from_.hardware_threads = std::max(1u, std::thread::hardware_concurrency());
}

cpu_usage_monitor* cpu_usage_monitor::create(uint64_t window_ms, bool per_thread) {
  return create(window_ms, per_thread, source{});
}

cpu_usage_monitor* cpu_usage_monitor::create(uint64_t window_ms, bool per_thread, source from) {
  auto* monitor = new cpu_usage_monitor(window_ms, per_thread, std::move(from));
  try {
    monitor->add_sample();
  } catch (...) {
    delete monitor;
    throw;
  }
  return monitor;
}

void cpu_usage_monitor::destroy(cpu_usage_monitor* monitor) { delete monitor; }

void cpu_usage_monitor::sample(cpu_usage_monitor* monitor, double& system_share, double& user_share, bool scale) {
  monitor->add_sample();
  if (monitor->shares(system_share, user_share, scale)) monitor->prune();
}

void cpu_usage_monitor::add_sample() {
  const int64_t now = relative_time();
  if (!samples_.empty() && samples_.rbegin()->first > now - k_min_gap_ms) return;
  samples_[now] = from_.take(per_thread_);
}

bool cpu_usage_monitor::shares(double& system_share, double& user_share, bool scale) const {
  if (samples_.size() < 2) return false;
  const auto newest = std::prev(samples_.end());
  // The newest sample at least one window older than the newest one.
  const auto after = samples_.upper_bound(newest->first - window_);
  if (after == samples_.begin()) return false;
  const process_time_record& r = std::prev(after)->second;
  const process_time_record& n = newest->second;

  uint64_t d_sys = 0;
  uint64_t d_user = 0;
  uint64_t d_wall = 0;
  if (r.per_thread == n.per_thread && n.wall > r.wall) {
    d_sys = n.system - r.system;
    d_user = n.user - r.user;
    d_wall = n.wall - r.wall;
    if (scale) d_wall *= from_.hardware_threads;
    // Clock grain can make the used time exceed the elapsed one; a share
    // never exceeds 1.
    if (d_sys + d_user > d_wall) d_wall = d_sys + d_user;
  }
  if (d_wall == 0) {
    system_share = 0;
    user_share = 0;
  } else {
    system_share = static_cast<double>(d_sys) / static_cast<double>(d_wall);
    user_share = static_cast<double>(d_user) / static_cast<double>(d_wall);
  }
  return true;
}

void cpu_usage_monitor::prune() {
  if (samples_.size() < 2) return;
  const int64_t newest = samples_.rbegin()->first;
  // The newest sample more than one window older than the newest one;
  // everything before it can never be a reference again.
  auto reference = samples_.lower_bound(newest - window_);
  if (reference == samples_.begin()) return;
  --reference;
  while (samples_.begin() != reference && samples_.size() > 2) samples_.erase(samples_.begin());
}

}  // namespace vexa
