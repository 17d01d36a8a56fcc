#include <atomic>
#include <cstdint>
#include <vector>

#include "base/queued_executor.h"
#include "base/sysquery.h"
#include "base/timed_task.h"
#include "vexa-rpt/rpt_netmt.h"

namespace vexa {

namespace {

// Never destroyed: executors handed out point into it for the life of the
// process.
std::vector<queued_executor>& connection_pool() {
  static auto* pool = [] {
    auto* queues = new std::vector<queued_executor>;
    const int count = hardware_threads();
    queues->reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) queues->emplace_back(scheduler_pool());
    return queues;
  }();
  return *pool;
}

std::atomic<int32_t> g_pool_calls{0};

}  // namespace

executor conn_pool_next_queued() {
  std::vector<queued_executor>& pool = connection_pool();
  // The count before the increment: atomic arithmetic wraps where a plain
  // increment would overflow.
  const int32_t call = g_pool_calls.fetch_add(1);
  const auto index = static_cast<uint64_t>(static_cast<int64_t>(call)) % pool.size();
  return pool[index].as_executor();
}

}  // namespace vexa
