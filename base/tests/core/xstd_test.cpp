#include "base/core/xstd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/threads/locks.h"
#include "testing/support.h"

namespace {

using namespace std::string_literals;
using vexa_testing::thrown_text;

TEST(Format, ReplacesNumberedPlaceholders) {
  struct Case {
    std::string pattern;
    std::vector<std::string> values;
    std::string expected;
  };
  const Case cases[] = {
      {"$1$ of $2$", {"3", "7"}, "3 of 7"},
      {"$2$ before $1$", {"a", "b"}, "b before a"},
      {"$1$$1$-$1$", {"x"}, "xx-x"},
      {"[$3$]", {"a", "b"}, "[]"},
      {"100$$", {}, "100$"},
      {"$$$1$", {"v"}, "$v"},
      {"cost: $5", {}, "cost: 5"},
      {"a$b", {"v"}, "ab"},
      {"$", {}, ""},
      {"$1$ and $", {"v"}, "v and "},
      {"$ 2$", {"a", "b"}, "b"},
      {"$2x$", {"a", "b"}, "b"},
      {"$x$", {"a"}, ""},
      {"$0$", {"a"}, ""},
      {"$-1$", {"a"}, ""},
      {"$99999999999$", {"a"}, ""},
      {"no placeholders at all", {"a"}, "no placeholders at all"},
      {"\xC3\x84$1$\xE2\x82\xAC", {"\xF0\x9F\x98\x80"}, "\xC3\x84\xF0\x9F\x98\x80\xE2\x82\xAC"},
      {"", {"a"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("pattern '" + c.pattern + "'");
    xstd::format f(c.pattern);
    for (const std::string& v : c.values) f.push_back(v);
    EXPECT_EQ(f.get(), c.expected);
  }
}

TEST(Format, ArgWritesValuesThroughAStream) {
  xstd::format f("$1$|$2$|$3$|$4$");
  f.arg(42).arg(-7).arg("text").arg('c');
  EXPECT_EQ(f.get(), "42|-7|text|c");
}

TEST(Format, InitRestartsNumberingAndKeepsValues) {
  xstd::format f("$1$-$2$");
  f.push_back("one");
  f.push_back("two");
  f.init("$1$/$2$");
  EXPECT_EQ(f.get(), "one/two");
  f.push_back("new");
  EXPECT_EQ(f.get(), "new/two");
}

TEST(ThrowError, TextIsWhereColonAndFormattedMessage) {
  struct Case {
    std::string where;
    std::string message;
    std::optional<std::string> value;
    std::string expected;
  };
  const Case cases[] = {
      {"/xstd/base64/decode", "Decode error", std::nullopt, "/xstd/base64/decode:Decode error"},
      {"/xstd/lang_pactx", "Parse error, [$1$] expected", "}"s, "/xstd/lang_pactx:Parse error, [}] expected"},
      {"/here", "$1$ and $1$", "v"s, "/here:v and v"},
      {"/here", "no value for $1$", std::nullopt, "/here:no value for "},
      {"/here", "100$$", std::nullopt, "/here:100$"},
      {"", "", std::nullopt, ":"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    if (c.value) {
      EXPECT_EQ(thrown_text([&] { xstd::throw_error(c.where, c.message, *c.value); }), c.expected);
    } else {
      EXPECT_EQ(thrown_text([&] { xstd::throw_error(c.where, c.message); }), c.expected);
    }
  }
}

TEST(RaiseLocatedError, MessageGoesThroughTheFormatterWithoutArguments) {
  struct Case {
    std::string location;
    std::string message;
    std::string expected;
  };
  const Case cases[] = {
      {"/http/auth", "Unknown scheme", "/http/auth:Unknown scheme"},
      {"/http/auth", "costs 5$$", "/http/auth:costs 5$"},
      {"/http/auth", "missing [$1$]", "/http/auth:missing []"},
      {"/http/auth", "lone $ sign", "/http/auth:lone  sign"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(thrown_text([&] { xstd::raise_located_error(c.location, c.message); }), c.expected);
  }
}

TEST(Chomp, RemovesLineEndsAtTheEndOnly) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"abc\r\n\r\n", "abc"}, {"\n", ""},         {"a\nb", "a\nb"}, {"abc", "abc"},
      {"abc\n\rx", "abc\n\rx"}, {"\r\r\n\n\r", ""}, {"", ""},         {"ab \n", "ab "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    xstd::chomp(text);
    EXPECT_EQ(text, c.expected);
  }
}

TEST(Split, GivesTheNonEmptyRunsBetweenSeparators) {
  struct Case {
    std::string separators;
    std::string text;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {",", "a,,b,", {"a", "b"}},
      {",", "", {}},
      {",", ",,,", {}},
      {",", "abc", {"abc"}},
      {", ", " a, b ,c", {"a", "b", "c"}},
      {"", "a b", {"a b"}},
      {"\xC3", "x\xC3\x84y", {"x", "\x84y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.text + "' at '" + c.separators + "'");
    EXPECT_EQ(xstd::split(c.separators, c.text), c.expected);
  }
}

TEST(Trim, RemovesLeadingAndTrailingBytesOfTheSet) {
  struct Case {
    std::string characters;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {" ", "  x y  ", "x y"}, {" ", "    ", ""},        {" ", "", ""},          {" \t", "\t a\tb \t", "a\tb"},
      {"", "  x  ", "  x  "},  {"xy", "xyxaxy", "a"},      {" ", "x", "x"},        {" ", " x", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    EXPECT_EQ(xstd::trim(c.characters, c.text), c.expected);
  }
}

TEST(LcUc, ChangeAsciiLettersOnly) {
  struct Case {
    std::string text;
    std::string lower;
    std::string upper;
  };
  const Case cases[] = {
      {"\xC3\x84" "BC", "\xC3\x84" "bc", "\xC3\x84" "BC"},
      {"\xC3\xA4" "bc", "\xC3\xA4" "bc", "\xC3\xA4" "BC"},
      {"Hello, World 09@[`{", "hello, world 09@[`{", "HELLO, WORLD 09@[`{"},
      {"", "", ""},
      {"a\0Z"s, "a\0z"s, "A\0Z"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(xstd::lc(c.text), c.lower);
    EXPECT_EQ(xstd::uc(c.text), c.upper);
  }
}

TEST(ToUint, ReadsTheDecimalNumberAtTheStart) {
  struct Case {
    std::string text;
    unsigned int expected;
  };
  const Case cases[] = {
      {"42", 42},
      {"  7abc", 7},
      {"200 OK", 200},
      {"007", 7},
      {"+3", 3},
      {"4294967295", 4294967295u},
      {"4294967296", 0},
      {"-5", 0},
      {" -1", 0},
      {"abc", 0},
      {"", 0},
      {"x1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(xstd::to_uint(c.text), c.expected);
  }
}

TEST(AsString, FormatsUtcNoneAndFixedZones) {
  struct Case {
    int64_t seconds;
    xstd::time_zone zone;
    xstd::time_format form;
    int offset;
    std::string expected;
  };
  const Case cases[] = {
      {0, xstd::tz_utc, xstd::tf_plain, 0, "1970-01-01 00:00:00 +00:00"},
      {0, xstd::tz_utc, xstd::tf_rfc2822, 0, "Thu, 01 Jan 1970 00:00:00 +0000"},
      {0, xstd::tz_utc, xstd::tf_iso8601_basic, 0, "19700101T000000Z"},
      {0, xstd::tz_none, xstd::tf_plain, 0, "1970-01-01 00:00:00"},
      {0, xstd::tz_none, xstd::tf_rfc2822, 0, "Thu, 01 Jan 1970 00:00:00"},
      {0, xstd::tz_none, xstd::tf_iso8601_basic, 0, "19700101T000000Z"},
      {1700000000, xstd::tz_utc, xstd::tf_plain, 0, "2023-11-14 22:13:20 +00:00"},
      {1700000000, xstd::tz_utc, xstd::tf_rfc2822, 0, "Tue, 14 Nov 2023 22:13:20 +0000"},
      {951782400, xstd::tz_utc, xstd::tf_rfc2822, 0, "Tue, 29 Feb 2000 00:00:00 +0000"},
      {-1, xstd::tz_utc, xstd::tf_plain, 0, "1969-12-31 23:59:59 +00:00"},
      {-1, xstd::tz_utc, xstd::tf_rfc2822, 0, "Wed, 31 Dec 1969 23:59:59 +0000"},
      {1700000000, xstd::tz_fixed, xstd::tf_plain, -90, "2023-11-14 20:43:20 -01:30"},
      {1700000000, xstd::tz_fixed, xstd::tf_rfc2822, -90, "Tue, 14 Nov 2023 20:43:20 -0130"},
      {1700000000, xstd::tz_fixed, xstd::tf_plain, 330, "2023-11-15 03:43:20 +05:30"},
      {0, xstd::tz_fixed, xstd::tf_plain, 0, "1970-01-01 00:00:00 +00:00"},
      {0, xstd::tz_fixed, xstd::tf_plain, -1, "1969-12-31 23:59:00 -00:01"},
      // The hours of an offset are printed modulo 100.
      {0, xstd::tz_fixed, xstd::tf_plain, 6030, "1970-01-05 04:30:00 +00:30"},
      // "Z" would claim UTC for a shifted time.
      {0, xstd::tz_fixed, xstd::tf_iso8601_basic, 60, "19700101T010000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    int offset = c.offset;
    EXPECT_EQ(xstd::as_string(xstd::unix_time{c.seconds}, c.zone, c.form, &offset), c.expected);
  }
}

TEST(AsString, OffsetIsReadOnlyForTheFixedZone) {
  int offset = 120;
  EXPECT_EQ(xstd::as_string(xstd::unix_time{0}, xstd::tz_utc, xstd::tf_plain, &offset), "1970-01-01 00:00:00 +00:00");
  EXPECT_EQ(xstd::as_string(xstd::unix_time{0}, xstd::tz_utc, xstd::tf_plain, nullptr), "1970-01-01 00:00:00 +00:00");
  EXPECT_EQ(xstd::as_string(xstd::unix_time{0}, xstd::tz_fixed, xstd::tf_plain, nullptr), "1970-01-01 00:00:00 +00:00");
  EXPECT_EQ(offset, 120);
}

TEST(AsString, TimeBeyondTheCalendarGivesEmptyText) {
  int offset = 60;
  EXPECT_EQ(xstd::as_string(xstd::unix_time{INT64_MAX}, xstd::tz_utc, xstd::tf_plain, nullptr), "");
  EXPECT_EQ(xstd::as_string(xstd::unix_time{INT64_MIN}, xstd::tz_none, xstd::tf_rfc2822, nullptr), "");
  EXPECT_EQ(xstd::as_string(xstd::unix_time{INT64_MAX - 10}, xstd::tz_fixed, xstd::tf_plain, &offset), "");
}

// Sets TZ for one test and puts the previous value back.
class LocalZone : public ::testing::Test {
protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void use_zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

private:
  std::optional<std::string> saved_;
};

TEST_F(LocalZone, ShowsLocalTimeWithItsOffset) {
  struct Case {
    const char* tz;
    xstd::time_format form;
    std::string expected;
  };
  const Case cases[] = {
      {"IST-5:30", xstd::tf_plain, "1970-01-01 05:30:00 +05:30"},
      {"IST-5:30", xstd::tf_rfc2822, "Thu, 01 Jan 1970 05:30:00 +0530"},
      {"IST-5:30", xstd::tf_iso8601_basic, "19700101T053000"},
      {"XST3:15", xstd::tf_plain, "1969-12-31 20:45:00 -03:15"},
      {"XST3:15", xstd::tf_rfc2822, "Wed, 31 Dec 1969 20:45:00 -0315"},
      {"UTC0", xstd::tf_plain, "1970-01-01 00:00:00 +00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tz) + " " + c.expected);
    use_zone(c.tz);
    EXPECT_EQ(xstd::as_string(xstd::unix_time{0}, xstd::tz_local, c.form, nullptr), c.expected);
  }
}

TEST_F(LocalZone, OtherZonesIgnoreTheMachineZone) {
  use_zone("IST-5:30");
  EXPECT_EQ(xstd::as_string(xstd::unix_time{0}, xstd::tz_utc, xstd::tf_plain, nullptr), "1970-01-01 00:00:00 +00:00");
  EXPECT_EQ(xstd::as_string(xstd::unix_time{0}, xstd::tz_none, xstd::tf_iso8601_basic, nullptr), "19700101T000000Z");
}

TEST(GetMsTime, IsTheWallClockInMilliseconds) {
  using namespace std::chrono;
  const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const uint64_t now = xstd::get_ms_time();
  const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_GE(now, static_cast<uint64_t>(before));
  EXPECT_LE(now, static_cast<uint64_t>(after));
}

TEST(LangPactx, PeekMaybeAndSkipWs) {
  const std::string text = " \t\r\n{ alpha";
  xstd::lang_pactx context(text);
  EXPECT_FALSE(context.peek("{"));
  context.skip_ws();
  EXPECT_EQ(context.pos, 4u);
  EXPECT_TRUE(context.peek("{"));
  EXPECT_TRUE(context.peek(""));
  EXPECT_FALSE(context.peek("{a"));
  EXPECT_EQ(context.pos, 4u);
  EXPECT_FALSE(context.maybe("}"));
  EXPECT_EQ(context.pos, 4u);
  EXPECT_TRUE(context.maybe("{ "));
  EXPECT_EQ(context.pos, 6u);
  EXPECT_FALSE(context.peek("alphabet"));
  EXPECT_TRUE(context.maybe("alpha"));
  EXPECT_EQ(context.pos, text.size());
  EXPECT_FALSE(context.peek("a"));
  context.skip_ws();
  EXPECT_EQ(context.pos, text.size());
}

TEST(LangPactx, PositionPastTheEndMatchesNothing) {
  const std::string text = "ab";
  xstd::lang_pactx context(text, 5);
  EXPECT_FALSE(context.peek("a"));
  EXPECT_FALSE(context.peek(""));
  EXPECT_FALSE(context.maybe("b"));
  EXPECT_EQ(context.pos, 5u);
}

TEST(LangPactx, AcceptThrowsNamingTheToken) {
  const std::string text = "{ alpha }";
  xstd::lang_pactx context(text);
  context.accept("{");
  EXPECT_EQ(context.pos, 1u);
  EXPECT_EQ(thrown_text([&] { context.accept("}"); }), "/xstd/lang_pactx:Parse error, [}] expected");
  EXPECT_EQ(context.pos, 1u);
  // A token that itself holds "$" is not taken for a placeholder.
  EXPECT_EQ(thrown_text([&] { context.accept("$1$"); }), "/xstd/lang_pactx:Parse error, [$1$] expected");
}

TEST(LangPop, ReadsBareAndQuotedWords) {
  struct Case {
    std::string text;
    size_t start;
    std::string expected;
    size_t end;
  };
  const Case cases[] = {
      {"  \"a\\x41b\" rest", 0, "aAb", 10},
      {"abc}", 0, "abc}", 4},
      {"alpha beta", 0, "alpha", 5},
      {"alpha beta", 5, "beta", 10},
      {"a\"b\tc", 0, "a\"b", 3},
      {"\"abc", 0, "abc", 4},
      {"\"\"", 0, "", 2},
      {"\"two words\"x", 0, "two words", 11},
      {"\"line\nbreak\"", 0, "line\nbreak", 12},
      {"\"\\n\\r\\t\\v\\b\\f\\a\"", 0, "\n\r\t\v\b\f\a", 16},
      {"\"\\\\\\\"\"", 0, "\\\"", 6},
      {"\"a\\0b\"", 0, "a\0b"s, 6},
      {"\"\\q\\{\"", 0, "q{", 6},
      {"\"\\xff\\xZ1\"", 0, "\xff\x01", 10},
      {"\"a\\\nb\"", 0, "ab", 6},
      {"\"a\\\rb\"", 0, "ab", 6},
      {"\"a\\\r\nb\"", 0, "ab", 7},
      {"\"ab\\", 0, "ab", 4},
      {"\"\\x4", 0, "\x40", 4},
      {"\"\\x", 0, "\0"s, 3},
      {"\"\\x4\"", 0, "\x40", 5},
      {"   ", 0, "", 3},
      {"", 0, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    xstd::lang_pactx context(c.text, c.start);
    std::string out = "stale";
    xstd::lang_pop(context, out);
    EXPECT_EQ(out, c.expected);
    EXPECT_EQ(context.pos, c.end);
  }
}

TEST(LangPop, ReadsAnOptionList) {
  const std::string text = "{ alpha \"beta gamma\"\t\"\\x7d\" }";
  xstd::lang_pactx context(text);
  std::vector<std::string> tokens;
  for (;;) {
    context.skip_ws();
    if (context.pos >= text.size()) break;
    std::string token;
    xstd::lang_pop(context, token);
    tokens.push_back(token);
  }
  EXPECT_EQ(tokens, (std::vector<std::string>{"{", "alpha", "beta gamma", "}", "}"}));
}

TEST(ObscureBuf, XorsWithARunningSeed) {
  struct Case {
    std::string data;
    unsigned char seed;
    std::string expected;
  };
  const Case cases[] = {
      {"abc", 0, "\x61\x63\x61"},
      {"abc", 0xFF, "\x9e\x62\x62"},
      {"\0\0\0\0"s, 0xFE, "\xfe\xff\x00\x01"s},
      {"", 7, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.seed));
    const std::string scrambled = xstd::obscure_buf(c.data, c.seed);
    EXPECT_EQ(scrambled, c.expected);
    EXPECT_EQ(xstd::obscure_buf(reinterpret_cast<const unsigned char*>(c.data.data()), static_cast<int>(c.data.size()),
                                c.seed),
              c.expected);
    EXPECT_EQ(xstd::obscure_buf(scrambled, c.seed), c.data);
  }
}

TEST(ObscureBuf, LongDataWrapsTheSeedAndComesBack) {
  std::string data(600, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  const std::string scrambled = xstd::obscure_buf(data, 0x35);
  ASSERT_EQ(scrambled.size(), data.size());
  for (size_t i : {size_t{0}, size_t{255}, size_t{256}, size_t{599}}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(static_cast<unsigned char>(scrambled[i]),
              static_cast<unsigned char>(static_cast<unsigned char>(data[i]) ^ ((0x35 + i) % 256)));
  }
  EXPECT_EQ(xstd::obscure_buf(scrambled, 0x35), data);
}

TEST(ObscureBuf, NoLengthGivesNoBytes) {
  const unsigned char data[] = {1, 2, 3};
  EXPECT_EQ(xstd::obscure_buf(data, 0, 9), "");
  EXPECT_EQ(xstd::obscure_buf(data, -3, 9), "");
}

TEST(Init, CreatesTheCompanionLockOnce) {
  // The test main has started the companion already, as a program does.
  vexa::rec_mutex* mutex = xstd::util_mutex();
  ASSERT_NE(mutex, nullptr);
  xstd::init again;
  xstd::util_init();
  EXPECT_EQ(xstd::util_mutex(), mutex);
  vexa::rec_lock outer(mutex);
  vexa::rec_lock inner(mutex);
}

}  // namespace
