/*
 * Checks the pieces of debug ids: joining a prefix, a tag and a number, the counter kept per
 * class, and decimal output of 64-bit numbers.
 */
#include "base/log/dbg_id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(FmtDbgId, BuildsTheIdFromPrefixTagAndNumber) {
  struct Case {
    std::string prefix;
    std::string tag;
    int64_t number;
    std::string expected;
  };
  // The last character of a prefix is replaced by a dot, whatever it is: "ab:" gives "ab." and the
  // single "x" leaves just ".". An empty prefix adds no dot. The space that ends each id is thus
  // the place for the dot when the id becomes a prefix.
  const Case cases[] = {
      {"", "QVID", 0, "QVID.0 "},
      {"", "QTOOLTIP", 12, "QTOOLTIP.12 "},
      {"QUORI.3 ", "TLS", 7, "QUORI.3.TLS.7 "},
      {"x", "QM", 1, ".QM.1 "},
      {"ab:", "QM", 2, "ab.QM.2 "},
      {"", "", 5, ".5 "},
      {"", "QM", -4, "QM.-4 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("prefix '" + c.prefix + "' tag '" + c.tag + "'");
    EXPECT_EQ(vexa::fmt_dbg_id(c.prefix, c.tag, c.number), c.expected);
  }
}

TEST(FmtDbgId, NestsTheIdOfAnOwner) {
  const std::string owner = vexa::fmt_dbg_id("", "QUORI", 0);
  EXPECT_EQ(vexa::fmt_dbg_id(owner, "QVID", 3), "QUORI.0.QVID.3 ");
}

// Counters last as long as the process, so each test has tag types of its own; a shared one would
// not start at zero.
struct first_class {};
struct second_class {};
struct threaded_class {};

TEST(FmtDbgClassSeq, EachClassCountsFromZeroOnItsOwn) {
  using first = vexa::fmt_dbg_class_seq<first_class>;
  using second = vexa::fmt_dbg_class_seq<second_class>;
  EXPECT_EQ(first::g_id++, 0);
  EXPECT_EQ(first::g_id++, 1);
  EXPECT_EQ(second::g_id++, 0);
  EXPECT_EQ(first::g_id++, 2);
  EXPECT_EQ(second::g_id++, 1);
}

TEST(FmtDbgClassSeq, ConcurrentObjectsGetDistinctNumbers) {
  constexpr int threads = 8;
  constexpr int per_thread = 1000;
  std::vector<std::vector<int32_t>> taken(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&taken, t] {
      for (int i = 0; i < per_thread; ++i) taken[t].push_back(vexa::fmt_dbg_class_seq<threaded_class>::g_id++);
    });
  }
  for (std::thread& w : workers) w.join();
  std::set<int32_t> all;
  for (const auto& numbers : taken) all.insert(numbers.begin(), numbers.end());
  // 8000 distinct numbers from 0 to 7999 leave no room for a gap or a duplicate.
  ASSERT_EQ(all.size(), size_t{threads * per_thread});
  EXPECT_EQ(*all.begin(), 0);
  EXPECT_EQ(*all.rbegin(), threads * per_thread - 1);
}

TEST(Int64ToString, WritesDecimal) {
  struct Case {
    int64_t value;
    const char* expected;
  };
  const Case cases[] = {
      {0, "0"},
      {42, "42"},
      {-7, "-7"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(vexa::int64_to_string(c.value), c.expected);
  }
}

}  // namespace
