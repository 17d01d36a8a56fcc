/*
 * Builds the counting metrics behind each descriptor kind and computes their bucket bounds.
 * build_metric checks the layout, completes a copy of the descriptor and picks a class by kind. On
 * add, that class maps the value to a bucket and passes it to record in the shared base, which
 * updates the bucket, the sample count and the sum. Reads go through the base too, which calls
 * bounds in the subclass for the limits. The counters are lock-free atomics, so adding and reading
 * can overlap.
 */
#include "metric_kinds.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace vexa::metric {

namespace {

using counter = std::atomic<int32_t>;
// Each counter is atomic by itself but nothing orders them against each other, so a reader may see
// a bucket raised before the sample count or the sum, or the other way round.
constexpr auto relaxed = std::memory_order_relaxed;

int saturate(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

const char* default_unit(int64_t kind) {
  static const char* const units[] = {"", "linear", "enum", "event", "bool", "num", "ms", "us"};
  // The kind is used as an index without a check, so it must lie between 0 and 7.
  return units[kind];
}

// The bucket count of a linear or enum descriptor, or 0 when it has no
// sound layout.
size_t linear_bucket_count(const stats_ifc_info& info) {
  if (info.kind == k_enum && info.lo != 1) return 0;
  // Linear has a bucket on both sides of the range, enum one for both: linear 1..10 needs 10 - 1 +
  // 3 = 12 buckets, enum 1..5 needs 5 - 1 + 2 = 6.
  const int64_t extra = info.kind == k_linear ? 3 : 2;
  // Computed in 64 bits, since hi - lo can exceed an int when lo is negative; such a range is then
  // refused by the check below.
  const int64_t buckets = int64_t{info.hi} - info.lo + extra;
  return buckets >= 1 && buckets <= INT_MAX ? static_cast<size_t>(buckets) : 0;
}

}  // namespace

// The descriptor, the totals and the read side shared by every built-in
// metric; subclasses choose the bucket of a value and say what each bucket
// covers.
class counted_metric : public stats_ifc {
public:
  counted_metric(const counted_metric&) = delete;
  counted_metric& operator=(const counted_metric&) = delete;

  int version() const override { return 1; }
  const stats_ifc_info* info() const override { return &info_; }

  size_t totals(int& samples, int64_t& sum) const override {
    samples = samples_.load(relaxed);
    sum = sum_.load(relaxed);
    return buckets_;
  }

  bool range(size_t i, int& low, int& high, int& count) const override {
    if (i >= buckets_) return false;
    bounds(i, low, high);
    count = counts_[i].load(relaxed);
    return true;
  }

  stats_snapshot* snapshot() const override {
    stats_snapshot* s = stats_snapshot::alloc(buckets_);
    fill(s);
    return s;
  }

  void fill(stats_snapshot* s) const override {
    // A snapshot made for another bucket count is left untouched, which keeps the loop below
    // inside both arrays.
    if (!s || s->n != buckets_) return;
    s->samples = samples_.load(relaxed);
    s->sum = sum_.load(relaxed);
    int32_t* counts = s->counts();
    for (size_t i = 0; i < buckets_; ++i) counts[i] = counts_[i].load(relaxed);
  }

protected:
  // counts may point at storage of the subclass that is not constructed yet.
  counted_metric(const stats_ifc_info& info, counter* counts, size_t buckets)
      : info_(info), counts_(counts), buckets_(buckets) {}

  // The bucket must be below buckets_; nothing checks it here, so each subclass has to map every
  // value into range.
  void record(size_t bucket, int value, int count) {
    counts_[bucket].fetch_add(count, relaxed);
    samples_.fetch_add(count, relaxed);
    // Widened before multiplying: a value of 20000 with a count of 200000 adds 4000000000, more
    // than an int holds.
    sum_.fetch_add(int64_t{value} * count, relaxed);
  }

  // Gives bucket i as low inclusive, high exclusive. range calls it only after checking i.
  virtual void bounds(size_t i, int& low, int& high) const = 0;

private:
  const stats_ifc_info info_;
  counter* const counts_;
  const size_t buckets_;
  counter samples_{0};
  std::atomic<int64_t> sum_{0};
};

// One bucket [0, INT_MAX) that takes every value, negative ones too.
struct scalar_ranges {
  static constexpr size_t buckets = 1;
  size_t bucket(int) const { return 0; }
  void bounds(size_t, int& low, int& high) const {
    low = 0;
    high = INT_MAX;
  }
};

// [0, 1) for the value 0 and [1, 2) for every other value.
struct boolean_ranges {
  static constexpr size_t buckets = 2;
  size_t bucket(int value) const { return value == 0 ? 0 : 1; }
  void bounds(size_t i, int& low, int& high) const {
    low = static_cast<int>(i);
    high = static_cast<int>(i) + 1;
  }
};

// N logarithmic buckets over one bound table per parameter set, made on
// first use and shared for the life of the process.
template <size_t N, int Lo, int Hi>
struct stats_log_ranges_ptr {
  static constexpr size_t buckets = N;

  static const int* table() {
    static const std::array<int, N + 1> bounds = [] {
      std::array<int, N + 1> t{};
      fill_log_ranges(t.data(), Lo, Hi, N);
      return t;
    }();
    return bounds.data();
  }

  size_t bucket(int value) const {
    if (value < Lo) return 0;
    // The last bound below INT_MAX is Hi itself, so bucket N - 1 starts exactly there.
    if (value >= Hi) return N - 1;
    // The bounds rise strictly, so the first bound above the value ends its
    // bucket.
    const size_t end = static_cast<size_t>(std::upper_bound(t + 1, t + N, value) - t);
    return std::min(end, N) - 1;
  }

  void bounds(size_t i, int& low, int& high) const {
    low = t[i];
    high = t[i + 1];
  }

  // Looked up once per metric, so add does not go through the initialization check of the static
  // table.
  const int* t = table();
};

template <class Ranges>
class stats_histogram_ifc final : public counted_metric {
public:
  explicit stats_histogram_ifc(const stats_ifc_info& info) : counted_metric(info, counts_, Ranges::buckets) {}

  void add(int value, int count) override { record(ranges_.bucket(value), value, count); }

private:
  void bounds(size_t i, int& low, int& high) const override { ranges_.bounds(i, low, high); }

  const Ranges ranges_{};
  counter counts_[Ranges::buckets]{};
};

// Linear (kind 1): below lo, one per integer lo..hi, above hi. Enum (kind 2,
// lo 1): out of range (either side), one per integer lo..hi.
class linear_ifc final : public counted_metric {
public:
  static linear_ifc* make(const stats_ifc_info& info, size_t buckets) {
    // Value-initialized, so all counters start at zero. The unique_ptr frees the array if the
    // metric itself cannot be allocated.
    std::unique_ptr<counter[]> counts(new (std::nothrow) counter[buckets]());
    if (!counts) return nullptr;
    return new (std::nothrow) linear_ifc(info, std::move(counts), buckets);
  }

  void add(int value, int count) override {
    size_t bucket = 0;
    if (value < lo_) {
      bucket = 0;
    } else if (value <= hi_) {
      // For lo 1 and hi 10, the value 1 goes to bucket 1 and 10 to bucket 10, while 0 lands in
      // bucket 0 and 11 in bucket 11.
      bucket = static_cast<size_t>(int64_t{value} - lo_ + 1);
    } else {
      bucket = is_enum_ ? 0 : last_;
    }
    record(bucket, value, count);
  }

private:
  // The base is initialized first and takes the raw pointer while counts still owns the array;
  // storage_ then takes over ownership, and moving a unique_ptr does not change the address.
  linear_ifc(const stats_ifc_info& info, std::unique_ptr<counter[]> counts, size_t buckets)
      : counted_metric(info, counts.get(), buckets),
        is_enum_(info.kind == k_enum),
        lo_(info.lo),
        hi_(info.hi),
        last_(buckets - 1),
        storage_(std::move(counts)) {}

  void bounds(size_t i, int& low, int& high) const override {
    if (i == 0) {
      low = 0;
      high = lo_;
    } else if (!is_enum_ && i == last_) {
      low = saturate(int64_t{hi_} + 1);
      high = INT_MAX;
    } else {
      // For lo 1, bucket 3 covers 1 + 3 - 1 = 3 up to but not including 4. Saturation keeps the
      // upper limit an int when hi is INT_MAX.
      low = saturate(int64_t{lo_} + static_cast<int64_t>(i) - 1);
      high = saturate(int64_t{lo_} + static_cast<int64_t>(i));
    }
  }

  const bool is_enum_;
  const int lo_;
  const int hi_;
  const size_t last_;
  const std::unique_ptr<counter[]> storage_;
};

// Returns null for a range without a layout, an unknown kind or failed memory. With copy_name set,
// info.name must not be null, because strdup reads it.
stats_ifc* build_metric(const stats_ifc_info& info, bool copy_name) {
  size_t linear_buckets = 0;
  if (info.kind == k_linear || info.kind == k_enum) {
    linear_buckets = linear_bucket_count(info);
    if (linear_buckets == 0) return nullptr;
  }

  stats_ifc_info own = info;
  // Only the name can be copied; a unit supplied by the caller is kept as a pointer and has to
  // outlive the metric.
  if (!own.unit) own.unit = default_unit(info.kind);
  char* name_copy = nullptr;
  if (copy_name) {
    name_copy = ::strdup(info.name);
    if (!name_copy) return nullptr;
    own.name = name_copy;
  }

  stats_ifc* metric = nullptr;
  switch (info.kind) {
    case k_linear:
    case k_enum:
      metric = linear_ifc::make(own, linear_buckets);
      break;
    case k_event:
    case k_num:
      metric = new (std::nothrow) stats_histogram_ifc<scalar_ranges>(own);
      break;
    case k_bool:
      metric = new (std::nothrow) stats_histogram_ifc<boolean_ranges>(own);
      break;
    case k_ms:
      // The bucket bounds come from the template arguments; lo and hi of the descriptor are stored
      // for reporting and do not shape these buckets.
      metric = new (std::nothrow) stats_histogram_ifc<stats_log_ranges_ptr<50ul, 2, 20000> >(own);
      break;
    case k_us:
      metric = new (std::nothrow) stats_histogram_ifc<stats_log_ranges_ptr<50ul, 10, 20000> >(own);
      break;
    default:
      break;
  }
  // Once a metric exists its descriptor points at the copy, so the copy is freed only on failure;
  // free accepts the null left when no copy was made.
  if (!metric) std::free(name_copy);
  return metric;
}

// Writes n + 1 bounds, so t needs that much room. Bucket 0 runs from 0 to lo, the last one from hi
// to INT_MAX, and those between grow by a roughly constant factor: lo 1, hi 1000, n 5 gives 0, 1,
// 10, 100, 1000, INT_MAX.
void fill_log_ranges(int* t, int lo, int hi, size_t n) {
  t[0] = 0;
  if (n == 0) return;
  if (n == 1) {
    t[1] = INT_MAX;
    return;
  }
  t[1] = lo;
  if (n < 3) {
    t[2] = INT_MAX;
    return;
  }
  const double log_hi = std::log(static_cast<double>(hi));
  for (size_t k = 2; k < n; ++k) {
    const int a = t[k - 1];
    // The factor is worked out anew from the bound just written, so what rounding added at the
    // small end is spread over the buckets still to come.
    const double remaining = static_cast<double>(n - k);
    const double log_a = std::log(static_cast<double>(a));
    // With lo 2, hi 20000 and n 50 the first step is about 2.42 and rounds back to 2, so the next
    // bound becomes 2 + 1 = 3; the step after it, about 3.62, gives 4.
    const double step = std::round(std::exp(log_a + (log_hi - log_a) / remaining));
    // Also taken when a non-positive bound makes the step undefined.
    t[k] = step > a ? static_cast<int>(std::min(step, double{INT_MAX})) : saturate(int64_t{a} + 1);
  }
  t[n] = INT_MAX;
}

}  // namespace vexa::metric
