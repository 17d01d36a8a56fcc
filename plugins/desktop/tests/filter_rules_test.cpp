#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/filter_rules.h"
#include "testing/log_catcher.h"

namespace {

using rule = vskr::app_filter_rule;

rule node(uint32_t kind, std::vector<rule> children = {}) {
  rule r;
  r.kind = kind;
  r.children = std::move(children);
  return r;
}

rule check(uint32_t field, std::string value) {
  rule r;
  r.kind = rule::check;
  r.field = field;
  r.value = std::move(value);
  return r;
}

quorjson::element json(const std::string& text) {
  quorjson::element e;
  quorjson::element::parse_json(e, text.data(), static_cast<int32_t>(text.size()));
  return e;
}

std::vector<std::string> runner_lines(const vexa_testing::log_catcher& log) {
  std::vector<std::string> out;
  for (const std::string& line : log.lines) {
    const size_t at = line.find("stream_runner: ");
    if (at != std::string::npos) out.push_back(line.substr(at + 15));
  }
  return out;
}

TEST(filter_rules, compile_table) {
  struct Case {
    const char* name;
    const char* text;
    bool compiled;
    rule tree;
    std::vector<std::string> log;
  };
  const rule allow = node(rule::allow);
  const rule deny = node(rule::deny);
  const Case cases[] = {
      {"empty array", "[]", true, node(rule::and_), {}},
      {"array form", R"([{"return":"allow"},{"return":"deny"}])", true, node(rule::and_, {allow, deny}), {}},
      {"and form gives the same tree", R"({"and":[{"return":"allow"},{"return":"deny"}]})", true,
       node(rule::and_, {allow, deny}), {}},
      {"or form", R"({"or":[{"return":"deny"}]})", true, node(rule::or_, {deny}), {}},
      {"and wins over return", R"({"return":"deny","and":[{"return":"allow"}]})", true,
       node(rule::and_, {allow}), {}},
      {"and wins over or", R"({"or":[],"and":[{"return":"deny"}]})", true, node(rule::and_, {deny}), {}},
      {"check title", R"({"check":"title","value":"x"})", true, check(4, "x"), {}},
      {"check unknown attribute", R"({"check":"colour","value":"x"})", true, check(0, "x"), {}},
      {"check without value", R"({"check":"path"})", true, check(2, ""), {}},
      {"check with a value that is no text", R"({"check":"class","value":3})", true, check(3, ""), {}},
      {"each attribute name", R"([{"check":"desktop"},{"check":"style"},{"check":"ex_style"}])", true,
       node(rule::and_, {check(1, ""), check(5, ""), check(6, "")}), {}},
      {"and over an object fails", R"({"and":{"return":"allow"}})", false, allow, {"not array on and"}},
      {"or over a text fails", R"({"or":"x"})", false, allow, {"not array on or"}},
      {"unknown return", R"({"return":"maybe"})", false, allow, {"invalid return: maybe"}},
      {"a non-text return counts as absent", R"({"return":1,"check":"title","value":"t"})", true, check(4, "t"),
       {}},
      {"a non-text check counts as absent", R"({"check":[]})", false, allow, {"invalid object"}},
      {"empty object", "{}", false, allow, {"invalid object"}},
      {"number", "5", false, allow, {}},
      {"text", R"("allow")", false, allow, {}},
      {"failing children are dropped",
       R"([{"return":"allow"},{"and":{}},7,{"x":1},[{"return":"deny"}]])", true,
       node(rule::and_, {allow, node(rule::and_, {deny})}), {"not array on and", "invalid object"}},
      {"nested groups", R"({"or":[{"and":[{"check":"title","value":"a"},{"return":"deny"}]},{"return":"allow"}]})",
       true, node(rule::or_, {node(rule::and_, {check(4, "a"), deny}), allow}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::log_catcher log({"stream_runner: "});
    rule tree;
    EXPECT_EQ(desktop::parse_filter_rule(json(c.text), tree, 0), c.compiled);
    if (c.compiled) {
      EXPECT_EQ(tree, c.tree);
    }
    EXPECT_EQ(runner_lines(log), c.log);
  }
}

TEST(filter_rules, compiling_appends_to_the_target_in_place) {
  rule tree = node(rule::allow, {node(rule::deny)});
  ASSERT_TRUE(desktop::parse_filter_rule(json(R"({"or":[{"return":"allow"}]})"), tree, 0));
  EXPECT_EQ(tree, node(rule::or_, {node(rule::deny), node(rule::allow)}));
}

TEST(filter_rules, key_filter_table) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<vskr::key_filter> filters;
  };
  const Case cases[] = {
      {"key 0 is dropped", R"([{"key":0,"down":[17]}])", {}},
      {"missing key is dropped", R"([{"down":[17]},{"key":"65"}])", {}},
      {"zero in down is left out", R"([{"key":65,"down":[0,17]}])", {{65, {17}, false}}},
      {"down ignores what is no number", R"([{"key":65,"down":[18,"x",16,18]}])", {{65, {16, 18}, false}}},
      {"down that is no array counts as empty", R"([{"key":9,"down":17}])", {{9, {}, false}}},
      {"switch by number", R"([{"key":1,"switch":2},{"key":2,"switch":0},{"key":3,"switch":"1"}])",
       {{1, {}, true}, {2, {}, false}, {3, {}, false}}},
      {"elements that are no objects are dropped", R"([5,"x",[],{"key":7}])", {{7, {}, false}}},
      {"no array gives nothing", R"({"key":7})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<vskr::key_filter> filters;
    desktop::parse_key_filters(json(c.text), filters);
    EXPECT_EQ(filters, c.filters);
  }
}

TEST(filter_rules, reading_rule_texts) {
  struct Case {
    const char* name;
    std::string text;
    bool array;
    std::string read;
  };
  const Case cases[] = {
      {"empty text reads as null", "", false, "null"},
      {"an array", R"([{"return":"deny"}])", true, R"([{"return":"deny"}])"},
      {"an object is no array", R"({"and":[]})", false, R"({"and":[]})"},
      {"doubled backslashes survive as one", R"([{"check":"path","value":"C:\\Tools\\x.exe"}])", true,
       R"([{"check":"path","value":"C:\u005cTools\u005cx.exe"}])"},
      {"broken text counts as missing", "[{\"return\":", false, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::log_catcher log({"stream_runner: "});
    quorjson::element out = json("7");
    EXPECT_EQ(desktop::read_filter_text("filter_apps", c.text, out), c.array);
    EXPECT_EQ(out.to_javascript(), c.read);
    EXPECT_EQ(runner_lines(log), std::vector<std::string>{"filter_apps: " + c.read});
  }
}

TEST(filter_rules, a_doubled_backslash_reads_as_one_character) {
  quorjson::element out;
  ASSERT_TRUE(desktop::read_filter_text("filter_apps", R"([{"check":"path","value":"a\\b"}])", out));
  EXPECT_EQ(out.c_get("[0].value")->to_stdstring(), "a\\b");
}

// There is no settings source on this platform: both settings read as
// missing and the record keeps its empty tree and key list.
TEST(filter_rules, this_platform_has_no_rules) {
  vexa_testing::log_catcher log({"stream_runner: "});
  vskr::encoder_settings settings;
  desktop::load_filter_settings(settings);
  EXPECT_EQ(settings, vskr::encoder_settings{});
  EXPECT_EQ(runner_lines(log), (std::vector<std::string>{"filters: filter_apps not supported", "filter_apps: null",
                                                          "using filters: 0", "filters: filter_keys not supported",
                                                          "filter_keys: null"}));
}

}  // namespace
