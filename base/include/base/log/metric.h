#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.h"

// Named in-process statistics: event counters, enumerations, linear and
// logarithmic histograms. A call site asks the manager that get_manager
// returns for its metric once, keeps the pointer in a static of its own and
// then only adds to it:
//
//   static vexa::metric::stats_ifc* metric = nullptr;
//   if (!metric)
//     metric = vexa::metric::get_manager()->find_or_create("QT.msgOut", [](const char* name) {
//       return vexa::metric::get_manager()->ifc_alloc_enum(name, 2);
//     });
//   metric->add(value, 1);
//
// Metrics are never freed. Counting takes no lock and allocates nothing.

namespace vexa::metric {

// The descriptor a caller fills to create a metric.
struct stats_ifc_info {
  uint64_t size;     // the size of the record as the caller knows it; below 40 is refused
  const char* name;  // required
  const char* unit;  // null takes the kind's default
  int64_t kind;      // see the kind constants below
  int32_t lo;
  int32_t hi;
};

// The kinds of metric that the registry builds.
enum : int64_t {
  k_none = 0,    // the null interface
  k_linear = 1,  // buckets below lo, one per integer lo..hi, above hi
  k_enum = 2,    // lo must be 1: out of range, one per integer 1..hi
  k_event = 3,   // one bucket
  k_bool = 4,    // zero and non-zero
  k_num = 5,     // one bucket
  k_ms = 6,      // 50 logarithmic buckets from 2 to 20000
  k_us = 7,      // 50 logarithmic buckets from 10 to 20000
};

// A copy of a metric's counters: one heap block holding n counts.
struct stats_snapshot {
  uint64_t n;
  int32_t samples;
  int64_t sum;

  int32_t* counts() { return reinterpret_cast<int32_t*>(this + 1); }
  const int32_t* counts() const { return reinterpret_cast<const int32_t*>(this + 1); }

  // A zeroed snapshot of n counts, or null for n >= 256 or when memory runs
  // out. Free it with release.
  static stats_snapshot* alloc(size_t n);
  static void release(stats_snapshot* s);

  // A new copy, or null.
  stats_snapshot* dup() const;
  // Overwrites this record with the whole of from, whose n then becomes this
  // one's. Refuses (false, nothing changed) a null from or one with more
  // counts than this record holds, which would write past its block.
  bool copy(const stats_snapshot* from);
  // this = other - this for samples, sum and each count of this record;
  // counters wrap, so the difference is taken modulo their width. Refuses
  // (false, nothing changed) a null other or one with fewer counts.
  bool sub(const stats_snapshot* other);

  stats_snapshot(const stats_snapshot&) = delete;
  stats_snapshot& operator=(const stats_snapshot&) = delete;

private:
  stats_snapshot() = default;
};

// One metric. Every operation may be called from any thread; add is three
// atomic additions, and the readers read field by field without a lock, so a
// reading taken while others count may miss additions still under way.
class stats_ifc {
public:
  virtual ~stats_ifc() = default;
  virtual int version() const = 0;  // 1
  // The metric's own copy of its descriptor, name and unit resolved; null
  // for the null interface.
  virtual const stats_ifc_info* info() const = 0;
  // Counts value count times.
  virtual void add(int value, int count) = 0;
  // The number of counted values and their sum; returns the bucket count.
  virtual size_t totals(int& samples, int64_t& sum) const = 0;
  // Bucket i covers low <= v < high and holds count; false with the
  // outputs untouched when i is past the last bucket.
  virtual bool range(size_t i, int& low, int& high, int& count) const = 0;
  // A new snapshot of the counters (free it with stats_snapshot::release),
  // or null when the metric has none or has more than 255 buckets.
  virtual stats_snapshot* snapshot() const = 0;
  // Copies samples, sum and counts into s when s is not null and has as
  // many counts as the metric has buckets; otherwise does nothing.
  virtual void fill(stats_snapshot* s) const = 0;
};

// Builds a metric for a call site; runs while the registry's lock is held,
// so it may use create, info_key and the ifc_alloc helpers of the manager
// but must not call find_or_create or at.
using creator_function = stats_ifc* (*)(const char* name);

// A source of metrics: the registry or the null manager. Lives for the
// whole process and is never deleted through this interface.
class stats_ifc_manager {
public:
  virtual int version() = 0;  // 1
  // A key that tells descriptors apart within this process; 0 for a null
  // descriptor or one whose size is below 40.
  virtual uint64_t info_key(const stats_ifc_info* info) = 0;
  // A new metric built from the descriptor, not registered. Refusals give
  // the null interface. With copy_name the name is copied (the copy is never
  // freed); without it the name must live for the whole process.
  virtual stats_ifc* create(const stats_ifc_info* info, bool copy_name) = 0;
  // The registered metric of that name; when there is none, the creator's
  // result is registered under the name and returned; with no creator null.
  virtual stats_ifc* find_or_create(const char* name, creator_function creator) = 0;
  // The metric registered index-th (registration order from 0), or null.
  virtual stats_ifc* at(size_t index) = 0;

  // create, answered only when the result has an info of the requested kind
  // whose key matches the descriptor's; otherwise the null interface (a
  // refused result is not freed).
  stats_ifc* ifc_alloc_check(const stats_ifc_info& info, bool copy_name);
  // An enum metric of n values; the name must live for the whole process.
  stats_ifc* ifc_alloc_enum(const char* name, int n);
  // An event metric; the name is copied.
  stats_ifc* ifc_alloc_event(const char* name);

protected:
  ~stats_ifc_manager() = default;
};

// The manager of this process. It starts at get_null_manager; the start-up
// may point it at get_manager_impl before anything counts, and nothing
// changes it afterwards (tests that set it put the old value back).
extern stats_ifc_manager* (*get_manager)();

// Hands out the null interface, which ignores every count, for every
// request; never calls a creator.
stats_ifc_manager* get_null_manager();
// The registry, created on the first call and never destroyed.
stats_ifc_manager* get_manager_impl();

// Start-up step, after the flag system has started: points get_manager at
// the registry when the fix flag "2022-08-02 QUORLUMVAR-6067 report metric
// to server" is on, and leaves it alone otherwise.
void init_metric();

// Writes the n + 1 bounds t(0) .. t(n) of n logarithmic buckets from lo to
// hi: t(0) = 0, t(1) = lo, then steps that grow by an equal factor towards
// hi (each at least one above the one before), and t(n) = INT_MAX. The
// caller provides room for n + 1 entries; nothing beyond t(n) is written.
void fill_log_ranges(int* t, int lo, int hi, size_t n);

// Appends the metric's text histogram to out; nothing for a metric without
// info.
void to_ascii(const stats_ifc* metric, std::string& out);

// Replaces out with an object holding the metric's name ("n") and kind
// ("t"), and the snapshot's samples ("o"), sum ("s") and non-empty buckets
// ("b": objects with low "l", high "h" and count "c"). Returns false and
// leaves out untouched for a metric without info. snapshot must not be null.
bool to_json(const stats_ifc* metric, const stats_snapshot* snapshot, quorjson::element& out);

// Reports what each metric of a manager gained since its last report, at
// most once per interval: the intervals are used in turn and the last one
// repeats. An empty list, or an interval of 0, reports on every update.
class stats_snapshot_diff {
public:
  using clock_function = size_t (*)();
  using report = std::vector<std::pair<stats_ifc*, const stats_snapshot*>>;

  // A null clock means relative_time_t (whole seconds); a null manager the
  // one get_manager returns now. The first interval runs from now.
  stats_snapshot_diff(const std::vector<size_t>& intervals, clock_function clock, stats_ifc_manager* manager);
  ~stats_snapshot_diff();
  stats_snapshot_diff(const stats_snapshot_diff&) = delete;
  stats_snapshot_diff& operator=(const stats_snapshot_diff&) = delete;

  // Nothing while the current interval has not passed; otherwise each
  // metric whose samples changed since its last report (or that reports for
  // the first time, with its whole counters) with what it gained. The
  // snapshots belong to the tracker and stay valid until the next update
  // that reports the same metric. Safe to call from several threads.
  report update();

private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace vexa::metric
