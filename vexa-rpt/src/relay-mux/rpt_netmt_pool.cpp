#include <atomic>
#include <cstdint>
#include <vector>

#include "base/core/exception.h"
#include "base/system/sysquery.h"
#include "base/tasks/queued_executor.h"
#include "base/tasks/timed_task.h"
#include "vexa-rpt/auto-transport/auto_transport.h"
#include "vexa-rpt/relay-mux/rpt_netmt.h"

namespace vexa {

namespace {

// Made once by the connection module's start-up and never destroyed:
// executors handed out point into it for the life of the process.
std::atomic<std::vector<queued_executor>*> g_connection_pool{nullptr};

std::atomic<int32_t> g_pool_calls{0};

}  // namespace

// The ring is what the automatic transport keeps for the whole process:
// every selection without an executor of its own takes one of its queues.
void init_conn_at_() {
  if (g_connection_pool.load(std::memory_order_acquire)) return;
  auto* queues = new std::vector<queued_executor>;
  const int count = hardware_threads();
  queues->reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) queues->emplace_back(scheduler_pool());
  g_connection_pool.store(queues, std::memory_order_release);
}

executor conn_pool_next_queued() {
  std::vector<queued_executor>* pool = g_connection_pool.load(std::memory_order_acquire);
  if (!pool) throw exception::function("conn_pool_next_queued");
  // The count before the increment: atomic arithmetic wraps where a plain
  // increment would overflow.
  const int32_t call = g_pool_calls.fetch_add(1);
  const auto index = static_cast<uint64_t>(static_cast<int64_t>(call)) % pool->size();
  return (*pool)[index].as_executor();
}

}  // namespace vexa
