/*
 * Holds copies of metric counters in single zeroed blocks and reports how far metrics advanced
 * since they were last reported. An update takes the mutex, checks whether the current interval
 * has passed, then walks the manager's metrics by index until it gets null. Each reported metric
 * keeps two snapshots: one with its latest counters, one with the difference that the report
 * points to. Those differences stay owned by the stats_snapshot_diff, and a later update may
 * overwrite them.
 */
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <type_traits>
#include <vector>

#include "base/log/metric.h"
#include "base/threads/locks.h"
#include "base/threads/time.h"

namespace vexa::metric {

namespace {

constexpr size_t k_max_snapshot_counts = 255;

size_t block_size(size_t n) { return sizeof(stats_snapshot) + n * sizeof(int32_t); }

// Counters wrap, so differences are taken in their unsigned form.
template <class T>
T wrapped_difference(T minuend, T subtrahend) {
  using U = std::make_unsigned_t<T>;
  // An int32_t counter that goes from 2147483646 to -2147483647 gives 3, where a signed
  // subtraction would overflow.
  return static_cast<T>(static_cast<U>(minuend) - static_cast<U>(subtrahend));
}

size_t relative_seconds() { return static_cast<size_t>(relative_time_t()); }

}  // namespace

stats_snapshot* stats_snapshot::alloc(size_t n) {
  if (n > k_max_snapshot_counts) return nullptr;
  void* block = std::calloc(1, block_size(n));
  if (!block) return nullptr;
  stats_snapshot* s = new (block) stats_snapshot;
  s->n = n;
  return s;
}

void stats_snapshot::release(stats_snapshot* s) {
  if (s) s->~stats_snapshot();
  std::free(s);
}

stats_snapshot* stats_snapshot::dup() const {
  stats_snapshot* s = alloc(n);
  if (s) s->copy(this);
  return s;
}

bool stats_snapshot::copy(const stats_snapshot* from) {
  if (!from || from->n > n) return false;
  if (from == this) return true;
  // The smaller n stays, so this snapshot refuses a larger one afterwards even if its block has
  // the room.
  n = from->n;
  samples = from->samples;
  sum = from->sum;
  std::memcpy(counts(), from->counts(), from->n * sizeof(int32_t));
  return true;
}

// Replaces this snapshot with other minus itself, so the older one is the target: 3 here and 10 in
// other leave 7.
bool stats_snapshot::sub(const stats_snapshot* other) {
  if (!other || other->n < n) return false;
  samples = wrapped_difference(other->samples, samples);
  sum = wrapped_difference(other->sum, sum);
  int32_t* mine = counts();
  const int32_t* theirs = other->counts();
  for (size_t i = 0; i < n; ++i) mine[i] = wrapped_difference(theirs[i], mine[i]);
  return true;
}

struct stats_snapshot_diff::state {
  struct entry {
    stats_snapshot* current;
    stats_snapshot* previous;
    int samples_seen;
  };

  ~state() {
    for (auto& [metric, e] : entries) {
      stats_snapshot::release(e.current);
      stats_snapshot::release(e.previous);
    }
  }

  std::vector<size_t> intervals;
  clock_function clock;
  stats_ifc_manager* manager;
  rec_mutex mutex;
  size_t last_report;
  size_t interval_index = 0;
  std::map<const stats_ifc*, entry> entries;

  // Whether the current interval has passed; when it has, the next one
  // starts now.
  bool due() {
    if (intervals.empty() || static_cast<int32_t>(intervals[interval_index]) == 0) return true;
    const size_t now = clock();
    if (now - last_report < intervals[interval_index]) return false;
    // The last interval repeats: with 10 and 60, the first report is due 10 clock units after
    // construction and later ones at least 60 apart.
    if (interval_index + 1 < intervals.size()) ++interval_index;
    last_report = now;
    return true;
  }

  // Appends what m gained since its last report, if anything.
  void report_metric(stats_ifc* m, report& result) {
    auto it = entries.find(m);
    if (it != entries.end()) {
      entry& e = it->second;
      int samples = 0;
      int64_t sum = 0;
      m->totals(samples, sum);
      if (samples == e.samples_seen) return;
      // The old counters must be saved before fill overwrites them.
      e.previous->copy(e.current);
      m->fill(e.current);
      // Taken from the filled snapshot, not from totals, so samples that arrive between the two
      // calls are not taken for new ones next time.
      e.samples_seen = e.current->samples;
      e.previous->sub(e.current);
      result.emplace_back(m, e.previous);
      return;
    }
    stats_snapshot* s = m->snapshot();
    if (!s) return;
    stats_snapshot* d = s->dup();
    if (!d) {
      stats_snapshot::release(s);
      return;
    }
    // The first report covers everything counted so far; d then stays as the slot for later
    // differences.
    entries.emplace(m, entry{s, d, s->samples});
    result.emplace_back(m, d);
  }
};

stats_snapshot_diff::stats_snapshot_diff(const std::vector<size_t>& intervals, clock_function clock,
                                         stats_ifc_manager* manager)
    : state_(std::make_unique<state>()) {
  state_->intervals = intervals;
  state_->clock = clock ? clock : &relative_seconds;
  state_->manager = manager ? manager : get_manager();
  state_->last_report = state_->clock();
}

stats_snapshot_diff::~stats_snapshot_diff() = default;

stats_snapshot_diff::report stats_snapshot_diff::update() {
  report result;
  rec_lock lock(state_->mutex);
  if (!state_->due()) return result;
  for (size_t index = 0;; ++index) {
    stats_ifc* m = state_->manager->at(index);
    if (!m) break;
    state_->report_metric(m, result);
  }
  return result;
}

}  // namespace vexa::metric
