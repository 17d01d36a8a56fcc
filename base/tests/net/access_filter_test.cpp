#include "base/net/access_filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/core/xstd.h"
#include "base/net/address_match.h"
#include "testing/log_catcher.h"

namespace {

using attributes = std::map<std::string, std::string>;
using rule = vexa::custom_filter_rule;
using testing::ElementsAre;
using testing::IsEmpty;

struct Case {
  std::string filter;
  attributes connection;
  bool expected;
};

void expect_decisions(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& [name, value] : c.connection) shown += " " + name + "='" + value + "'";
    SCOPED_TRACE("filter '" + c.filter + "' for" + shown);
    EXPECT_EQ(vexa::check_custom_filter(c.connection, c.filter, false), c.expected);
  }
}

TEST(CheckCustomFilter, FirstMatchingRuleDecidesAndNoMatchDenies) {
  expect_decisions({
      {"grant_ip=10.0.0.0/8; deny_all", {{"IP", "10.5.5.5"}}, true},
      {"grant_ip=10.0.0.0/8; deny_all", {{"IP", "11.0.0.1"}}, false},
      {"deny_ip=10.0.0.0/8; grant_all", {{"IP", "10.5.5.5"}}, false},
      {"deny_ip=10.0.0.0/8; grant_all", {{"IP", "11.0.0.1"}}, true},
      {"grant_ip=10.0.0.0/8", {{"IP", "11.0.0.1"}}, false},
      {"grant_ip=10.0.0.0/8", {}, false},
      {"", {{"IP", "10.5.5.5"}}, false},
      {" ;;\n\r\n ; ", {}, false},
      {"# a comment only", {}, false},
      {"grant_all", {}, true},
      {"deny_all", {}, false},
      {"grant_all; deny_all", {}, true},
      // The rest of the line after "_all" is ignored, the next line is not.
      {"grant_all deny_ip=1.2.3.4", {{"IP", "1.2.3.4"}}, true},
      {"deny_all grant_all", {}, false},
      {"grant_allx", {}, true},
      {"grant_all=5", {}, true},
      {"allow_any", {}, true},
      // The whole text is lower-cased first, the attributes are not.
      {"GRANT_IP=10.0.0.1", {{"IP", "10.0.0.1"}}, true},
      {"Grant_User=BOB", {{"user", "bob"}}, true},
      {"allow_user=Bob", {{"user", "Bob"}}, false},
      // Attribute names are exact.
      {"grant_ip=10.0.0.1", {{"ip", "10.0.0.1"}}, false},
  });
}

TEST(CheckCustomFilter, VerbsSayAllowOrDeny) {
  const std::vector<std::string> allow = {"allow", "grant", "approve", "authorize", "consent",
                                          "let",   "okay",  "pass",    "ok"};
  const std::vector<std::string> deny = {"deny",   "ban",    "disallow", "discard", "forbid",
                                         "negate", "refuse", "reject",   "revoke",  "veto"};
  for (const std::string& verb : allow) {
    SCOPED_TRACE(verb);
    EXPECT_TRUE(vexa::check_custom_filter({}, verb + "_all", false));
    EXPECT_EQ(vexa::parse_custom_filter(verb + "_all", false).rules.size(), 1u);
  }
  for (const std::string& verb : deny) {
    SCOPED_TRACE(verb);
    EXPECT_FALSE(vexa::check_custom_filter({}, verb + "_all; grant_all", false));
    const vexa::custom_filter parsed = vexa::parse_custom_filter(verb + "_all", false);
    ASSERT_EQ(parsed.rules.size(), 1u);
    EXPECT_FALSE(parsed.rules[0].allow);
    EXPECT_TRUE(parsed.valid);
  }
}

TEST(CheckCustomFilter, ValuesFollowTheKeywordOrComeAsTheNextWord) {
  expect_decisions({
      {"allow_user bob", {{"user", "bob"}}, true},
      {"allow_user=bob", {{"user", "bob"}}, true},
      {"allow_user:bob", {{"user", "bob"}}, true},
      {"allow_user\t \t bob", {{"user", "bob"}}, true},
      {"allow_user bob", {{"user", "bobby"}}, false},
      // "=" takes one byte only; the rest is the value.
      {"allow_user==bob", {{"user", "=bob"}}, true},
      {"allow_user=:", {{"user", ":"}}, true},
      // At the end of a line the value is empty.
      {"allow_user", {}, true},
      {"allow_user", {{"user", "bob"}}, false},
      {"allow_user; grant_user bob", {{"user", "bob"}}, true},
      {"allow_user=", {{"user", ""}}, true},
      // One line, several rules.
      {"deny_user=eve allow_user=bob", {{"user", "bob"}}, true},
      {"deny_user=eve allow_user=bob", {{"user", "eve"}}, false},
      {"deny_user eve allow_user bob", {{"user", "bob"}}, true},
      // Rules are separated by ";", CR and LF alike.
      {"deny_user=eve\ngrant_all", {{"user", "eve"}}, false},
      {"deny_user=eve\rgrant_all", {{"user", "bob"}}, true},
      {"deny_user=eve\r\n\r\ngrant_all", {{"user", "bob"}}, true},
      // A comment runs to the end of its line, which ";" also ends.
      {"#grant_all\ngrant_user=bob", {{"user", "bob"}}, true},
      {"#grant_all\ngrant_user=bob", {{"user", "eve"}}, false},
      {"  # deny_all; grant_all", {}, true},
  });
}

TEST(CheckCustomFilter, AddressRulesReadTheirOwnAttribute) {
  expect_decisions({
      {"grant_ip=class_private", {{"IP", "192.168.1.1"}}, true},
      {"grant_ip class_private", {{"IP", "8.8.8.8"}}, false},
      {"grant_ip=192.168.1.7/255.255.255.0", {{"IP", "::ffff:192.168.1.200"}}, true},
      {"grant_ip=10.0.0.1-10.0.0.9", {{"IP", "10.0.0.4"}}, true},
      {"deny_ip=any; grant_all", {{"IP", "not an address"}}, false},
      {"grant_inner_ip=class_private", {{"inner_IP", "10.1.1.1"}}, true},
      {"grant_inner_ip=class_private", {{"IP", "10.1.1.1"}}, false},
      {"grant_remote_ip 1.2.3.4-1.2.3.9", {{"remote_IP", "1.2.3.5"}}, true},
      {"grant_remote_ip 1.2.3.4-1.2.3.9", {{"IP", "1.2.3.5"}}, false},
      {"grant_ip=fe80::1", {{"IP", "FE80:0::1"}}, true},
  });
}

TEST(CheckCustomFilter, MethodsMatchWithOrWithoutTheirVersion) {
  expect_decisions({
      {"allow_method=get", {{"method", "get"}}, true},
      {"allow_method=get", {{"method", "get/2"}}, true},
      {"allow_method=get", {{"method", "get/12"}}, true},
      {"allow_method=get", {{"method", "get/x"}}, false},
      {"allow_method=get", {{"method", "get/"}}, false},
      {"allow_method=get", {{"method", "get/2x"}}, false},
      {"allow_method=get", {{"method", "post/2"}}, false},
      {"allow_method=get", {{"method", "getx/2"}}, false},
      {"allow_method=get", {{"method", "GET"}}, false},
      {"allow_method=get/2", {{"method", "get/2"}}, true},
      {"allow_method=get/2", {{"method", "get"}}, false},
      {"allow_method=get/2", {{"method", "get/3"}}, false},
      {"allow_method=get/2", {{"method", "get/2/3"}}, false},
      {"allow_method=a/b", {{"method", "a/b/7"}}, true},
      {"allow_method", {{"method", "/7"}}, true},
  });
}

TEST(CheckCustomFilter, MacRulesLookForTheNormalisedValue) {
  expect_decisions({
      {"deny_mac=aa:bb; grant_all", {{"MAC", "AA:BB:CC:DD:EE:FF"}}, false},
      {"deny_mac=aa:bb; grant_all", {{"MAC", "11:22:33:44:55:66"}}, true},
      {"deny_mac=aa::bb; grant_all", {{"MAC", "aa-bb-cc"}}, false},
      {"deny_mac=cc-dd; grant_all", {{"MAC", " AA::BB:CC::DD "}}, false},
      {"deny_mac=aa:bb; grant_all", {}, true},
      {"grant_mac=e:f", {{"MAC", "EE:FF"}}, true},
  });
}

TEST(CheckCustomFilter, PortAndProtocolRulesCompareValueLists) {
  expect_decisions({
      {"grant_port=22", {{"port", "22"}}, true},
      {"grant_port=22", {{"port", "23"}}, false},
      {"grant_port=20-25", {{"port", "22"}}, true},
      {"grant_port 80,443", {{"port", "443"}}, true},
      {"grant_port=any", {{"port", "65535"}}, true},
      {"grant_port=any", {{"port", "0"}}, false},
      {"grant_port=*", {{"port", "0"}}, true},
      // "none" and an empty value name no port at all.
      {"grant_port=none", {{"port", "2"}}, false},
      {"grant_port=none", {{"port", ""}}, false},
      {"grant_port=", {{"port", "1"}}, false},
      {"grant_port", {}, false},
      {"deny_port=none; grant_all", {{"port", "2"}}, true},
      {"grant_remote_port=1000-2000", {{"remote_port", "1500"}}, true},
      {"grant_remote_port=1000-2000", {{"port", "1500"}}, false},
      {"grant_protocol=1-3", {{"protocol", "2"}}, true},
      {"grant_protocol=1-3", {{"protocol", "4"}}, false},
      {"grant_protocol=1-3", {{"protocol", "3-9"}}, true},
      // An empty list on either side is the list «1».
      {"grant_protocol", {{"protocol", "1"}}, true},
      {"grant_protocol", {{"protocol", "2"}}, false},
      {"grant_protocol=1", {}, true},
  });
}

TEST(CheckCustomFilter, UserAgentRulesLookForTheDecodedValue) {
  expect_decisions({
      {"deny_ua=curl; grant_all", {{"user_agent", "Curl/8.0"}}, false},
      {"deny_ua=curl; grant_all", {{"user_agent", "Mozilla"}}, true},
      {"grant_ua=mozilla%2F5.0", {{"user_agent", "Mozilla/5.0 (X11)"}}, true},
      {"grant_ua=foo+bar", {{"user_agent", "A Foo Bar"}}, true},
      {"grant_ua=foo+bar", {{"user_agent", "foo+bar"}}, false},
      // Decoding can bring back capitals, which are lowered again.
      {"grant_ua=%41b", {{"user_agent", "xAB"}}, true},
      {"grant_ua=", {{"user_agent", ""}}, true},
      {"grant_ua=", {}, true},
      {"grant_ua=", {{"user_agent", "x"}}, false},
  });
}

TEST(CheckCustomFilter, CountryCodeWithoutAHookIsEmpty) {
  ASSERT_EQ(vexa::g_custom_filter_geoipcc, nullptr);
  expect_decisions({
      {"grant_geoipcc=de", {{"IP", "1.2.3.4"}}, false},
      {"grant_geoipcc", {{"IP", "1.2.3.4"}}, true},
  });
}

// A country-code hook that knows two addresses, throws for a third and
// notes what it was asked.
class CountryCodeHook : public testing::Test {
protected:
  CountryCodeHook() {
    asked().clear();
    vexa::g_custom_filter_geoipcc = &lookup;
  }
  ~CountryCodeHook() override { vexa::g_custom_filter_geoipcc = nullptr; }

  static std::vector<std::string>& asked() {
    static std::vector<std::string> addresses;
    return addresses;
  }

  static void lookup(std::string& code, const std::string& address) {
    asked().push_back(address);
    if (address == "1.2.3.4") code = "DE";
    if (address == "5.6.7.8") code = "fr";
    if (address == "6.6.6.6") {
      code = "xx";
      throw vexa::exception::function("lookup");
    }
  }
};

TEST_F(CountryCodeHook, DecidesByTheCodeOfTheIpAttribute) {
  expect_decisions({
      {"grant_geoipcc=de", {{"IP", "1.2.3.4"}}, true},
      {"grant_geoipcc=DE", {{"IP", "1.2.3.4"}}, true},
      {"grant_geoipcc=de", {{"IP", "5.6.7.8"}}, false},
      {"deny_geoipcc=fr; grant_all", {{"IP", "5.6.7.8"}}, false},
      {"grant_geoipcc=de", {{"IP", "9.9.9.9"}}, false},
      // A hook that throws gives the empty code, whatever it wrote.
      {"grant_geoipcc=xx", {{"IP", "6.6.6.6"}}, false},
      {"grant_geoipcc", {{"IP", "6.6.6.6"}}, true},
  });
  asked().clear();
  EXPECT_TRUE(vexa::check_custom_filter({{"IP", "1.2.3.4"}, {"remote_IP", "5.6.7.8"}}, "grant_geoipcc=de", false));
  EXPECT_THAT(asked(), ElementsAre("1.2.3.4"));
}

TEST(CheckCustomFilter, AFilterWithAnUnreadableTokenDeniesEverything) {
  expect_decisions({
      // The rule before the bad token would grant; the whole filter denies.
      {"grant_ip=1.2.3.4 xyz", {{"IP", "1.2.3.4"}}, false},
      {"grant_all; xyz", {}, false},
      {"xyz; grant_all", {}, false},
      {"grantx_all", {}, false},
      {"okayish_all", {}, false},
      {"letter_all", {}, false},
      {"allowall", {}, false},
      {"allow_userbob", {{"user", "bob"}}, false},
      {"allow_ip_x=1.2.3.4", {{"IP", "1.2.3.4"}}, false},
      // The next word is taken as the value, so "bob" is left as a token.
      {"allow_user = bob", {{"user", "="}}, false},
      {"grant_ip=bogus; grant_all", {}, false},
      {"grant_ip; grant_all", {}, false},
      {"grant_ip=10.0.0.0/33; grant_all", {}, false},
      {"deny_mac=; grant_all", {}, false},
      {"deny_mac= ; grant_all", {}, false},
  });
}

TEST(ParseCustomFilter, KeepsTheRulesInOrderWithNormalisedValues) {
  const vexa::custom_filter parsed = vexa::parse_custom_filter(
      "#Who May Connect\n"
      "deny_ip=10.1.2.3/8 ok_any;\n"
      "allow_MAC=AA:BB::CC ban_ua=A%42c\n"
      "veto_user Eve grant_method=GET/2 pass_port any;revoke_remote_port\n"
      "approve_inner_ip ::ffff:1.2.3.4 consent_remote_ip=class_Intranet\n"
      "refuse_protocol=1-3 discard_geoipcc=DE",
      false);
  EXPECT_TRUE(parsed.valid);
  struct Expected {
    int32_t type;
    bool allow;
    std::string value;
  };
  const Expected expected[] = {
      {rule::comment, true, "who may connect"},
      {rule::ip, false, "10.0.0.0/8"},
      {rule::all, true, ""},
      {rule::mac, true, "aa-bb-cc"},
      {rule::user_agent, false, "abc"},
      {rule::user, false, "eve"},
      {rule::method, true, "get/2"},
      {rule::port, true, "any"},
      {rule::remote_port, false, ""},
      {rule::inner_ip, true, "1.2.3.4"},
      {rule::remote_ip, true, "class_intranet"},
      {rule::protocol, false, "1-3"},
      {rule::geoipcc, false, "de"},
  };
  ASSERT_EQ(parsed.rules.size(), std::size(expected));
  for (size_t i = 0; i < parsed.rules.size(); ++i) {
    SCOPED_TRACE("rule " + std::to_string(i));
    const rule& r = parsed.rules[i];
    EXPECT_EQ(r.type, expected[i].type);
    EXPECT_EQ(r.allow, expected[i].allow);
    EXPECT_EQ(r.value, expected[i].value);
    const bool address_rule = r.type == rule::ip || r.type == rule::inner_ip || r.type == rule::remote_ip;
    ASSERT_EQ(static_cast<bool>(r.matcher), address_rule);
    if (address_rule) {
      EXPECT_EQ(r.matcher->as_string(), r.value);
    }
  }
}

TEST(ParseCustomFilter, StopsAtTheFirstUnreadableToken) {
  struct ParseCase {
    std::string filter;
    size_t rules;
    bool valid;
  };
  const ParseCase cases[] = {
      {"grant_ip=1.2.3.4 xyz", 1, false},
      {"grant_ip=1.2.3.4 xyz; grant_all", 1, false},
      {"grant_all deny_ip=1.2.3.4", 1, true},
      {"grant_all; deny_ip=1.2.3.4", 2, true},
      {"#x; grant_all;; deny_all", 3, true},
      {"", 0, true},
      {"deny_user=a deny_user=b allow_userc", 2, false},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE("filter '" + c.filter + "'");
    const vexa::custom_filter parsed = vexa::parse_custom_filter(c.filter, false);
    EXPECT_EQ(parsed.rules.size(), c.rules);
    EXPECT_EQ(parsed.valid, c.valid);
  }
}

TEST(EvaluateCustomFilter, RulesMadeByHandAreCheckedSafely) {
  vexa::custom_filter filter;
  rule out_of_range;
  out_of_range.type = 99;
  rule any_keyword;
  any_keyword.type = 1;
  rule ip_without_matcher;
  ip_without_matcher.type = rule::ip;
  ip_without_matcher.value = "any";
  filter.rules = {out_of_range, any_keyword, ip_without_matcher};
  EXPECT_FALSE(vexa::evaluate_custom_filter({{"IP", "1.2.3.4"}}, filter, false));
  rule grant;
  filter.rules.push_back(grant);
  EXPECT_TRUE(vexa::evaluate_custom_filter({}, filter, false));
  filter.valid = false;
  EXPECT_FALSE(vexa::evaluate_custom_filter({}, filter, false));
}

TEST(CheckCustomFilters, EveryNonEmptyFilterMustGrant) {
  struct ListCase {
    std::vector<std::string> filters;
    attributes connection;
    bool expected;
  };
  const ListCase cases[] = {
      {{"", "  ", "grant_all"}, {}, true},
      {{"grant_all", "deny_all"}, {}, false},
      {{"deny_all", "grant_all"}, {}, false},
      {{}, {}, true},
      {{"", " \t\n "}, {}, true},
      {{" grant_user=bob ", "grant_ip=10.0.0.0/8"}, {{"user", "bob"}, {"IP", "10.1.1.1"}}, true},
      {{" grant_user=bob ", "grant_ip=10.0.0.0/8"}, {{"user", "bob"}, {"IP", "11.1.1.1"}}, false},
      {{"grant_all", "grant_all; xyz", "grant_all"}, {}, false},
      // Nothing after "_all" on its line is read, not even a bad token.
      {{"grant_all xyz"}, {}, true},
      {{"# nothing"}, {}, false},
  };
  for (const ListCase& c : cases) {
    std::string shown;
    for (const std::string& f : c.filters) shown += " '" + f + "'";
    SCOPED_TRACE("filters" + shown);
    EXPECT_EQ(vexa::check_custom_filters(c.connection, c.filters, false), c.expected);
  }
}

// Collects the lines of the two filter log channels instead of writing them.
class FilterLog : public testing::Test {
protected:
  vexa_testing::log_catcher log{{"parse_filter: ", "check_custom_filter: "}};
};

TEST_F(FilterLog, VerboseChecksLogTheTextTheFaultAndTheDecidingRule) {
  struct LogCase {
    std::string filter;
    attributes connection;
    std::vector<std::string> expected;
  };
  const LogCase cases[] = {
      {"GRANT_ip=1.2.3.4 Xyz",
       {{"IP", "1.2.3.4"}},
       {"parse_filter: checking GRANT_ip=1.2.3.4 Xyz", "parse_filter: invalid filter xyz"}},
      {"grant_x", {}, {"parse_filter: checking grant_x", "parse_filter: invalid filter _x"}},
      {"allow_userbob", {}, {"parse_filter: checking allow_userbob", "parse_filter: invalid filter bob"}},
      {"grant_ip=bogus", {}, {"parse_filter: checking grant_ip=bogus", "parse_filter: invalid IP bogus"}},
      {"deny_mac=", {}, {"parse_filter: checking deny_mac=", "parse_filter: empty mac"}},
      {"grant_ip=10.1.2.3/8",
       {{"IP", "10.9.9.9"}},
       {"parse_filter: checking grant_ip=10.1.2.3/8", "check_custom_filter: matched grant_ip ret=10.0.0.0/8"}},
      {"deny_user=eve; ok_any",
       {{"user", "bob"}},
       {"parse_filter: checking deny_user=eve; ok_any", "check_custom_filter: matched grant_all ret="}},
      {"veto_user=eve", {{"user", "eve"}}, {"parse_filter: checking veto_user=eve",
                                            "check_custom_filter: matched deny_user ret=eve"}},
      {"grant_user=eve", {{"user", "bob"}}, {"parse_filter: checking grant_user=eve"}},
  };
  for (const LogCase& c : cases) {
    SCOPED_TRACE("filter '" + c.filter + "'");
    log.lines.clear();
    vexa::check_custom_filter(c.connection, c.filter, true);
    EXPECT_EQ(log.lines, c.expected);
  }
}

TEST_F(FilterLog, QuietChecksLogNothing) {
  EXPECT_FALSE(vexa::check_custom_filter({}, "grant_ip=bogus", false));
  EXPECT_TRUE(vexa::check_custom_filter({}, "grant_all", false));
  EXPECT_FALSE(vexa::check_custom_filters({}, {"grant_all", "xyz"}, false));
  EXPECT_THAT(log.lines, IsEmpty());
}

// Pieces that random filter texts are made of: the words of the rule
// language, parts of addresses and value lists, and separators.
const char* const filter_pieces[] = {
    "grant", "allow", "ok", "okay", "deny", "veto", "disallow", "_all", "_any", "_ip", "_inner_ip", "_mac", "_user",
    "_method", "_remote_ip", "_port", "_remote_port", "_protocol", "_ua", "_geoipcc", "=", ":", " ", "  ", "\t",
    ";", "\n", "\r", "#", "10.", "1.2.3.4", "::ffff:", "fe80::", "::", "/", "-", "8", "96", "255.255.0.0", "any",
    "class_private", "CLASS_LOCALHOST", "0x", "*", ",", "%", "%4", "%41", "+", "get/2", "AA:BB", "none", "65535",
    "grant_all", "deny_all", "; grant_all", "grant_ip=", "deny_user ", "allow_port "};

std::string random_text(std::mt19937& random, int pieces) {
  std::string text;
  std::uniform_int_distribution<size_t> piece(0, std::size(filter_pieces) + 5);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int i = 0; i < pieces; ++i) {
    const size_t p = piece(random);
    if (p < std::size(filter_pieces)) {
      text += filter_pieces[p];
    } else {
      text += static_cast<char>(byte(random));
    }
  }
  return text;
}

TEST(CustomFilterGarbage, RandomTextsFollowTheFixedRules) {
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> length(0, 24);
  const char* const names[] = {"IP", "inner_IP", "remote_IP", "MAC", "user", "method",
                               "port", "remote_port", "protocol", "user_agent"};
  int granted = 0;
  int invalid = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::string text = random_text(random, length(random));
    attributes connection;
    for (const char* name : names) connection[name] = random_text(random, length(random) / 4);
    SCOPED_TRACE("round " + std::to_string(round));

    const vexa::custom_filter parsed = vexa::parse_custom_filter(text, false);
    for (const rule& r : parsed.rules) {
      if (r.type == rule::ip || r.type == rule::inner_ip || r.type == rule::remote_ip) {
        ASSERT_TRUE(r.matcher);
        ASSERT_EQ(vexa::parse_ip_match(r.value)->as_string(), r.value);
      }
    }
    const bool decision = vexa::check_custom_filter(connection, text, false);
    ASSERT_EQ(vexa::check_custom_filter(connection, xstd::uc(text), false), decision);
    if (decision) {
      ASSERT_TRUE(parsed.valid);
    }
    granted += decision;
    invalid += !parsed.valid;
  }
  // The pieces must make both outcomes common, or the loop proves little.
  EXPECT_GT(granted, 200);
  EXPECT_GT(invalid, 200);
}

}  // namespace
