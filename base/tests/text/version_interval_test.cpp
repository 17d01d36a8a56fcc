#include "base/text/version_interval.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using intervals = std::vector<std::pair<unsigned long long, unsigned long long>>;

constexpr unsigned long long max_u64 = ~0ULL;

TEST(DecodeNum, ReadsHexAfterThePrefixAndDecimalOtherwise) {
  struct Case {
    std::string text;
    unsigned long long expected;
  };
  const Case cases[] = {
      {"0x1F", 31},
      {"0X1f", 31},
      {"0x0301", 769},
      {"0XzZ", 0},
      {"0x", 0},
      {"0X", 0},
      // A byte that is no hex digit still shifts the value by one digit.
      {"0x1g2", 0x102},
      {"0x1 2", 0x102},
      {"0xffffffffffffffff", max_u64},
      // Hex wraps at 64 bits: the seventeenth digit pushes the first one out.
      {"0x10000000000000001", 1},
      {"0x123456789abcdef01", 0x23456789abcdef01ULL},
      {"  42", 42},
      {"\t\n 7", 7},
      {"42abc", 42},
      {"007", 7},
      {"+5", 5},
      {"abc", 0},
      {"", 0},
      {" ", 0},
      // No prefix at the very start: a decimal read that stops at the "x".
      {" 0x10", 0},
      {"18446744073709551615", max_u64},
      // A stream that overflows stores the largest value.
      {"18446744073709551616", max_u64},
      {"99999999999999999999999", max_u64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("text '" + c.text + "'");
    unsigned long long value = 12345;
    vexa::decode_num(c.text, value);
    EXPECT_EQ(value, c.expected);
  }
}

TEST(SupportsProtocol, TellsWhetherTwoListsShareAValue) {
  struct Case {
    std::string a;
    std::string b;
    bool expected;
  };
  const Case cases[] = {
      {"1-3", "3-5", true},
      {"3-5", "1-3", true},
      {"1-2", "3", false},
      {"3", "1-2", false},
      {"*", "anything", true},
      {"anything", "*", true},
      {"*", ",,", true},
      {"*", "", true},
      // An empty list is the list «1».
      {"", "1", true},
      {"", "", true},
      {"", "2", false},
      {"", "0-1", true},
      {"5-1", "2", true},
      {"5-1", "6", false},
      {",,", "1", false},
      {"1", ",,", false},
      {" , ", "1", false},
      {"1-2-3", "1-3", false},
      {"1-2-3,7", "7", true},
      {"1,5,9", "4-6", true},
      {"1,5,9", "6-8", false},
      {"1, 5 ,9", " 9 ", true},
      {"0x0301-0x0303", "770", true},
      {"0x0301-0x0303", "0x0304", false},
      {"10-20", "20-30", true},
      {"10-20", "21-30", false},
      // Pieces that are no number decode to 0.
      {"x", "0", true},
      {"x", "1", false},
      // "*" counts only alone.
      {"*,1", "2", false},
      {" *", "5", false},
      {"0-18446744073709551615", "18446744073709551615", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.a + "' and '" + c.b + "'");
    EXPECT_EQ(vexa::supports_protocol(c.a, c.b), c.expected);
  }
}

TEST(DecodeProtocolIntervals, AppendsTheIntervalsInListOrder) {
  struct Case {
    std::string list;
    bool result;
    intervals expected;
  };
  const Case cases[] = {
      {"0x0301-0x0303", true, {{769, 771}}},
      {" 2 , 4-6 ", true, {{2, 2}, {4, 6}}},
      {"1-2-3", false, {}},
      {"*", true, {}},
      {"", true, {{1, 1}}},
      {",,", false, {}},
      {"-5", true, {{5, 5}}},
      {"5-", true, {{5, 5}}},
      {"--5--", true, {{5, 5}}},
      {"x", true, {{0, 0}}},
      {"-", false, {}},
      // Neither sorted nor merged, and each range ordered.
      {"9-7,1,1,3-2", true, {{7, 9}, {1, 1}, {1, 1}, {2, 3}}},
      {"1-2-3,4", true, {{4, 4}}},
      {"\t3\r\n", true, {{3, 3}}},
      // The parts after the "-" split are not trimmed again: a decimal part
      // still reads past its blanks, a hex prefix after a blank does not.
      {"1- 3", true, {{1, 3}}},
      {"0x1- 0x3", true, {{0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("list '" + c.list + "'");
    intervals out;
    EXPECT_EQ(vexa::decode_protocol_intervals(out, c.list), c.result);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(DecodeProtocolIntervals, AppendsToWhatIsThereAndLeavesItOnFailure) {
  const intervals before = {{100, 200}};
  intervals out = before;
  EXPECT_FALSE(vexa::decode_protocol_intervals(out, "1-2-3"));
  EXPECT_EQ(out, before);
  EXPECT_TRUE(vexa::decode_protocol_intervals(out, "*"));
  EXPECT_EQ(out, before);
  EXPECT_TRUE(vexa::decode_protocol_intervals(out, "3,1-2"));
  EXPECT_EQ(out, (intervals{{100, 200}, {3, 3}, {1, 2}}));
}

// A decoder of its own shows that the general forms use the one given.
void decode_length(const std::string& text, unsigned long long& value) { value = text.size(); }

TEST(ProtoIntervalGeneralForms, UseTheGivenDecoder) {
  using vexa::proto::impl::proto_interval;
  std::vector<proto_interval> parsed;
  EXPECT_TRUE(vexa::proto::impl::parse_interval(parsed, "abc-z, hello", &decode_length));
  ASSERT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed[0].low, 1u);
  EXPECT_EQ(parsed[0].high, 3u);
  EXPECT_EQ(parsed[1].low, 5u);
  EXPECT_EQ(parsed[1].high, 5u);

  EXPECT_TRUE(vexa::proto::impl::supports_values("aa", "xx", &decode_length));
  EXPECT_FALSE(vexa::proto::impl::supports_values("aa", "xxx", &decode_length));
  // The public form reads both as numbers that are not there: 0 and 0.
  EXPECT_TRUE(vexa::supports_protocol("aa", "xxx"));

  intervals out;
  EXPECT_TRUE(vexa::proto::impl::decode_values(out, "abcd", &decode_length));
  EXPECT_EQ(out, (intervals{{4, 4}}));
}

TEST(ProtoIntervalGeneralForms, ParseReportsWhatOutHoldsAfterwards) {
  using vexa::proto::impl::proto_interval;
  std::vector<proto_interval> out = {{8, 9}};
  EXPECT_TRUE(vexa::proto::impl::parse_interval(out, ",,", &vexa::decode_num));
  EXPECT_EQ(out.size(), 1u);
  out.clear();
  EXPECT_FALSE(vexa::proto::impl::parse_interval(out, ",,", &vexa::decode_num));
  EXPECT_TRUE(out.empty());
}

}  // namespace
