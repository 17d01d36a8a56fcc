#pragma once

#include <cstdint>
#include <functional>
#include <map>

// How much processor time a thread (or the whole process) has used lately,
// as the system and user shares of the elapsed time over a sliding window.
// The encoder throttles itself on it.

namespace vexa {

// One sample of processor time: per thread in microseconds (the thread's
// own user and system time, and the monotonic clock), per process in clock
// ticks (the process's times and the elapsed ticks).
struct process_time_record {
  uint64_t system = 0;
  uint64_t user = 0;
  uint64_t wall = 0;
  bool per_thread = false;

  // The calling thread's or the process's times now. Throws
  // "process_time_record" when the kernel refuses them.
  static process_time_record take(bool per_thread);
};

// Used by one thread, which in per-thread mode is the one it measures.
class cpu_usage_monitor {
public:
  // Where the samples come from; tests script both.
  struct source {
    std::function<process_time_record(bool per_thread)> take = &process_time_record::take;
    // The machine's hardware threads when 0.
    unsigned hardware_threads = 0;
  };

  // Takes the first sample; throws as process_time_record::take.
  static cpu_usage_monitor* create(uint64_t window_ms, bool per_thread);
  static cpu_usage_monitor* create(uint64_t window_ms, bool per_thread, source from);
  // Takes a sample (at most one per 20 ms of the relative clock) and, when
  // a sample at least one window older than the newest exists, writes the
  // shares of the elapsed time since it; otherwise leaves them as they
  // are, so the caller clears them first. With scale the elapsed time
  // counts once per hardware thread, making the shares the whole machine's.
  static void sample(cpu_usage_monitor* monitor, double& system_share, double& user_share, bool scale);
  // Accepts null.
  static void destroy(cpu_usage_monitor* monitor);

  // Samples held now; pruning keeps about one window of them.
  size_t sample_count() const { return samples_.size(); }

private:
  cpu_usage_monitor(uint64_t window_ms, bool per_thread, source from);
  cpu_usage_monitor(const cpu_usage_monitor&) = delete;
  cpu_usage_monitor& operator=(const cpu_usage_monitor&) = delete;

  void add_sample();
  bool shares(double& system_share, double& user_share, bool scale) const;
  void prune();

  const int64_t window_;
  const bool per_thread_;
  source from_;
  // Keyed by the relative time of the sample.
  std::map<int64_t, process_time_record> samples_;
};

}  // namespace vexa
