/*
 * Exercises the metric library through GoogleTest: how descriptors become metrics, how values fall
 * into buckets, and how counters turn into snapshots, text, JSON and periodic reports. A typical
 * test builds a descriptor, has the real registry create a metric from it, adds values, and reads
 * the result back through small helpers as plain vectors to compare with a table of expected
 * numbers. The registry, its "metric.errors" metric and the get_manager hook are shared by the
 * whole process, so tests compare differences or the newest entries and put the hook back
 * afterwards. Tracker tests avoid that shared state with a manager that lists only their own
 * metrics, and mostly use a clock they set by hand.
 */
#include "base/log/metric.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/flag_switch.h"
#include "testing/manual_clock.h"

namespace {

using vexa::metric::get_manager_impl;
using vexa::metric::get_null_manager;
using vexa::metric::stats_ifc;
using vexa::metric::stats_ifc_info;
using vexa::metric::stats_ifc_manager;
using vexa::metric::stats_snapshot;
using vexa::metric::stats_snapshot_diff;

// The null manager hands out one and the same interface whatever it is asked for, so comparing
// with this pointer is how the tests recognise a refused or empty metric.
stats_ifc* null_ifc() { return get_null_manager()->create(nullptr, false); }

// The parameters are ordered by how often tests set them, while the record itself starts with
// size, name and unit. The default size of 40 is the smallest one the tests see accepted; 39 is
// refused.
stats_ifc_info descriptor(int64_t kind, int lo, int hi, const char* name = "test", const char* unit = nullptr,
                          uint64_t size = 40) {
  return stats_ifc_info{size, name, unit, kind, lo, hi};
}

// Metrics are never freed; the ones a test creates without registering are
// kept here so that the leak checker sees them reachable.
stats_ifc* keep(stats_ifc* metric) {
  // The vector is allocated once and not deleted, so no destructor runs at exit and the pointers
  // in it stay reachable. push_back has no lock, so call keep from the test's main thread and not
  // from worker threads.
  static auto* kept = new std::vector<stats_ifc*>;
  kept->push_back(metric);
  return metric;
}

// Asks for a copy of the name, so the text passed in need not outlive the call. The metric is
// created but not registered: at() on the registry will not list it.
stats_ifc* make(int64_t kind, int lo, int hi, const char* name = "test") {
  const stats_ifc_info info = descriptor(kind, lo, hi, name);
  return keep(get_manager_impl()->create(&info, true));
}

// Half-open range [low, high) with its count. The defaulted comparison lets whole bucket lists be
// compared with one EXPECT_EQ, and the stream operator below makes a mismatch readable.
struct bucket {
  int low;
  int high;
  int count;
  bool operator==(const bucket&) const = default;
};

std::ostream& operator<<(std::ostream& out, const bucket& b) {
  return out << '[' << b.low << ", " << b.high << ") " << b.count;
}

// Asks for index 0, 1, 2 and so on until range() returns false, which is the one sign of the end.
// The null interface refuses index 0 already and gives an empty list.
std::vector<bucket> buckets_of(const stats_ifc* metric) {
  std::vector<bucket> all;
  bucket b{};
  for (size_t i = 0; metric->range(i, b.low, b.high, b.count); ++i) all.push_back(b);
  return all;
}

std::vector<int> counts_of(const stats_ifc* metric) {
  std::vector<int> counts;
  for (const bucket& b : buckets_of(metric)) counts.push_back(b.count);
  return counts;
}

// totals() fills both numbers at once; this helper and sum_of each drop the one they don't need.
// Its return value, the number of buckets, is ignored here.
int samples_of(const stats_ifc* metric) {
  int samples = 0;
  int64_t sum = 0;
  metric->totals(samples, sum);
  return samples;
}

int64_t sum_of(const stats_ifc* metric) {
  int samples = 0;
  int64_t sum = 0;
  metric->totals(samples, sum);
  return sum;
}

// With a null creator find_or_create only looks the name up, and it yields null as long as nothing
// has registered "metric.errors". That counts as 0 samples, so callers can take a difference
// before and after a step whichever test ran first.
int error_samples() {
  stats_ifc* errors = get_manager_impl()->find_or_create("metric.errors", nullptr);
  return errors ? samples_of(errors) : 0;
}

// Points the process's manager hook elsewhere for one test and puts the old
// value back.
class hook_scope {
public:
  // The old hook is saved in the initializer list, before the body overwrites it; in the other
  // order the destructor would restore the new value.
  explicit hook_scope(stats_ifc_manager* (*hook)()) : previous_(vexa::metric::get_manager) {
    vexa::metric::get_manager = hook;
  }
  // Runs also when a failed ASSERT leaves the test early, so a changed hook does not leak into the
  // next test.
  ~hook_scope() { vexa::metric::get_manager = previous_; }
  hook_scope(const hook_scope&) = delete;
  hook_scope& operator=(const hook_scope&) = delete;

private:
  stats_ifc_manager* (*previous_)();
};

// A manager of the test's own metrics, so that trackers see exactly them.
class listed_manager final : public stats_ifc_manager {
public:
  int version() override { return 1; }
  uint64_t info_key(const stats_ifc_info* info) override { return get_manager_impl()->info_key(info); }
  // Building is left to the real registry, so the metrics behave as in production use; they become
  // visible through at() only when add_metric puts them on the list.
  stats_ifc* create(const stats_ifc_info* info, bool copy_name) override {
    return keep(get_manager_impl()->create(info, copy_name));
  }
  stats_ifc* find_or_create(const char*, vexa::metric::creator_function) override { return nullptr; }
  // A null result ends a walk over the manager, so the list may hold the null interface, as one
  // tracker test does, but a null pointer in it would hide what follows.
  stats_ifc* at(size_t index) override { return index < list.size() ? list[index] : nullptr; }

  // Metrics are listed in the order they are added, and the reports that tests expect follow that
  // order.
  stats_ifc* add_metric(int64_t kind, int lo, int hi, const char* name) {
    const stats_ifc_info info = descriptor(kind, lo, hi, name);
    list.push_back(create(&info, true));
    return list.back();
  }

  std::vector<stats_ifc*> list;
};

std::string text_dump(const stats_ifc* metric) {
  std::string out;
  vexa::metric::to_ascii(metric, out);
  return out;
}

// One bar line of the text dump: " label", padding to the column, the bar,
// "O", the rest of the 72 columns and the count part.
std::string bar_line(const std::string& label, int column, int bar, const std::string& tail) {
  // For label "2", column 6 and bar 1 this gives a space, "2", five spaces, "-", "O", 71 spaces
  // and the tail. The label must not be longer than the column and the bar not longer than 72: the
  // lengths are converted to unsigned, so a negative difference would become a huge string length.
  // The case with an overlong label therefore spells its line out.
  return " " + label + std::string(column - label.size(), ' ') + std::string(bar, '-') + "O" +
         std::string(72 - bar, ' ') + tail + "\n";
}

TEST(metric_null_manager, ignores_everything_and_never_calls_a_creator) {
  // Static because the creator is passed as a plain function pointer: its lambda can't capture,
  // but it may use static variables.
  static bool creator_called = false;
  stats_ifc_manager* manager = get_null_manager();
  EXPECT_EQ(manager->version(), 1);

  stats_ifc* metric = manager->find_or_create("null.metric", [](const char*) -> stats_ifc* {
    creator_called = true;
    return nullptr;
  });
  EXPECT_FALSE(creator_called);
  ASSERT_NE(metric, nullptr);
  EXPECT_EQ(metric, null_ifc());
  metric->add(3, 5);
  EXPECT_EQ(metric->version(), 1);
  EXPECT_EQ(metric->info(), nullptr);
  // The outputs start at values the call would not produce, which shows who writes them: totals()
  // sets both to 0, while range() below leaves its arguments as they were.
  int samples = -1;
  int64_t sum = -1;
  EXPECT_EQ(metric->totals(samples, sum), 0u);
  EXPECT_EQ(samples, 0);
  EXPECT_EQ(sum, 0);
  int low = 7, high = 8, count = 9;
  EXPECT_FALSE(metric->range(0, low, high, count));
  EXPECT_EQ(low, 7);
  EXPECT_EQ(metric->snapshot(), nullptr);
  // The 4 is a marker. If the null interface's fill() wrote anything, even zeros, it would be gone
  // afterwards.
  stats_snapshot* s = stats_snapshot::alloc(1);
  s->samples = 4;
  metric->fill(s);
  EXPECT_EQ(s->samples, 4);
  stats_snapshot::release(s);

  const stats_ifc_info info = descriptor(vexa::metric::k_event, 0, 0);
  EXPECT_EQ(manager->info_key(&info), 0u);
  EXPECT_EQ(manager->create(&info, true), null_ifc());
  EXPECT_EQ(manager->ifc_alloc_enum("null.enum", 2), null_ifc());
  EXPECT_EQ(manager->ifc_alloc_event("null.event"), null_ifc());
  EXPECT_EQ(manager->at(0), nullptr);
}

TEST(metric_null_manager, dump_and_tracker_find_nothing) {
  hook_scope hook(&get_null_manager);
  stats_ifc_manager* manager = vexa::metric::get_manager();
  // The creator would make a real metric if it ran. As the null manager doesn't call it, the add
  // lands in the null interface and nothing exists for the dump or the tracker to find.
  manager->find_or_create("null.dumped", [](const char* name) { return get_manager_impl()->ifc_alloc_event(name); })
      ->add(1, 1);

  std::string dump;
  for (size_t i = 0; stats_ifc* m = manager->at(i); ++i) vexa::metric::to_ascii(m, dump);
  EXPECT_EQ(dump, "");

  // The null manager argument makes the tracker take the hooked one. With no intervals a tracker
  // reports on every update, so the empty result comes from the manager having no metrics and not
  // from time that has yet to pass.
  stats_snapshot_diff tracker({}, nullptr, nullptr);
  EXPECT_TRUE(tracker.update().empty());
}

TEST(metric_start_up, switches_to_the_registry_only_when_the_flag_is_on) {
  struct Case {
    bool flag;
    stats_ifc_manager* expected;
  };
  const Case cases[] = {{false, get_null_manager()}, {true, get_manager_impl()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "flag " << c.flag);
    // The flag has to be in place before init_metric runs. The hook starts at the null manager in
    // both rounds, so the "on" case proves a switch and the "off" case proves that none happened.
    // At the end of a round the hook is restored first, as locals are destroyed in reverse order.
    vexa_testing::flag_switch flag("2022-08-02 QUORLUMVAR-6067 report metric to server", c.flag);
    hook_scope hook(&get_null_manager);
    vexa::metric::init_metric();
    EXPECT_EQ(vexa::metric::get_manager(), c.expected);
  }
}

TEST(metric_create, resolves_units_and_keeps_a_copy_of_the_descriptor) {
  struct Case {
    int64_t kind;
    const char* unit;
    const char* expected_unit;
    size_t buckets;
  };
  // A null unit resolves to the default of the kind, a given one is kept. The bucket numbers
  // follow from lo 1 and hi 4: linear has 4 values plus one bucket below and one above, 6 in all;
  // enum has 4 values plus one for anything out of range, 5 in all. Kinds 6 and 7 have 50 whatever
  // the bounds are.
  const Case cases[] = {
      {1, nullptr, "linear", 6}, {2, nullptr, "enum", 5},     {3, nullptr, "event", 1},
      {4, nullptr, "bool", 2},   {5, nullptr, "num", 1},      {6, nullptr, "ms", 50},
      {7, nullptr, "us", 50},    {6, "frames", "frames", 50}, {1, "bytes", "bytes", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " unit " << (c.unit ? c.unit : "null"));
    // A writable array, so that the text can be changed after creation to tell a copied name from
    // a shared pointer.
    char name[] = "copied.name";
    // A size of 48 is larger than the record needs; it is accepted and reported back unchanged.
    const stats_ifc_info info = descriptor(c.kind, 1, 4, name, c.unit, 48);
    stats_ifc* copied = keep(get_manager_impl()->create(&info, true));
    // Without copying, the metric holds the caller's own pointer, so its name can be read only as
    // long as that text lives.
    stats_ifc* shared = keep(get_manager_impl()->create(&info, false));
    ASSERT_NE(copied->info(), nullptr);
    ASSERT_NE(shared->info(), nullptr);
    EXPECT_EQ(copied->version(), 1);
    EXPECT_NE(copied->info(), &info);
    EXPECT_EQ(copied->info()->size, 48u);
    EXPECT_EQ(copied->info()->kind, c.kind);
    EXPECT_EQ(copied->info()->lo, 1);
    EXPECT_EQ(copied->info()->hi, 4);
    EXPECT_STREQ(copied->info()->unit, c.expected_unit);
    EXPECT_NE(copied->info()->name, name);
    EXPECT_EQ(shared->info()->name, name);
    name[0] = 'X';
    EXPECT_STREQ(copied->info()->name, "copied.name");

    int samples = -1;
    int64_t sum = -1;
    EXPECT_EQ(copied->totals(samples, sum), c.buckets);
    EXPECT_EQ(samples, 0);
    EXPECT_EQ(sum, 0);
    EXPECT_EQ(counts_of(copied), std::vector<int>(c.buckets, 0));
  }
}

TEST(metric_create, refuses_descriptors_without_a_sound_layout) {
  struct Case {
    const char* what;
    // Stands for passing a null pointer, which the info field can't express as it holds the record
    // by value.
    bool null_info;
    stats_ifc_info info;
    // By how much "metric.errors" should grow: 1 for kinds above 7 or below 0, and 0 for the other
    // refusals, kind 0 included.
    int new_errors;
  };
  // The bounds are refused when they give no usable number of buckets. A linear metric has hi - lo
  // + 3 of them, so lo 5 with hi 1 gives -1, and the whole int range gives more than an int can
  // hold. An enum has to start at 1 and has hi + 1 buckets, so hi -1 gives 0 and INT_MAX
  // overflows.
  const Case cases[] = {
      {"no descriptor", true, descriptor(3, 0, 0), 0},
      {"size 39", false, descriptor(3, 0, 0, "test", nullptr, 39), 0},
      {"size 0", false, descriptor(3, 0, 0, "test", nullptr, 0), 0},
      {"no name", false, descriptor(3, 0, 0, nullptr), 0},
      {"kind 0", false, descriptor(0, 0, 0), 0},
      {"enum with lo 2", false, descriptor(2, 2, 5), 0},
      {"enum with lo 0", false, descriptor(2, 0, 5), 0},
      {"enum with hi -1", false, descriptor(2, 1, -1), 0},
      {"linear with hi far below lo", false, descriptor(1, 5, 1), 0},
      {"linear over the whole int range", false, descriptor(1, INT_MIN, INT_MAX), 0},
      {"enum up to INT_MAX", false, descriptor(2, 1, INT_MAX), 0},
      {"kind 8", false, descriptor(8, 0, 0), 1},
      {"kind -1", false, descriptor(-1, 0, 0), 1},
      {"kind INT64_MAX", false, descriptor(INT64_MAX, 0, 0), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int errors_before = error_samples();
    EXPECT_EQ(get_manager_impl()->create(c.null_info ? nullptr : &c.info, true), null_ifc());
    EXPECT_EQ(error_samples(), errors_before + c.new_errors);
  }
}

TEST(metric_create, unknown_kind_counts_the_value_1_in_metric_errors) {
  const stats_ifc_info info = descriptor(8, 0, 0);
  // This first refusal makes sure "metric.errors" exists, so that the lookup with a null creator
  // finds it even when this test runs alone.
  get_manager_impl()->create(&info, false);
  stats_ifc* errors = get_manager_impl()->find_or_create("metric.errors", nullptr);
  ASSERT_NE(errors, nullptr);
  ASSERT_NE(errors->info(), nullptr);
  EXPECT_EQ(errors->info()->kind, vexa::metric::k_enum);
  // With hi 1 the enum has two buckets: index 0 for out-of-range values and index 1 for the value
  // 1. A refused kind must count in the second.
  EXPECT_EQ(errors->info()->hi, 1);
  const std::vector<int> before = counts_of(errors);
  const int64_t sum_before = sum_of(errors);
  ASSERT_EQ(before.size(), 2u);

  get_manager_impl()->create(&info, false);
  const std::vector<int> after = counts_of(errors);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1], before[1] + 1);
  EXPECT_EQ(sum_of(errors), sum_before + 1);
}

TEST(metric_create, unknown_kind_inside_a_creator_neither_blocks_nor_is_lost) {
  const int errors_before = error_samples();
  // The creator runs in the middle of find_or_create, and the refused kind inside it has to be
  // counted in a metric of the same registry. If both steps waited for one non-recursive lock,
  // this test would hang.
  stats_ifc* metric = get_manager_impl()->find_or_create("test.creator_with_bad_kind", [](const char*) {
    const stats_ifc_info info = descriptor(9, 0, 0);
    return get_manager_impl()->create(&info, false);
  });
  EXPECT_EQ(metric, null_ifc());
  EXPECT_EQ(error_samples(), errors_before + 1);
  // A null pointer here would mean the name is unknown. Getting the null interface shows that the
  // failed creation was registered and the name stays taken.
  EXPECT_EQ(get_manager_impl()->find_or_create("test.creator_with_bad_kind", nullptr), null_ifc());
}

TEST(metric_add, picks_the_bucket_of_each_kind) {
  struct Case {
    int64_t kind;
    int lo;
    int hi;
    int value;
    size_t bucket;
    size_t buckets;
  };
  // Kind 4 tells only zero from non-zero. Kinds 6 and 7 search a bound table, so 16588 is in
  // bucket 47 and 16589, a lower bound, opens bucket 48. Linear uses value - lo + 1: with 5 to 7
  // the value 6 goes to bucket 2, anything below 5 to bucket 0 and anything above 7 to bucket 4.
  // An enum value from 1 to hi is its own index, and the rest, too large ones included, share
  // bucket 0.
  const Case cases[] = {
      {3, 0, INT_MAX, 0, 0, 1},
      {3, 0, INT_MAX, -7, 0, 1},
      {3, 0, INT_MAX, INT_MAX, 0, 1},
      {5, 0, 0, 123, 0, 1},
      {4, 0, 0, 0, 0, 2},
      {4, 0, 0, 5, 1, 2},
      {4, 0, 0, -3, 1, 2},
      {6, 0, 0, 1, 0, 50},
      {6, 0, 0, -5, 0, 50},
      {6, 0, 0, 2, 1, 50},
      {6, 0, 0, 3, 2, 50},
      {6, 0, 0, 16588, 47, 50},
      {6, 0, 0, 16589, 48, 50},
      {6, 0, 0, 19999, 48, 50},
      {6, 0, 0, 20000, 49, 50},
      {6, 0, 0, 1000000, 49, 50},
      {6, 0, 0, INT_MAX, 49, 50},
      {7, 0, 0, 9, 0, 50},
      {7, 0, 0, 10, 1, 50},
      {7, 0, 0, 11, 1, 50},
      {7, 0, 0, 12, 2, 50},
      {7, 0, 0, 17059, 48, 50},
      {7, 0, 0, 20000, 49, 50},
      {1, 5, 7, 4, 0, 5},
      {1, 5, 7, INT_MIN, 0, 5},
      {1, 5, 7, 5, 1, 5},
      {1, 5, 7, 6, 2, 5},
      {1, 5, 7, 7, 3, 5},
      {1, 5, 7, 8, 4, 5},
      {1, 5, 7, INT_MAX, 4, 5},
      {1, -3, -1, -2, 2, 5},
      {1, -3, -1, 0, 4, 5},
      {2, 1, 3, 0, 0, 4},
      {2, 1, 3, 9, 0, 4},
      {2, 1, 3, -1, 0, 4},
      {2, 1, 3, 1, 1, 4},
      {2, 1, 3, 3, 3, 4},
      {2, 1, 0, 0, 0, 1},
      {2, 1, 0, 1, 0, 1},
      {1, INT_MAX - 2, INT_MAX, INT_MAX, 3, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " lo " << c.lo << " hi " << c.hi << " value " << c.value);
    // A new metric per case, so that exactly one bucket may be non-zero.
    stats_ifc* metric = make(c.kind, c.lo, c.hi);
    metric->add(c.value, 1);
    std::vector<int> expected(c.buckets, 0);
    expected[c.bucket] = 1;
    EXPECT_EQ(counts_of(metric), expected);
    EXPECT_EQ(samples_of(metric), 1);
    // The sum takes the value itself and not a bound of its bucket, so it is exact for
    // out-of-range values such as INT_MIN too.
    EXPECT_EQ(sum_of(metric), c.value);
  }
}

TEST(metric_add, counts_samples_and_sum_with_counts_above_one) {
  stats_ifc* flag = make(vexa::metric::k_bool, 0, 0);
  flag->add(0, 1);
  flag->add(5, 1);
  EXPECT_EQ(counts_of(flag), (std::vector<int>{1, 1}));
  EXPECT_EQ(samples_of(flag), 2);
  EXPECT_EQ(sum_of(flag), 5);

  stats_ifc* linear = make(vexa::metric::k_linear, 5, 7);
  linear->add(6, 3);
  linear->add(-2, 2);
  linear->add(INT_MAX, 4);
  EXPECT_EQ(counts_of(linear), (std::vector<int>{2, 0, 3, 0, 4}));
  EXPECT_EQ(samples_of(linear), 9);
  // add(value, count) adds value times count: 6 * 3 = 18, -2 * 2 = -4 and INT_MAX * 4 =
  // 8589934588, together 8589934602. The int64_t operand comes first in the product because an int
  // multiplication would overflow.
  EXPECT_EQ(sum_of(linear), 18 - 4 + int64_t{INT_MAX} * 4);
}

TEST(metric_add, counts_from_many_threads_lose_nothing) {
  stats_ifc* metric = make(vexa::metric::k_ms, 0, 0);
  constexpr int threads = 8;
  constexpr int per_thread = 20000;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([metric, t] {
      // Threads with an even number hit the first bucket and the others the last one, so four
      // threads compete for each bucket and all eight for the samples and the sum.
      for (int i = 0; i < per_thread; ++i) metric->add(t % 2 == 0 ? 1 : 30000, 1);
    });
  }
  // The counters are read only after every thread has ended; before that the totals could be
  // incomplete.
  for (std::thread& w : workers) w.join();
  const std::vector<int> counts = counts_of(metric);
  EXPECT_EQ(counts[0], threads / 2 * per_thread);
  EXPECT_EQ(counts[49], threads / 2 * per_thread);
  EXPECT_EQ(samples_of(metric), threads * per_thread);
  // 80000 * 30001 = 2400080000 does not fit in an int, so this also shows that the sum is kept in
  // 64 bits.
  EXPECT_EQ(sum_of(metric), int64_t{threads / 2} * per_thread * (1 + 30000));
}

TEST(metric_range, lists_the_buckets_of_each_kind) {
  struct Case {
    int64_t kind;
    int lo;
    int hi;
    std::vector<bucket> expected;
  };
  // Linear lists one bucket below lo, one per value and an open one from hi + 1 to INT_MAX. The
  // lowest one shows 0 as its bound, although add() also puts negative values there when lo is 5.
  // With lo 5 and hi 3 the count 3 - 5 + 3 leaves that single bucket. Kinds 3 and 5 ignore lo and
  // hi.
  const Case cases[] = {
      {3, 0, INT_MAX, {{0, INT_MAX, 0}}},
      {5, 4, 9, {{0, INT_MAX, 0}}},
      {4, 0, 0, {{0, 1, 0}, {1, 2, 0}}},
      {1, 5, 7, {{0, 5, 0}, {5, 6, 0}, {6, 7, 0}, {7, 8, 0}, {8, INT_MAX, 0}}},
      {1, 0, 0, {{0, 0, 0}, {0, 1, 0}, {1, INT_MAX, 0}}},
      {1, 5, 3, {{0, 5, 0}}},
      // Bounds next to INT_MAX saturate instead of wrapping.
      {1,
       INT_MAX - 2,
       INT_MAX,
       {{0, INT_MAX - 2, 0},
        {INT_MAX - 2, INT_MAX - 1, 0},
        {INT_MAX - 1, INT_MAX, 0},
        {INT_MAX, INT_MAX, 0},
        {INT_MAX, INT_MAX, 0}}},
      {2, 1, 3, {{0, 1, 0}, {1, 2, 0}, {2, 3, 0}, {3, 4, 0}}},
      {2, 1, 0, {{0, 1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind << " lo " << c.lo << " hi " << c.hi);
    stats_ifc* metric = make(c.kind, c.lo, c.hi);
    EXPECT_EQ(buckets_of(metric), c.expected);
    // The first index past the end must return false and leave the three outputs alone, which the
    // -1 values make visible.
    int low = -1, high = -1, count = -1;
    EXPECT_FALSE(metric->range(c.expected.size(), low, high, count));
    EXPECT_EQ(low, -1);
    EXPECT_EQ(high, -1);
    EXPECT_EQ(count, -1);
  }
}

// 51 bounds describe 50 buckets: bucket i runs from entry i up to, but not including, entry i + 1.
// Near the top each bound is about 1.2056 times the one before, as in 16589 to 20000; at the low
// end rounding to whole numbers makes the steps uneven.
const std::vector<int> ms_bounds = {0,    2,    3,    4,    5,    6,    7,    8,     10,    12,    14,    17,     20,
                                    24,   29,   35,   42,   51,   61,   74,   89,    107,   129,   155,   187,    225,
                                    271,  327,  394,  475,  573,  691,  833,  1004,  1210,  1459,  1759,  2121,   2557,
                                    3083, 3717, 4481, 5402, 6513, 7852, 9467, 11413, 13760, 16589, 20000, INT_MAX};
// The same layout starting at 10 instead of 2, so the bounds rise more slowly, by a factor of
// about 1.172 near the top.
const std::vector<int> us_bounds = {0,    10,   12,   14,   16,   19,   22,    26,    30,    35,    41,    48,     56,
                                    66,   77,   90,   106,  124,  145,  170,   199,   233,   273,   320,   375,    440,
                                    516,  605,  709,  831,  974,  1142, 1339,  1570,  1841,  2158,  2530,  2966,   3477,
                                    4076, 4779, 5603, 6569, 7701, 9029, 10586, 12411, 14551, 17059, 20000, INT_MAX};

TEST(metric_log_ranges, bound_tables_and_the_buckets_of_kinds_6_and_7) {
  struct Case {
    int64_t kind;
    int lo;
    const std::vector<int>* expected;
  };
  const Case cases[] = {{6, 2, &ms_bounds}, {7, 10, &us_bounds}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << c.kind);
    // Room for exactly n + 1 = 51 bounds. The -1 filling would show up in the comparison if an
    // entry were left out.
    std::vector<int> table(51, -1);
    vexa::metric::fill_log_ranges(table.data(), c.lo, 20000, 50);
    EXPECT_EQ(table, *c.expected);

    // The metric's buckets come from the same table whatever its descriptor
    // says.
    const std::vector<bucket> all = buckets_of(make(c.kind, 100, 200));
    ASSERT_EQ(all.size(), 50u);
    for (size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(all[i].low, (*c.expected)[i]) << "bucket " << i;
      // The upper bound of a bucket is the lower bound of the next, so the buckets cover the range
      // without gaps or overlaps.
      EXPECT_EQ(all[i].high, (*c.expected)[i + 1]) << "bucket " << i;
    }
  }
}

TEST(metric_log_ranges, writes_exactly_n_plus_one_bounds) {
  struct Case {
    int lo;
    int hi;
    size_t n;
    std::vector<int> expected;
  };
  // The first bound is 0 and, from n = 1 on, the last is INT_MAX; those between grow by a constant
  // factor from lo to hi and are rounded. For 1 to 1000 with n 4 the middle one is the square root
  // of 1000, 31.6, rounded to 32. Small n drops hi first and then lo. When steps don't rise the
  // bounds may pass hi, as 7 and 8 do for hi 6, and they stop at INT_MAX.
  const Case cases[] = {
      {2, 20000, 0, {0}},
      {2, 20000, 1, {0, INT_MAX}},
      {2, 20000, 2, {0, 2, INT_MAX}},
      {2, 20000, 3, {0, 2, 20000, INT_MAX}},
      {1, 1000, 4, {0, 1, 32, 1000, INT_MAX}},
      // Steps that do not rise take one above the bound before.
      {5, 6, 5, {0, 5, 6, 7, 8, INT_MAX}},
      {10, 5, 4, {0, 10, 11, 12, INT_MAX}},
      {0, 100, 4, {0, 0, 1, 100, INT_MAX}},
      {INT_MAX - 1, INT_MAX, 4, {0, INT_MAX - 1, INT_MAX, INT_MAX, INT_MAX}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "lo " << c.lo << " hi " << c.hi << " n " << c.n);
    // n + 1 entries are to be written and two more act as guards. They must still hold -7
    // afterwards, so a write past the end is caught even for n 0.
    std::vector<int> table(c.n + 3, -7);
    vexa::metric::fill_log_ranges(table.data(), c.lo, c.hi, c.n);
    std::vector<int> expected = c.expected;
    expected.push_back(-7);
    expected.push_back(-7);
    EXPECT_EQ(table, expected);
  }
}

TEST(metric_registry, find_or_create_registers_each_name_once_in_order) {
  // Counts the creator's runs. It is static because the creator is a plain function pointer and
  // can't capture a local.
  static int created = 0;
  stats_ifc_manager* registry = get_manager_impl();
  EXPECT_EQ(registry->version(), 1);
  EXPECT_EQ(get_manager_impl(), registry);
  // A null creator makes this a pure lookup. The same question at the end of the test shows that
  // asking did not register the name.
  EXPECT_EQ(registry->find_or_create("test.order.unknown", nullptr), nullptr);

  const auto creator = [](const char* name) {
    ++created;
    return get_manager_impl()->ifc_alloc_event(name);
  };
  stats_ifc* first = registry->find_or_create("test.order.a", creator);
  stats_ifc* second = registry->find_or_create("test.order.b", creator);
  stats_ifc* third = registry->find_or_create("test.order.c", creator);
  EXPECT_EQ(created, 3);
  // The name exists, so the creator passed along is not run; created stays at 3.
  EXPECT_EQ(registry->find_or_create("test.order.b", creator), second);
  EXPECT_EQ(registry->find_or_create("test.order.a", nullptr), first);
  EXPECT_EQ(created, 3);
  EXPECT_STREQ(second->info()->name, "test.order.b");

  std::vector<stats_ifc*> listed;
  for (size_t i = 0; stats_ifc* m = registry->at(i); ++i) listed.push_back(m);
  // Other tests may have registered metrics in the same registry before, so only the last three
  // entries are compared, and they must be in order of creation.
  ASSERT_GE(listed.size(), 3u);
  EXPECT_EQ(std::vector<stats_ifc*>(listed.end() - 3, listed.end()), (std::vector<stats_ifc*>{first, second, third}));
  EXPECT_EQ(registry->at(listed.size()), nullptr);
  EXPECT_EQ(registry->find_or_create("test.order.unknown", nullptr), nullptr);
}

TEST(metric_registry, a_creator_without_result_registers_the_null_interface) {
  stats_ifc_manager* registry = get_manager_impl();
  stats_ifc* metric = registry->find_or_create("test.no_result", [](const char*) -> stats_ifc* { return nullptr; });
  // find_or_create turns the creator's null into the null interface, so a caller can use the
  // result without a check.
  EXPECT_EQ(metric, null_ifc());
  stats_ifc* after = registry->find_or_create(
      "test.after_no_result", [](const char* name) { return get_manager_impl()->ifc_alloc_event(name); });

  // The walk over the registry goes on past the empty entry.
  bool seen = false;
  // at() returning null ends the loop. The entry without a metric must therefore come back as a
  // non-null interface, or the metric registered after it would not be reached.
  for (size_t i = 0; stats_ifc* m = registry->at(i); ++i) seen = seen || m == after;
  EXPECT_TRUE(seen);
}

TEST(metric_registry, threads_asking_at_once_share_one_metric) {
  // Atomic because the creator might run on several threads at once if the registry failed to
  // prevent it, which is what this test looks for.
  static std::atomic<int> created{0};
  constexpr int threads = 8;
  // Sized before the threads start, so that each thread writes its own element and the vector
  // doesn't reallocate under them.
  std::vector<stats_ifc*> got(threads, nullptr);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&got, t] {
      got[t] = get_manager_impl()->find_or_create("test.shared", [](const char* name) {
        ++created;
        return get_manager_impl()->ifc_alloc_event(name);
      });
      // Each thread counts once on whatever it was given. The 8 samples found at the end prove
      // that they all reached the same metric.
      got[t]->add(1, 1);
    });
  }
  for (std::thread& w : workers) w.join();
  EXPECT_EQ(created.load(), 1);
  for (stats_ifc* m : got) EXPECT_EQ(m, got[0]);
  EXPECT_EQ(samples_of(got[0]), threads);
}

TEST(metric_registry, info_key_tells_descriptors_apart) {
  stats_ifc_manager* registry = get_manager_impl();
  const stats_ifc_info base = descriptor(2, 1, 4, "key.name");
  // 0 is the answer for a descriptor that can't be used, whether null or with too small a size, so
  // a usable one must give another value.
  EXPECT_EQ(registry->info_key(nullptr), 0u);
  const stats_ifc_info short_record = descriptor(2, 1, 4, "key.name", nullptr, 39);
  EXPECT_EQ(registry->info_key(&short_record), 0u);
  const uint64_t key = registry->info_key(&base);
  EXPECT_NE(key, 0u);

  // The same characters at another address: the key has to depend on the text of the name and not
  // on the pointer.
  char same_text[] = "key.name";
  struct Case {
    const char* what;
    stats_ifc_info info;
    bool same_key;
  };
  // Kind, name, lo and hi take part in the key; unit and size do not.
  const Case cases[] = {
      {"same text elsewhere", descriptor(2, 1, 4, same_text), true},
      {"other unit and size", descriptor(2, 1, 4, "key.name", "items", 64), true},
      {"other name", descriptor(2, 1, 4, "key.other"), false},
      {"other kind", descriptor(3, 1, 4, "key.name"), false},
      {"other lo", descriptor(2, 2, 4, "key.name"), false},
      {"other hi", descriptor(2, 1, 5, "key.name"), false},
      {"negative bounds", descriptor(2, -1, -4, "key.name"), false},
      {"extreme values", descriptor(INT64_MIN, INT_MIN, INT_MAX, "key.name"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(registry->info_key(&c.info) == key, c.same_key);
  }
}

// A manager whose create hands back something other than what was asked for.
class altering_manager final : public stats_ifc_manager {
public:
  // kind, lo and name each falsify one field of the descriptor, nothing_made answers with a null
  // pointer, and no_info with an interface whose info() is null. none is the control case that
  // passes the request on unchanged.
  enum class change { none, kind, lo, name, nothing_made, no_info };
  explicit altering_manager(change how) : how_(how) {}

  int version() override { return 1; }
  uint64_t info_key(const stats_ifc_info* info) override { return get_manager_impl()->info_key(info); }
  stats_ifc* create(const stats_ifc_info* info, bool copy_name) override {
    // Changes are made on a copy, because the caller later compares the result with its own,
    // unaltered descriptor.
    stats_ifc_info made = *info;
    switch (how_) {
      case change::kind:
        made.kind = vexa::metric::k_num;
        break;
      // For an event the result is a real metric with another lo. For an enum lo goes from 1 to 2,
      // which the registry refuses, so the null interface comes back. Both have to be rejected by
      // the caller.
      case change::lo:
        made.lo += 1;
        break;
      case change::name:
        made.name = "altered.name";
        break;
      case change::nothing_made:
        return nullptr;
      case change::no_info:
        return null_ifc();
      case change::none:
        break;
    }
    return keep(get_manager_impl()->create(&made, copy_name));
  }
  stats_ifc* find_or_create(const char*, vexa::metric::creator_function) override { return nullptr; }
  stats_ifc* at(size_t) override { return nullptr; }

private:
  change how_;
};

TEST(metric_alloc, check_answers_only_the_metric_that_was_asked_for) {
  using change = altering_manager::change;
  struct Case {
    change how;
    bool accepted;
  };
  const Case cases[] = {
      {change::none, true},  {change::kind, false},         {change::lo, false},
      {change::name, false}, {change::nothing_made, false}, {change::no_info, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "change " << static_cast<int>(c.how));
    altering_manager manager(c.how);
    const stats_ifc_info info = descriptor(vexa::metric::k_event, 0, 10, "alloc.check");
    // The helpers obtain the metric through the manager's own create and then compare its
    // descriptor with the one requested. Any difference is answered with the null interface, not
    // with a null pointer.
    stats_ifc* metric = manager.ifc_alloc_check(info, true);
    ASSERT_NE(metric, nullptr);
    EXPECT_EQ(metric != null_ifc(), c.accepted);
    EXPECT_EQ(manager.ifc_alloc_enum("alloc.enum", 3) != null_ifc(), c.accepted);
    EXPECT_EQ(manager.ifc_alloc_event("alloc.event") != null_ifc(), c.accepted);
  }
}

TEST(metric_alloc, enum_and_event_descriptors) {
  // The enum helper keeps the caller's pointer instead of copying the text, so the name has to
  // live as long as the metric; hence static.
  static const char enum_name[] = "alloc.enum.shared";
  stats_ifc* zero_values = keep(get_manager_impl()->ifc_alloc_enum(enum_name, 0));
  ASSERT_NE(zero_values->info(), nullptr);
  EXPECT_EQ(zero_values->info()->name, enum_name);
  EXPECT_EQ(zero_values->info()->kind, vexa::metric::k_enum);
  EXPECT_EQ(zero_values->info()->lo, 1);
  EXPECT_EQ(zero_values->info()->hi, 0);
  EXPECT_STREQ(zero_values->info()->unit, "enum");
  EXPECT_EQ(zero_values->info()->size, 40u);
  // With no values the enum has just its out-of-range bucket, so both 1 and 0 are counted there.
  zero_values->add(1, 1);
  zero_values->add(0, 1);
  EXPECT_EQ(buckets_of(zero_values), (std::vector<bucket>{{0, 1, 2}}));

  stats_ifc* two_values = keep(get_manager_impl()->ifc_alloc_enum(enum_name, 2));
  EXPECT_EQ(counts_of(two_values).size(), 3u);

  // The event helper copies its name, so here a local array is enough.
  char event_name[] = "alloc.event.copied";
  stats_ifc* event = keep(get_manager_impl()->ifc_alloc_event(event_name));
  ASSERT_NE(event->info(), nullptr);
  EXPECT_NE(event->info()->name, event_name);
  EXPECT_STREQ(event->info()->name, "alloc.event.copied");
  EXPECT_EQ(event->info()->kind, vexa::metric::k_event);
  EXPECT_EQ(event->info()->lo, 0);
  EXPECT_EQ(event->info()->hi, INT_MAX);
  EXPECT_STREQ(event->info()->unit, "event");
}

// Snapshots come from stats_snapshot::alloc and have to go back through release, not through
// delete. This deleter lets a unique_ptr do so on every way out of a test.
struct snapshot_deleter {
  void operator()(stats_snapshot* s) const { stats_snapshot::release(s); }
};
using snapshot_ptr = std::unique_ptr<stats_snapshot, snapshot_deleter>;

// Missing counts stay at the 0 that alloc sets, and surplus ones are ignored. n must be at most
// 255, since alloc returns null above that and the result is used without a check.
snapshot_ptr snapshot_of(size_t n, int samples, int64_t sum, const std::vector<int>& counts) {
  snapshot_ptr s(stats_snapshot::alloc(n));
  s->samples = samples;
  s->sum = sum;
  for (size_t i = 0; i < counts.size() && i < n; ++i) s->counts()[i] = counts[i];
  return s;
}

// Overload for snapshots: the n counts are copied into a vector so that they can be compared and
// printed.
std::vector<int> counts_of(const stats_snapshot& s) { return std::vector<int>(s.counts(), s.counts() + s.n); }

TEST(metric_snapshot, alloc_takes_up_to_255_counts) {
  struct Case {
    size_t n;
    bool made;
  };
  // 255 and 256 are the two sides of the limit. SIZE_MAX checks that a size calculation doesn't
  // wrap round to a small block.
  const Case cases[] = {{0, true}, {1, true}, {50, true}, {255, true}, {256, false}, {SIZE_MAX, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n);
    snapshot_ptr s(stats_snapshot::alloc(c.n));
    ASSERT_EQ(s != nullptr, c.made);
    if (!s) continue;
    EXPECT_EQ(s->n, c.n);
    EXPECT_EQ(s->samples, 0);
    EXPECT_EQ(s->sum, 0);
    EXPECT_EQ(counts_of(*s), std::vector<int>(c.n, 0));
  }
}

TEST(metric_snapshot, dup_copy_and_sub) {
  snapshot_ptr original = snapshot_of(3, 6, 40, {1, 2, 3});
  snapshot_ptr copy(original->dup());
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy.get(), original.get());
  EXPECT_EQ(copy->n, 3u);
  EXPECT_EQ(copy->samples, 6);
  EXPECT_EQ(copy->sum, 40);
  EXPECT_EQ(counts_of(*copy), (std::vector<int>{1, 2, 3}));

  snapshot_ptr later = snapshot_of(3, 10, 100, {2, 2, 6});
  // sub() replaces the record by the other one minus itself, so it is called on the earlier
  // reading: 10 - 6 = 4 samples, 100 - 40 = 60 for the sum, and counts 2 - 1, 2 - 2 and 6 - 3.
  EXPECT_TRUE(copy->sub(later.get()));
  EXPECT_EQ(copy->samples, 4);
  EXPECT_EQ(copy->sum, 60);
  EXPECT_EQ(counts_of(*copy), (std::vector<int>{1, 0, 3}));

  // Counters that wrapped between the two readings still give what was
  // added.
  snapshot_ptr before_wrap = snapshot_of(1, INT_MAX, INT64_MAX, {INT_MAX});
  // INT_MAX plus 2 wraps to INT_MIN + 1, and the difference must come out as 2 again. The sum and
  // the count passed their limits by 1 in the same way.
  snapshot_ptr after_wrap = snapshot_of(1, INT_MIN + 1, INT64_MIN, {INT_MIN});
  EXPECT_TRUE(before_wrap->sub(after_wrap.get()));
  EXPECT_EQ(before_wrap->samples, 2);
  EXPECT_EQ(before_wrap->sum, 1);
  EXPECT_EQ(counts_of(*before_wrap), std::vector<int>{1});

  EXPECT_TRUE(copy->copy(later.get()));
  EXPECT_EQ(copy->samples, 10);
  EXPECT_EQ(copy->sum, 100);
  EXPECT_EQ(counts_of(*copy), (std::vector<int>{2, 2, 6}));
}

TEST(metric_snapshot, copy_and_sub_stay_inside_both_blocks) {
  snapshot_ptr small = snapshot_of(2, 3, 4, {1, 2});
  snapshot_ptr large = snapshot_of(4, 9, 9, {5, 6, 7, 8});

  // Four counts don't fit a block made for two. The call must refuse before writing anything, so
  // the old contents are checked afterwards.
  EXPECT_FALSE(small->copy(large.get()));
  EXPECT_FALSE(small->copy(nullptr));
  EXPECT_EQ(small->n, 2u);
  EXPECT_EQ(small->samples, 3);
  EXPECT_EQ(counts_of(*small), (std::vector<int>{1, 2}));

  // The reverse danger: subtracting would read four counts from a block that has only two.
  EXPECT_FALSE(large->sub(small.get()));
  EXPECT_FALSE(large->sub(nullptr));
  EXPECT_EQ(large->samples, 9);
  EXPECT_EQ(counts_of(*large), (std::vector<int>{5, 6, 7, 8}));

  // A smaller record fits: from's n decides the length.
  EXPECT_TRUE(large->copy(small.get()));
  // n shrinks along with the contents, so from here on the record counts as one with two entries.
  EXPECT_EQ(large->n, 2u);
  EXPECT_EQ(large->samples, 3);
  EXPECT_EQ(counts_of(*large), (std::vector<int>{1, 2}));
  // An other with more counts is fine: only this record's are taken.
  EXPECT_TRUE(small->sub(snapshot_of(4, 5, 5, {3, 3, 3, 3}).get()));
  // Other minus own once more: samples 5 - 3 = 2, sum 5 - 4 = 1, and counts 3 - 1 = 2 and 3 - 2 =
  // 1.
  EXPECT_EQ(small->samples, 2);
  EXPECT_EQ(small->sum, 1);
  EXPECT_EQ(counts_of(*small), (std::vector<int>{2, 1}));
}

TEST(metric_snapshot, snapshot_and_fill_mirror_the_counters) {
  // Bounds 1 to 2 give four buckets: below 1, the value 1, the value 2 and above 2. So the value 9
  // counts in the last, and the sum is 1 * 2 + 9 = 11.
  stats_ifc* metric = make(vexa::metric::k_linear, 1, 2);
  metric->add(1, 2);
  metric->add(9, 1);
  snapshot_ptr s(metric->snapshot());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->n, 4u);
  EXPECT_EQ(s->samples, 3);
  EXPECT_EQ(s->sum, 11);
  EXPECT_EQ(counts_of(*s), (std::vector<int>{0, 2, 0, 1}));

  metric->add(2, 1);
  // fill() writes the present counters over an existing record; it neither allocates a new one nor
  // adds to the old numbers.
  metric->fill(s.get());
  EXPECT_EQ(s->samples, 4);
  EXPECT_EQ(counts_of(*s), (std::vector<int>{0, 2, 1, 1}));

  // Three counts for a metric of four buckets: fill() ignores a record whose n doesn't match, and
  // a null one as well.
  snapshot_ptr wrong_size = snapshot_of(3, 7, 7, {7, 7, 7});
  metric->fill(wrong_size.get());
  EXPECT_EQ(wrong_size->samples, 7);
  EXPECT_EQ(counts_of(*wrong_size), (std::vector<int>{7, 7, 7}));
  metric->fill(nullptr);
}

TEST(metric_snapshot, metrics_with_256_buckets_or_more_have_none) {
  struct Case {
    int hi;
    size_t buckets;
    bool has_snapshot;
  };
  // The bucket count is hi + 3 for lo 0, so hi 252 gives 255, the most a snapshot can hold, and
  // 253 is one too many. Such a metric still counts and can still be dumped as text.
  const Case cases[] = {{252, 255, true}, {253, 256, false}, {400, 403, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "hi " << c.hi);
    stats_ifc* metric = make(vexa::metric::k_linear, 0, c.hi);
    metric->add(3, 1);
    snapshot_ptr s(metric->snapshot());
    EXPECT_EQ(s != nullptr, c.has_snapshot);
    EXPECT_EQ(counts_of(metric).size(), c.buckets);
    EXPECT_NE(text_dump(metric).find(bar_line("3", 6, 1, " (1 = 100.0%)")), std::string::npos);
  }
}

TEST(metric_text, dumps_the_example_enum_byte_for_byte) {
  stats_ifc* metric = keep(get_manager_impl()->ifc_alloc_enum("QT.msgOut", 2));
  metric->add(1, 1);
  metric->add(1, 1);
  metric->add(2, 1);
  metric->add(1, 1);
  // The bar, the "O" and the spaces after it always take 73 characters together, 3 + 1 + 69 and 1
  // + 1 + 71 here, so the count parts line up. The empty bucket 0 comes first and is left out.
  const std::string expected =
      "\nHistogram (samples: 4 enum) QT.msgOut\n"
      " 1  ---O" +
      std::string(69, ' ') +
      " (3 = 75.0%)\n"
      " 2  -O" +
      std::string(71, ' ') + " (1 = 25.0%)\n";
  EXPECT_EQ(text_dump(metric), expected);
}

TEST(metric_text, headers_of_each_kind) {
  struct Case {
    stats_ifc_info info;
    const char* header;
  };
  // Linear headers show lo and hi, which for -3 and -1 reads "-3--1". Kinds 6 and 7 print the
  // descriptor's bounds too, although their buckets don't depend on them. An event prints no unit.
  const Case cases[] = {
      {descriptor(1, 5, 7, "lin"), "\nHistogram (samples: 0 linear 5-7) lin\n"},
      {descriptor(1, -3, -1, "neg"), "\nHistogram (samples: 0 linear -3--1) neg\n"},
      {descriptor(2, 1, 3, "en"), "\nHistogram (samples: 0 enum) en\n"},
      {descriptor(3, 0, INT_MAX, "ev"), "\nHistogram (samples: 0) ev\n"},
      {descriptor(4, 0, 0, "bo"), "\nHistogram (samples: 0 bool) bo\n"},
      {descriptor(5, 0, 0, "nu"), "\nHistogram (samples: 0 num) nu\n"},
      {descriptor(6, 1, 5000, "ti"), "\nHistogram (samples: 0 times 1-5000 ms) ti\n"},
      {descriptor(7, 0, 20000, "mi", "micro"), "\nHistogram (samples: 0 times 0-20000 micro) mi\n"},
      {descriptor(3, 0, 0, ""), "\nHistogram (samples: 0) \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    // Every bucket of a fresh metric is empty and leading, so only the
    // header prints.
    EXPECT_EQ(text_dump(keep(get_manager_impl()->create(&c.info, true))), c.header);
  }
}

TEST(metric_text, appends_and_skips_metrics_without_info) {
  std::string out = "before";
  // The null interface has no info(), so nothing may be added, not even a line break.
  vexa::metric::to_ascii(null_ifc(), out);
  EXPECT_EQ(out, "before");
  stats_ifc* metric = make(vexa::metric::k_event, 0, 0, "ev");
  vexa::metric::to_ascii(metric, out);
  EXPECT_EQ(out, "before\nHistogram (samples: 0) ev\n");
}

TEST(metric_text, bars_columns_and_runs_of_empty_buckets) {
  struct Case {
    const char* what;
    int64_t kind;
    int lo;
    int hi;
    std::vector<std::pair<int, int>> adds;  // value, count
    std::string lines;
  };
  // Leading empty buckets print nothing; a later run of them prints just its first lower bound, so
  // empty 3, 4 and 5 become one line " 3". When the largest count is above 72, bars are count * 72
  // / largest, rounded: 36 of 144 gives 18, and 55 of 100 gives 39.6, so 40. Percentages refer to
  // all samples: 144 of 180 is 80.0%.
  const Case cases[] = {
      {"a largest bound of INT_MAX makes a column of 6", 3, 0, 0, {{3, 1}}, bar_line("0", 6, 1, " (1 = 100.0%)")},
      {"one short line per run of empty buckets",
       1,
       1,
       6,
       {{2, 1}, {6, 1}},
       bar_line("2", 6, 1, " (1 = 50.0%)") + " 3\n" + bar_line("6", 6, 1, " (1 = 50.0%)") + " 7\n"},
      {"counts above 72 are scaled to a bar of 72",
       2,
       1,
       2,
       {{1, 144}, {2, 36}},
       bar_line("1", 3, 72, " (144 = 80.0%)") + bar_line("2", 3, 18, " (36 = 20.0%)")},
      {"scaled bars round to the nearest dash",
       2,
       1,
       2,
       {{1, 100}, {2, 55}},
       bar_line("1", 3, 72, " (100 = 64.5%)") + bar_line("2", 3, 40, " (55 = 35.5%)")},
      {"a count of exactly 72 is not scaled",
       2,
       1,
       2,
       {{1, 72}, {2, 1}},
       bar_line("1", 3, 72, " (72 = 98.6%)") + bar_line("2", 3, 1, " (1 = 1.4%)")},
      {"percentages with one decimal",
       2,
       1,
       3,
       {{1, 1}, {2, 2}},
       bar_line("1", 3, 1, " (1 = 33.3%)") + bar_line("2", 3, 2, " (2 = 66.7%)") + " 3\n"},
      {"the out-of-range bucket of an enum leads",
       2,
       1,
       1,
       {{0, 1}, {1, 1}},
       bar_line("0", 3, 1, " (1 = 50.0%)") + bar_line("1", 3, 1, " (1 = 50.0%)")},
      {"a label longer than the column gets no padding",
       1,
       -100000,
       -99999,
       {{-100000, 1}},
       " -100000-O" + std::string(71, ' ') + " (1 = 100.0%)\n" + " -99999\n"},
      {"negative values of a scalar go to its one bucket", 5, 0, 0, {{-4, 2}}, bar_line("0", 6, 2, " (2 = 100.0%)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stats_ifc* metric = make(c.kind, c.lo, c.hi, "m");
    int samples = 0;
    for (const auto& [value, count] : c.adds) {
      metric->add(value, count);
      samples += count;
    }
    const std::string dump = text_dump(metric);
    // The header ends with the metric's name, so naming each metric "m" gives one marker that fits
    // the headers of all kinds. Its four characters are skipped below to get to the bar lines.
    const std::string::size_type body = dump.find(") m\n");
    ASSERT_NE(body, std::string::npos) << dump;
    EXPECT_EQ(dump.substr(body + 4), c.lines);
    // rfind with position 0 can match only at the very start, which makes this a test for a
    // prefix.
    EXPECT_EQ(dump.rfind("\nHistogram (samples: " + std::to_string(samples), 0), 0u) << dump;
  }
}

TEST(metric_text, linear_above_hi_shows_the_open_last_bucket) {
  stats_ifc* metric = make(vexa::metric::k_linear, 5, 7, "lin");
  metric->add(8, 2);
  metric->add(4, 1);
  // The value 4 is below lo and shows under label 0; 8 is above hi and shows under 8, the start of
  // the open last bucket. The empty buckets 5, 6 and 7 between them shrink to the line " 5".
  EXPECT_EQ(text_dump(metric), "\nHistogram (samples: 3 linear 5-7) lin\n" + bar_line("0", 6, 1, " (1 = 33.3%)") +
                                   " 5\n" + bar_line("8", 6, 2, " (2 = 66.7%)"));
}

std::string json_text(const quorjson::element& e) { return e.to_javascript(); }

TEST(metric_json, fills_the_example_enum) {
  stats_ifc* metric = keep(get_manager_impl()->ifc_alloc_enum("QT.msgOut", 2));
  metric->add(1, 3);
  metric->add(2, 1);
  snapshot_ptr s(metric->snapshot());
  quorjson::element out;
  ASSERT_TRUE(vexa::metric::to_json(metric, s.get(), out));
  // The 4 samples appear as "o" and the sum 1 * 3 + 2 * 1 = 5 as "s". The empty out-of-range
  // bucket is not listed.
  EXPECT_EQ(json_text(out), R"({"b":[{"c":3,"h":2,"l":1},{"c":1,"h":3,"l":2}],"n":"QT.msgOut","o":4,"s":5,"t":2})");
}

TEST(metric_json, values_come_from_the_snapshot_and_bounds_from_the_metric) {
  struct Case {
    const char* what;
    size_t n;
    int samples;
    int64_t sum;
    std::vector<int> counts;
    const char* expected;
  };
  // The third case has four counts for a metric with two buckets: 5 and 6 have no bounds to go
  // with them and are dropped, while the totals still come from the snapshot. The last one has a
  // sum that a double could not hold exactly.
  const Case cases[] = {
      {"no buckets counted", 2, 0, 0, {0, 0}, R"({"b":[],"n":"flag","o":0,"s":0,"t":4})"},
      {"only the non-zero bucket", 2, 7, -3, {0, 7}, R"({"b":[{"c":7,"h":2,"l":1}],"n":"flag","o":7,"s":-3,"t":4})"},
      {"counts past the metric's buckets end the list",
       4,
       9,
       9,
       {1, 0, 5, 6},
       R"({"b":[{"c":1,"h":1,"l":0}],"n":"flag","o":9,"s":9,"t":4})"},
      {"large sums stay whole",
       2,
       INT_MAX,
       INT64_MAX,
       {INT_MAX, 0},
       R"({"b":[{"c":2147483647,"h":1,"l":0}],"n":"flag","o":2147483647,"s":9223372036854775807,"t":4})"},
  };
  stats_ifc* metric = make(vexa::metric::k_bool, 0, 0, "flag");
  // These 100 counts are in the metric but in none of the snapshots, so they would give away a
  // conversion that reads the live counters.
  metric->add(1, 100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    snapshot_ptr s = snapshot_of(c.n, c.samples, c.sum, c.counts);
    quorjson::element out;
    // An old member that has to disappear: to_json replaces the contents of out and does not merge
    // into them.
    out.make_object()["stale"].make_number() = 1;
    ASSERT_TRUE(vexa::metric::to_json(metric, s.get(), out));
    EXPECT_EQ(json_text(out), c.expected);
  }
}

TEST(metric_json, a_metric_without_info_leaves_out_untouched) {
  snapshot_ptr s = snapshot_of(1, 1, 1, {1});
  quorjson::element out;
  out.make_string() = "kept";
  EXPECT_FALSE(vexa::metric::to_json(null_ifc(), s.get(), out));
  EXPECT_EQ(json_text(out), "\"kept\"");

  // An empty name is still a valid descriptor, so the conversion succeeds and overwrites the
  // string kept so far.
  stats_ifc* unnamed = make(vexa::metric::k_event, 0, 0, "");
  EXPECT_TRUE(vexa::metric::to_json(unnamed, s.get(), out));
  EXPECT_EQ(json_text(out), R"({"b":[{"c":1,"h":2147483647,"l":0}],"n":"","o":1,"s":1,"t":3})");
}

// Global because the tracker takes its clock as a plain function pointer. It keeps its value
// between tests, so a test that depends on the time sets it first.
size_t g_fake_seconds = 0;
size_t fake_clock() { return g_fake_seconds; }

// What one update reported, as (name, samples, sum, counts).
struct reported {
  std::string name;
  int samples;
  int64_t sum;
  std::vector<int> counts;
  bool operator==(const reported&) const = default;
};

// Copies the report into plain values, so the result can be compared and printed, and stays valid
// however the tracker goes on. It reads the name through info(), so reported metrics must have
// one.
std::vector<reported> readable(const stats_snapshot_diff::report& report) {
  std::vector<reported> all;
  for (const auto& [metric, s] : report) all.push_back({metric->info()->name, s->samples, s->sum, counts_of(*s)});
  return all;
}

std::ostream& operator<<(std::ostream& out, const reported& r) {
  out << r.name << " samples " << r.samples << " sum " << r.sum << " counts";
  for (int c : r.counts) out << ' ' << c;
  return out;
}

TEST(metric_tracker, reports_after_each_interval_and_repeats_the_last) {
  struct Step {
    size_t now;
    bool reports;
    int samples;  // what the report holds: the adds since the last report
  };
  // With intervals 15, 30, 90 and 300 reports are due at 15, 45, 135 and 435, then every 300 as
  // the last interval repeats: 735 and 1035. Each step adds one sample before the update, so the
  // report at 45 holds 3, from the steps at 20, 44 and 45.
  const Step steps[] = {
      {0, false, 0},   {14, false, 0},  {15, true, 3},   {20, false, 0},  {44, false, 0},
      {45, true, 3},   {134, false, 0}, {135, true, 2},  {434, false, 0}, {435, true, 2},
      {734, false, 0}, {735, true, 2},  {1035, true, 1},
  };
  listed_manager manager;
  stats_ifc* metric = manager.add_metric(vexa::metric::k_event, 0, 0, "ticks");
  // Has to come before the tracker is built, as the first interval counts from then.
  g_fake_seconds = 0;
  stats_snapshot_diff tracker({15, 30, 90, 300}, &fake_clock, &manager);
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << "at " << step.now);
    g_fake_seconds = step.now;
    metric->add(1, 1);
    const std::vector<reported> got = readable(tracker.update());
    if (!step.reports) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    // Each add has value 1, so the samples, the sum and the single bucket show the same number.
    EXPECT_EQ(got, (std::vector<reported>{{"ticks", step.samples, step.samples, {step.samples}}}));
  }
}

TEST(metric_tracker, reports_whole_counters_first_then_what_was_gained) {
  listed_manager manager;
  stats_ifc* times = manager.add_metric(vexa::metric::k_linear, 1, 2, "times");
  stats_ifc* quiet = manager.add_metric(vexa::metric::k_event, 0, 0, "quiet");
  stats_snapshot_diff tracker({}, &fake_clock, &manager);

  times->add(1, 2);
  times->add(5, 1);
  quiet->add(4, 1);
  // No earlier reading exists, so the full counters are reported. For "times" the sum is 1 * 2 + 5
  // = 7, and the 5 lies above hi and counts in the last bucket.
  EXPECT_EQ(readable(tracker.update()), (std::vector<reported>{{"times", 3, 7, {0, 2, 0, 1}}, {"quiet", 1, 4, {1}}}));

  // Only what changed is reported, and only what it gained.
  times->add(2, 2);
  times->add(-1, 1);
  const stats_snapshot_diff::report second = tracker.update();
  // The gain alone: two samples of 2 and one of -1 give 3 samples and a sum of 3, with -1 in the
  // bucket below lo. "quiet" did not change and is missing.
  EXPECT_EQ(readable(second), (std::vector<reported>{{"times", 3, 3, {1, 0, 2, 0}}}));

  // Nothing changed: nothing reported, and the last report stays readable.
  EXPECT_TRUE(tracker.update().empty());
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].second->samples, 3);

  // A metric listed later reports its whole counters on its first report.
  stats_ifc* late = manager.add_metric(vexa::metric::k_bool, 0, 0, "late");
  late->add(0, 1);
  late->add(3, 1);
  quiet->add(1, 2);
  // "quiet" gained 2 since the first update; the updates in between must not have lost or repeated
  // anything. "late" has no earlier reading and so gives everything it counted.
  EXPECT_EQ(readable(tracker.update()), (std::vector<reported>{{"quiet", 2, 2, {2}}, {"late", 2, 3, {1, 1}}}));
}

TEST(metric_tracker, an_interval_of_0_reports_on_every_update) {
  listed_manager manager;
  stats_ifc* metric = manager.add_metric(vexa::metric::k_event, 0, 0, "every");
  g_fake_seconds = 100;
  // The clock stands still at 100. If the tracker went on from the interval 0 to the 50 after it,
  // the second round would report nothing.
  stats_snapshot_diff tracker({0, 50}, &fake_clock, &manager);
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    metric->add(round, 1);
    EXPECT_EQ(readable(tracker.update()), (std::vector<reported>{{"every", 1, round, {1}}}));
  }
}

TEST(metric_tracker, never_reports_metrics_without_a_snapshot) {
  listed_manager manager;
  stats_ifc* wide = manager.add_metric(vexa::metric::k_linear, 0, 300, "wide");
  stats_ifc* narrow = manager.add_metric(vexa::metric::k_event, 0, 0, "narrow");
  // The null interface has no snapshot, and neither has "wide" with its 303 buckets. Both must be
  // passed over without ending the walk, so that "after" is still found.
  manager.list.push_back(null_ifc());
  stats_ifc* after = manager.add_metric(vexa::metric::k_event, 0, 0, "after");
  stats_snapshot_diff tracker({}, &fake_clock, &manager);
  // The second round shows that the earlier readings stay matched to the right metrics although
  // two entries on the list have none.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    wide->add(5, 1);
    narrow->add(5, 1);
    after->add(1, 1);
    EXPECT_EQ(readable(tracker.update()), (std::vector<reported>{{"narrow", 1, 5, {1}}, {"after", 1, 1, {1}}}));
  }
}

// The hook is a function pointer without arguments, so the manager to return has to be found
// through a global. It is set before the hook is installed.
listed_manager* g_hooked_manager = nullptr;
stats_ifc_manager* hooked_manager() { return g_hooked_manager; }

TEST(metric_tracker, takes_the_hooked_manager_at_construction) {
  listed_manager manager;
  stats_ifc* metric = manager.add_metric(vexa::metric::k_event, 0, 0, "hooked");
  g_hooked_manager = &manager;
  // Declared outside the inner block so that it outlives the changed hook. The update below runs
  // when the old hook is back, and must still use the manager taken at construction.
  std::unique_ptr<stats_snapshot_diff> tracker;
  {
    hook_scope hook(&hooked_manager);
    tracker = std::make_unique<stats_snapshot_diff>(std::vector<size_t>{}, &fake_clock, nullptr);
  }
  metric->add(1, 1);
  EXPECT_EQ(readable(tracker->update()), (std::vector<reported>{{"hooked", 1, 1, {1}}}));
}

TEST(metric_tracker, default_clock_counts_whole_seconds_of_relative_time) {
  vexa_testing::manual_clock clock;
  // Moves on to a whole second, for example by 766 from 1234 to 2000. The clock is cut to whole
  // seconds: from a start at 2500, 14999 ms later is 17499, which is second 17 against second 2,
  // and the report would come one step too early.
  clock.advance(1000 - clock.now() % 1000);
  listed_manager manager;
  stats_ifc* metric = manager.add_metric(vexa::metric::k_event, 0, 0, "clocked");
  stats_snapshot_diff tracker({15}, nullptr, &manager);
  metric->add(1, 1);

  // One millisecond short of the interval is only 14 whole seconds; the single step after it
  // completes the fifteenth.
  clock.advance(14999);
  EXPECT_TRUE(tracker.update().empty());
  clock.advance(1);
  EXPECT_EQ(readable(tracker.update()).size(), 1u);
  // Without a new sample the second report would be empty because nothing changed, and the check
  // could not tell that from an interval that has not ended.
  metric->add(1, 1);
  clock.advance(14999);
  EXPECT_TRUE(tracker.update().empty());
  clock.advance(1);
  EXPECT_EQ(readable(tracker.update()).size(), 1u);
}

}  // namespace
