#include "base/text/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <random>

#include "base/core/exception.h"
#include "testing/support.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using strings = std::vector<std::string>;
using string_map = std::map<std::string, std::string>;
using vexa_testing::thrown_text;

// The description of the exception that the library's function name throws.
std::string failure_of(const char* name) { return std::string(":Error in '") + name + "'"; }

TEST(StringRef, EqualWhenSameBytesAndCount) {
  const char bytes[] = {'a', 'b', '\0', 'c'};
  EXPECT_TRUE(vexa::string_ref(bytes, 4) == vexa::string_ref(std::string(bytes, 4)));
  EXPECT_FALSE(vexa::string_ref(bytes, 4) == vexa::string_ref(bytes, 3));
  EXPECT_FALSE(vexa::string_ref("ab") == vexa::string_ref("ac"));
  EXPECT_TRUE(vexa::string_ref() == vexa::string_ref(""));
  EXPECT_TRUE(vexa::cstring_ref("xy") == vexa::cstring_ref(std::string("xy")));
}

TEST(Strtok, TakesTokensUntilOnlyDelimitersRemain) {
  std::string text = "  a b";
  EXPECT_EQ(vexa::strtok(&text, " "), "a");
  EXPECT_EQ(text, "b");
  EXPECT_EQ(vexa::strtok(&text, " "), "b");
  EXPECT_EQ(text, "");
  EXPECT_EQ(thrown_text([&] { vexa::strtok(&text, " "); }), failure_of("strtok"));
}

TEST(Strtok, MultiByteDelimiter) {
  struct Case {
    std::string text, delimiter, token, rest;
  };
  const Case cases[] = {
      {"a--b", "--", "a", "b"},
      {"----a--b--c", "--", "a", "b--c"},
      {"a-b", "--", "a-b", ""},
      {"ab---c", "--", "ab", "-c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    EXPECT_EQ(vexa::strtok(&text, c.delimiter), c.token);
    EXPECT_EQ(text, c.rest);
  }
  std::string only_delimiters = "----";
  EXPECT_EQ(thrown_text([&] { vexa::strtok(&only_delimiters, "--"); }), failure_of("strtok"));
  EXPECT_EQ(only_delimiters, "");
}

TEST(Strtok, EmptyDelimiterTakesTheWholeText) {
  std::string text = "a b";
  EXPECT_EQ(vexa::strtok(&text, ""), "a b");
  EXPECT_EQ(text, "");
  EXPECT_EQ(thrown_text([&] { vexa::strtok(&text, ""); }), failure_of("strtok"));
}

TEST(ParseCmdline, Arguments) {
  struct Case {
    std::string line;
    bool first_is_program;
    strings args;
  };
  const Case cases[] = {
      {R"(prog "a \"b\" c" d  "")", true, {"prog", R"(a "b" c)", "d", ""}},
      {R"("C:\my prog" -x)", true, {R"(C:\my prog)", "-x"}},
      {"prog", true, {"prog"}},
      {"", true, {""}},
      {" a", true, {"", "a"}},
      {"\"\"", true, {""}},
      {"", false, {}},
      {" \t\n\v\f\r ", false, {}},
      {"a\tb\nc\vd\fe\rf", false, {"a", "b", "c", "d", "e", "f"}},
      {R"("a"b)", false, {"a", "b"}},
      {R"(x"y"z)", false, {R"(x"y"z)"}},
      {R"("a\b" "c\\")", false, {R"(a\b)", R"(c\")"}},
      {R"("unclosed \" arg)", false, {R"(unclosed " arg)"}},
      {R"(a "")", false, {"a", ""}},
      // Only the first argument is read without escape rules.
      {R"(p\"q "x\"y")", true, {R"(p\"q)", R"(x"y)"}},
      {R"(p\"q "x\"y")", false, {R"(p\"q)", R"(x"y)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> args;
    EXPECT_EQ(vexa::parse_cmdline(c.line, args, c.first_is_program), static_cast<int>(c.args.size()));
    EXPECT_EQ(args, c.args);
  }
}

TEST(ParseCmdline, AppendsAndCountsAll) {
  std::vector<std::string> args = {"old"};
  EXPECT_EQ(vexa::parse_cmdline("a b", args, false), 3);
  EXPECT_THAT(args, ElementsAre("old", "a", "b"));
}

TEST(ParseCmdline, UnclosedQuoteAroundProgramAppendsNothing) {
  std::vector<std::string> args = {"old"};
  EXPECT_EQ(vexa::parse_cmdline("\"prog", args, true), 0);
  EXPECT_THAT(args, ElementsAre("old"));
  EXPECT_EQ(vexa::parse_cmdline("\"prog a b", args, true), 0);
  EXPECT_THAT(args, ElementsAre("old"));
}

TEST(MatchWildcard, Patterns) {
  struct Case {
    std::string text, pattern;
    bool match;
  };
  const Case cases[] = {
      {"a.desktop.x", "*.desktop*", true},
      {"abc", "a?c", true},
      {"abc", "A*", false},
      {"", "", true},
      {"", "*", true},
      {"", "?", false},
      {"a", "", false},
      {"abc", "abc", true},
      {"abc", "ab", false},
      {"ab", "abc", false},
      {"abc", "***", true},
      {"abc", "a**c", true},
      {"abc", "*c", true},
      {"abc", "*b", false},
      {"abcbd", "a*b?", true},
      {"abcbd", "a*bd", true},
      {"abcbe", "a*bd", false},
      {"mississippi", "m*iss*ppi", true},
      {"mississippi", "m*iss*ppix", false},
      {"a*b", "a\\*b", false},
      {"x", "??", false},
      {"\xC3\xA9t\xC3\xA9", "?t*", false},
      {"\xC3\xA9t\xC3\xA9", "??t*", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " ~ " + c.pattern);
    EXPECT_EQ(vexa::match_wildcard(c.text, c.pattern, 100000), c.match);
    EXPECT_EQ(vexa::match_wildcard(c.text.data(), c.text.data() + c.text.size(), c.pattern.data(),
                                   c.pattern.data() + c.pattern.size(), 100000),
              c.match);
  }
}

TEST(MatchWildcard, ByteRangesNeedNoTerminator) {
  const std::string text = "abcXYZ";
  const std::string pattern = "a*c*";
  EXPECT_TRUE(vexa::match_wildcard(text.data(), text.data() + 3, pattern.data(), pattern.data() + 3, 100));
  EXPECT_FALSE(vexa::match_wildcard(text.data(), text.data() + 4, pattern.data(), pattern.data() + 3, 100));
}

TEST(MatchWildcard, BudgetIsSpentOnStarAttempts) {
  EXPECT_EQ(thrown_text([] { vexa::match_wildcard("anything", "*", 0); }), failure_of("match_wildcard"));
  EXPECT_EQ(thrown_text([] { vexa::match_wildcard("", "*", 0); }), failure_of("match_wildcard"));
  // Without a star no budget is needed.
  EXPECT_TRUE(vexa::match_wildcard("abc", "a?c", 0));
  // "*" then "b" on "aab": the star takes nothing, one byte, then two.
  EXPECT_TRUE(vexa::match_wildcard("aab", "*b", 3));
  EXPECT_EQ(thrown_text([] { vexa::match_wildcard("aab", "*b", 2); }), failure_of("match_wildcard"));
}

TEST(MatchWildcard, ManyStarsRunOutOfBudgetInsteadOfRunningLong) {
  const std::string text(200, 'a');
  const std::string pattern = "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*ab";
  EXPECT_EQ(thrown_text([&] { vexa::match_wildcard(text, pattern, 100000); }), failure_of("match_wildcard"));
}

TEST(MatchWildcard, DeepStacksOfAttemptsWork) {
  // More than the attempts kept on the stack: forty stars each taking one
  // byte.
  std::string text;
  std::string pattern;
  for (int i = 0; i < 40; ++i) {
    text += "xa";
    pattern += "*a";
  }
  EXPECT_TRUE(vexa::match_wildcard(text, pattern, 100000));
  // The last star has to move on over several bytes at the deepest level.
  EXPECT_TRUE(vexa::match_wildcard(text + "xyzb", pattern + "*b", 100000));
}

TEST(ReplaceAll, SingleSearch) {
  struct Case {
    std::string text, from, to, result;
    bool replaced;
  };
  const Case cases[] = {
      {"aaa", "aa", "b", "ba", true},
      {"abcabc", "b", "XX", "aXXcaXXc", true},
      {"abc", "x", "y", "abc", false},
      {"abab", "ab", "ab", "abab", true},
      {"aaa", "a", "aa", "aaaaaa", true},
      {"ab", "abc", "", "ab", false},
      {"abc", "abc", "", "", true},
      {"", "a", "b", "", false},
      {"abc", "", "x", "abc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " " + c.from + "->" + c.to);
    std::string text = c.text;
    EXPECT_EQ(vexa::replace_all(text, c.from, c.to), c.replaced);
    EXPECT_EQ(text, c.result);
  }
}

TEST(ReplaceAll, PassesOverPairs) {
  using pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string text;
    pairs replacements;
    int max_passes;
    std::string result;
  };
  const Case cases[] = {
      {"a////b", {{"//", "/"}}, 10, "a/b"},
      {"a////b", {{"//", "/"}}, 1, "a//b"},
      {"a////b", {{"//", "/"}}, 0, "a////b"},
      {"a////b", {{"//", "/"}}, -1, "a////b"},
      {"abc", {{"a", "b"}, {"b", "c"}}, 1, "ccc"},
      {"abc", {{"b", "a"}, {"a", "b"}}, 1, "bbc"},
      // a -> b -> a ... never settles; the pass limit ends it.
      {"a", {{"a", "b"}, {"b", "a"}}, 3, "a"},
      {"xyz", {{"q", "r"}}, 5, "xyz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " passes " + std::to_string(c.max_passes));
    std::string text = c.text;
    vexa::replace_all(text, c.replacements, c.max_passes);
    EXPECT_EQ(text, c.result);
  }
}

TEST(SplitString, AtFirstSeparator) {
  struct Case {
    std::string text, separator;
    strings parts;
  };
  const Case cases[] = {
      {"k=v=w", "=", {"k", "v=w"}},
      {"kv", "=", {"kv"}},
      {"=v", "=", {"", "v"}},
      {"k=", "=", {"k", ""}},
      {"a::b::c", "::", {"a", "b::c"}},
      {"a", "abc", {"a"}},
      {"", "=", {""}},
      {"text", "", {"", "text"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " at " + c.separator);
    EXPECT_EQ(vexa::split_string(c.text, c.separator), c.parts);
  }
}

TEST(Tokenizers, Table) {
  struct Case {
    std::string text, separators;
    strings tokenize, get_tokens;
  };
  const Case cases[] = {
      {"a,,b,", ",", {"a", "", "b", ""}, {"a", "b"}},
      {"", ",", {""}, {}},
      {",", ",", {"", ""}, {}},
      {"abc", ",", {"abc"}, {"abc"}},
      {" a , b ", ",", {" a ", " b "}, {" a ", " b "}},
      {"a,b;c;;d", ",;", {"a", "b", "c", "", "d"}, {"a", "b", "c", "d"}},
      {"a,b", "", {"a,b"}, {"a,b"}},
      {"", "", {""}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.text + "] at [" + c.separators + "]");
    strings set_tokens = {"kept"};
    vexa::tokenize(&set_tokens, c.text, c.separators);
    strings expected_set = {"kept"};
    expected_set.insert(expected_set.end(), c.tokenize.begin(), c.tokenize.end());
    EXPECT_EQ(set_tokens, expected_set);

    strings set_dropped;
    vexa::get_tokens(&set_dropped, c.text, c.separators);
    EXPECT_EQ(set_dropped, c.get_tokens);

    if (c.separators.size() == 1) {
      strings byte_tokens;
      vexa::tokenize(&byte_tokens, c.text, c.separators[0]);
      EXPECT_EQ(byte_tokens, c.tokenize);
      strings byte_dropped;
      vexa::get_tokens(&byte_dropped, c.text, c.separators[0]);
      EXPECT_EQ(byte_dropped, c.get_tokens);
    }
  }
}

TEST(JoinTokens, Ranges) {
  const strings tokens = {"a", "b", "c", "d"};
  struct Case {
    size_t first, count;
    std::string joined;
  };
  const Case cases[] = {
      {0, std::string::npos, "a, b, c, d"},
      {1, 2, "b, c"},
      {2, 10, "c, d"},
      {3, 1, "d"},
      {1, 0, ""},
      {4, 1, ""},
      {9, std::string::npos, ""},
      {1, std::string::npos - 1, "b, c, d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + "+" + std::to_string(c.count));
    EXPECT_EQ(vexa::join_ntokens(", ", tokens, c.first, c.count), c.joined);
  }
  EXPECT_EQ(vexa::join_tokens("&", tokens), "a&b&c&d");
  EXPECT_EQ(vexa::join_tokens("&", {}), "");
  EXPECT_EQ(vexa::join_tokens("&", {"", ""}), "&");
}

TEST(Lines, ChompRemovesOneBreak) {
  struct Case {
    std::string text, result;
  };
  const Case cases[] = {
      {"x\n\r", "x\n"}, {"x\r\n", "x"},   {"x\n\n", "x\n"}, {"x\r", "x"},
      {"x\n", "x"},     {"x", "x"},       {"", ""},         {"\r\n", ""},
      {"x\r\r", "x\r"}, {"x\n\r\n", "x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    std::string text = c.text;
    vexa::chomp(&text);
    EXPECT_EQ(text, c.result);
  }
}

TEST(Lines, TrimBothForms) {
  struct Case {
    std::string text, result;
  };
  const Case cases[] = {
      {" \t\r\na b\n\r\t ", "a b"}, {"ab", "ab"}, {"", ""}, {" \t ", ""}, {"\va\v", "\va\v"}, {" x", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    std::string text = c.text;
    vexa::trim(&text);
    EXPECT_EQ(text, c.result);

    vexa::string_ref view(c.text);
    vexa::trim(&view);
    EXPECT_EQ(view.str(), c.result);
    if (!c.result.empty()) {
      EXPECT_EQ(view.data(), c.text.data() + c.text.find(c.result));
    }
  }
}

TEST(Lines, FindEolTakesCrLfAsOneBreak) {
  const std::string text = "ab\r\ncd\n\ref";
  auto pos = text.begin();
  auto eol = vexa::find_eol(&pos, text.end());
  EXPECT_EQ(std::string(text.begin(), eol), "ab");
  EXPECT_EQ(pos - text.begin(), 4);
  auto start = pos;
  eol = vexa::find_eol(&pos, text.end());
  EXPECT_EQ(std::string(start, eol), "cd");
  EXPECT_EQ(pos - text.begin(), 7);
  start = pos;
  eol = vexa::find_eol(&pos, text.end());
  EXPECT_EQ(std::string(start, eol), "");
  EXPECT_EQ(pos - text.begin(), 8);
  start = pos;
  eol = vexa::find_eol(&pos, text.end());
  EXPECT_EQ(std::string(start, eol), "ef");
  EXPECT_TRUE(eol == text.end());
  EXPECT_TRUE(pos == text.end());
}

TEST(Lines, GetLines) {
  struct Case {
    std::string text;
    strings lines;
  };
  const Case cases[] = {
      {"\xEF\xBB\xBF" "a\r\n\rb\n", {"a", "", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\n", {"a"}},
      {"a\n\n", {"a", ""}},
      {"\n", {""}},
      {"", {}},
      {"\xEF\xBB\xBF", {}},
      {"\xEF\xBB" "a", {"\xEF\xBB" "a"}},
      {"a\xEF\xBB\xBF", {"a\xEF\xBB\xBF"}},
      {"x\r\r\ny", {"x", "", "y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    strings lines = {"before"};
    vexa::get_lines(c.text, lines);
    strings expected = {"before"};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(lines, expected);
  }
}

TEST(PrefixSuffix, Table) {
  struct Case {
    std::string text, part;
    bool starts, ends, starts_ignoring_case;
  };
  const Case cases[] = {
      {"Hello", "He", true, false, true},
      {"Hello", "he", false, false, true},
      {"Hello", "LLO", false, false, false},
      {"Hello", "llo", false, true, false},
      {"Hello", "", true, true, true},
      {"", "", true, true, true},
      {"He", "Hello", false, false, false},
      {"Hello", "Hello", true, true, true},
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.part);
    EXPECT_EQ(vexa::starts_with(c.text, c.part), c.starts);
    EXPECT_EQ(vexa::ends_with(c.text, c.part), c.ends);
    EXPECT_EQ(vexa::starts_with_ignores_case(c.text, c.part), c.starts_ignoring_case);
  }
}

TEST(ParseMap, Lines) {
  struct Case {
    std::string text;
    string_map result;
  };
  const Case cases[] = {
      {" k = v \n\nk2=", {{"k", "v"}, {"k2", ""}}},
      {"a=1\r\nb=2\rc=3\n", {{"a", "1"}, {"b", "2"}, {"c", "3"}}},
      {"a=1=2", {{"a", "1=2"}}},
      {"a=1\na=2", {{"a", "2"}}},
      {std::string("a=1\nb=2\0no equals sign", 22), {{"a", "1"}, {"b", "2"}}},
      {"", {}},
      {"\n\r\n", {}},
      {"\t key with space \t= value with space ", {{"key with space", "value with space"}}},
      {"#comment=not special", {{"#comment", "not special"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    string_map map = {{"other", "stays"}};
    vexa::parse_map(map, c.text);
    string_map expected = c.result;
    expected.emplace("other", "stays");
    EXPECT_EQ(map, expected);
  }
}

TEST(ParseMap, BadLinesThrowAndKeepEarlierEntries) {
  struct Case {
    std::string text;
    string_map kept;
  };
  const Case cases[] = {
      {"novalue", {}},
      {"a=1\nnovalue\nb=2", {{"a", "1"}}},
      {"a=1\n \nb=2", {{"a", "1"}}},
      {"=v", {}},
      {"a=1\r\n \t=v", {{"a", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    string_map map;
    EXPECT_EQ(thrown_text([&] { vexa::parse_map(map, c.text); }), failure_of("parse_map_line"));
    EXPECT_EQ(map, c.kept);
  }
}

TEST(ParseMap, LineAtGivenPosition) {
  string_map map;
  vexa::parse_map_line(map, "a:b=c", 1);
  EXPECT_EQ(map, (string_map{{"a", "b=c"}}));
  vexa::parse_map_line(map, "");
  EXPECT_EQ(map.size(), 1u);
  vexa::parse_map_line(map, " x = ");
  EXPECT_EQ(map["x"], "");
  EXPECT_EQ(thrown_text([&] { vexa::parse_map_line(map, "abc"); }), failure_of("parse_map_line"));
  EXPECT_EQ(thrown_text([&] { vexa::parse_map_line(map, " =c", 1); }), failure_of("parse_map_line"));
  EXPECT_EQ(thrown_text([&] { vexa::parse_map_line(map, "ab", 7); }), failure_of("parse_map_line"));
}

TEST(ParseSections, GroupsLinesUnderHeaders) {
  std::map<std::string, strings> sections = {{"old", {"kept"}}};
  vexa::parse_sections(sections, {"top", "", " \t[one] trailing", "a", "[two]", "[one]", "b", "[", "x[y]", "[]", "e"});
  std::map<std::string, strings> expected = {
      {"old", {"kept"}}, {"", {"top", "", "e"}}, {"one", {"a", "b", "[", "x[y]"}}};
  EXPECT_EQ(sections, expected);
}

TEST(ParseMap2, SectionedKeyValues) {
  std::map<std::string, string_map> sections;
  EXPECT_TRUE(vexa::parse_map_2(sections, {"x=1", "[s]", "y = 2", "junk"}));
  std::map<std::string, string_map> expected = {{"", {{"x", "1"}}}, {"s", {{"y", "2"}}}};
  EXPECT_EQ(sections, expected);

  std::map<std::string, string_map> only_junk;
  EXPECT_TRUE(vexa::parse_map_2(only_junk, {"[a]", "junk", "", "[b]", "k=v"}));
  EXPECT_EQ(only_junk, (std::map<std::string, string_map>{{"b", {{"k", "v"}}}}));
}

TEST(ParseMap2, EmptyKeyThrows) {
  std::map<std::string, string_map> sections;
  EXPECT_EQ(thrown_text([&] { vexa::parse_map_2(sections, {"[a]", "k=1", "[b]", " = 2"}); }),
            failure_of("parse_map_line"));
  EXPECT_EQ(sections["a"], (string_map{{"k", "1"}}));
}

TEST(JoinMap, KeyOrderNothingEscaped) {
  EXPECT_EQ(vexa::join_map({{"b", " 2 "}, {"a", "1"}, {"c", "x=y"}}), "a=1\nb= 2 \nc=x=y\n");
  EXPECT_EQ(vexa::join_map({}), "");
  const string_map map = {{"k", "v"}, {"other", "with space"}};
  string_map back;
  vexa::parse_map(back, vexa::join_map(map));
  EXPECT_EQ(back, map);
}

TEST(Numbers, ReadLikeAStream) {
  struct Case {
    std::string text;
    int value;
    uint32_t unsigned_value;
  };
  const Case cases[] = {
      {"42", 42, 42},
      {"  \t\n17x", 17, 17},
      {"+5", 5, 5},
      {"-5", -5, 4294967291u},
      {"", 0, 0},
      {"x1", 0, 0},
      {"- 1", 0, 0},
      {"2147483647", INT_MAX, 2147483647u},
      {"2147483648", INT_MAX, 2147483648u},
      {"-2147483648", INT_MIN, 2147483648u},
      {"-2147483649", INT_MIN, 2147483647u},
      {"4294967295", INT_MAX, 4294967295u},
      {"4294967296", INT_MAX, 4294967295u},
      {"99999999999999999999", INT_MAX, 4294967295u},
      {"0x10", 0, 0},
      {"010", 10, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vexa::atoi(c.text), c.value);
    EXPECT_EQ(vexa::stream_to_int(c.text), c.unsigned_value);
  }
}

TEST(Numbers, Itoa) {
  struct Case {
    int value, base;
    std::string text;
  };
  const Case cases[] = {
      {-1, 16, "ffffffff"}, {255, 8, "377"}, {255, 16, "ff"}, {0, 16, "0"},       {-1, 8, "37777777777"},
      {-42, 10, "-42"},     {42, 2, "42"},   {42, 0, "42"},   {-7, 36, "-7"},     {INT_MIN, 10, "-2147483648"},
      {INT_MIN, 16, "80000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " base " + std::to_string(c.base));
    EXPECT_EQ(vexa::itoa(c.value, c.base), c.text);
  }
}

TEST(Numbers, AddrAsString) {
  EXPECT_EQ(vexa::addr_as_string(0x7f000001u), "127.0.0.1");
  EXPECT_EQ(vexa::addr_as_string(0), "0.0.0.0");
  EXPECT_EQ(vexa::addr_as_string(0xffffffffu), "255.255.255.255");
  EXPECT_EQ(vexa::addr_as_string(0xc0a80102u), "192.168.1.2");
}

// Outside text must never crash the parsers, whatever the bytes.
TEST(Robustness, GarbageInput) {
  std::mt19937 random(20240611);
  const char bytes[] = "=\r\n \t[]\"\\*?a-b\0\xEF\xBB\xBF";
  const std::string alphabet(bytes, sizeof bytes - 1);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int length = static_cast<int>(random() % 40);
    for (int i = 0; i < length; ++i) {
      text += (random() % 4 == 0) ? static_cast<char>(random() % 256) : alphabet[random() % alphabet.size()];
    }
    SCOPED_TRACE(::testing::PrintToString(text));
    std::vector<std::string> args;
    const int count = vexa::parse_cmdline(text, args, round % 2 == 0);
    EXPECT_EQ(count, static_cast<int>(args.size()));
    strings lines;
    vexa::get_lines(text, lines);
    string_map map;
    try {
      vexa::parse_map(map, text);
    } catch (const vexa::exception&) {
    }
    std::map<std::string, string_map> sections;
    try {
      vexa::parse_map_2(sections, lines);
    } catch (const vexa::exception&) {
    }
    const std::string pattern = text.substr(0, text.size() / 3);
    try {
      vexa::match_wildcard(text, pattern, 1000);
    } catch (const vexa::exception&) {
    }
    std::string rest = text;
    try {
      while (true) vexa::strtok(&rest, " ");
    } catch (const vexa::exception&) {
    }
    EXPECT_TRUE(rest.empty());
  }
}

}  // namespace
