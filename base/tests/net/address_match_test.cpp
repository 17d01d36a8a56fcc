#include "base/net/address_match.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/core/exception.h"

namespace {

// The normalised expression of text, or the description of the exception
// that parsing it throws.
std::string parsed(const std::string& text) {
  try {
    return vexa::parse_ip_match(text)->as_string();
  } catch (const vexa::exception& e) {
    return "throws " + e.description();
  }
}

const std::string refused = "throws " + vexa::exception::function("parse_ip_match").description();

TEST(ParseIpMatch, NormalisesEachFormAndRefusesWhatFitsNone) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      // any: trimmed, any case.
      {"any", "any"},
      {"ANY", "any"},
      {" any ", "any"},
      {"Any", "any"},
      {"\tany\r\n", "any"},
      {"anyx", refused},
      // class: any case, but not trimmed.
      {"class_Private", "class_private"},
      {"CLASS_LOCALHOST", "class_localhost"},
      {"class_linklocal", "class_linklocal"},
      {"class_intranet", "class_intranet"},
      {" class_private", refused},
      {"class_private ", refused},
      {"class_public", refused},
      // range: both ends trimmed and cleaned, a mapped end unmapped.
      {"10.0.0.1-10.0.0.9", "10.0.0.1-10.0.0.9"},
      {" 10.0.0.1 - 10.0.0.9 ", "10.0.0.1-10.0.0.9"},
      {"::ffff:10.0.0.1-10.0.0.9", "10.0.0.1-10.0.0.9"},
      {"FE80::1-fe80:0:0::ff", "fe80::1-fe80::ff"},
      {"10.0.0.9-10.0.0.1", "10.0.0.9-10.0.0.1"},
      {"10.0.0.1-", refused},
      {"-10.0.0.1", refused},
      {"1.2.3.4-5.6.7.8-9.9.9.9", refused},
      {"10.0.0.1-host", refused},
      // prefix: the network is the address with the host bits cleared.
      {"10.1.2.3/8", "10.0.0.0/8"},
      {" 10.1.2.3 / 16 ", "10.1.0.0/16"},
      {"10.0.0.0/008", "10.0.0.0/8"},
      {"10.1.2.3/0", "0.0.0.0/0"},
      {"10.1.2.3/32", "10.1.2.3/32"},
      {"::ffff:10.1.2.3/104", "10.0.0.0/8"},
      {"::ffff:10.1.2.3/96", "0.0.0.0/0"},
      {"::ffff:10.1.2.3/128", "10.1.2.3/32"},
      // A mapped address with a prefix short of the IPv4 part stays IPv6.
      {"::ffff:10.1.2.3/80", "::/80"},
      {"::ffff:10.1.2.3/95", "::fffe:0:0/95"},
      {"fe80::1234/10", "fe80::/10"},
      {"2001:DB8::1/128", "2001:db8::1/128"},
      {"2001:db8::1/0", "::/0"},
      {"10.0.0.0/33", refused},
      {"10.0.0.0/129", refused},
      {"2001:db8::1/129", refused},
      {"10.0.0.0/99999999999999999999", refused},
      {"10.0.0.0/", refused},
      {"10.0.0.0/ ", refused},
      {"10.0.0.0/+8", refused},
      {"10.0.0.0/-1", refused},
      {"10.0.0.0/8/8", refused},
      {"/8", refused},
      {"host/8", refused},
      // IPv4 mask: the network is the address AND the mask.
      {"192.168.1.7/255.255.255.0", "192.168.1.0/255.255.255.0"},
      {" 192.168.1.7 / 255.255.0.0 ", "192.168.0.0/255.255.0.0"},
      {"10.1.2.3/255.0.255.0", "10.0.2.0/255.0.255.0"},
      {"::ffff:192.168.1.7/255.255.255.0", refused},
      {"fe80::1/255.0.0.0", refused},
      {"10.0.0.1/fe80::", refused},
      {"10.0.0.1/255.0.0.0.0", refused},
      // single address: trimmed, cleaned, a mapped one unmapped.
      {"fe80::1", "fe80::1"},
      {"FE80::0001", "fe80::1"},
      {" 1.2.3.4 ", "1.2.3.4"},
      {"::ffff:1.2.3.4", "1.2.3.4"},
      {"::FFFF:1.2.3.4", "1.2.3.4"},
      {"::1", "::1"},
      {"", refused},
      {" ", refused},
      {"host.example", refused},
      {"256.1.1.1", refused},
      {"[::1]", refused},
      {"1.2.3.4:80", refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("text '" + c.text + "'");
    const std::string result = parsed(c.text);
    EXPECT_EQ(result, c.expected);
    if (result != refused) {
      SCOPED_TRACE("read back");
      EXPECT_EQ(parsed(result), result);
    }
  }
}

TEST(IpMatch, CoversTheAddressesOfItsExpression) {
  struct Case {
    std::string expression;
    std::string address;
    bool expected;
  };
  const Case cases[] = {
      {"any", "10.0.0.1", true},
      {"any", "", true},
      {"any", "not an address", true},

      {"class_private", "10.1.1.1", true},
      {"class_private", " 192.168.0.5 ", true},
      {"class_private", "172.16.0.1", true},
      {"class_private", "172.31.255.255", true},
      {"class_private", "172.32.0.1", false},
      {"class_private", "::ffff:10.1.1.1", true},
      {"class_private", "fd00::1", true},
      {"class_private", "8.8.8.8", false},
      {"class_private", "", false},
      {"class_private", "not an address", false},
      {"class_localhost", "127.0.0.1", true},
      {"class_localhost", "127.255.255.254", true},
      {"class_localhost", "::1", true},
      {"class_localhost", "::ffff:127.0.0.1", true},
      {"class_localhost", "10.0.0.1", false},
      {"class_linklocal", "169.254.1.1", true},
      {"class_linklocal", "169.254.0.1", false},
      {"class_linklocal", "169.254.255.1", false},
      {"class_linklocal", "fe80::1", true},
      {"class_linklocal", "febf::1", true},
      {"class_linklocal", "fec0::1", false},
      {"class_intranet", "127.0.0.1", true},
      {"class_intranet", "169.254.1.1", true},
      {"class_intranet", "192.168.1.1", true},
      {"class_intranet", "fc00::1", true},
      {"class_intranet", "8.8.8.8", false},
      {"class_intranet", "2001:db8::1", false},

      {"10.0.0.1-10.0.0.9", "10.0.0.1", true},
      {"10.0.0.1-10.0.0.9", "10.0.0.5", true},
      {"10.0.0.1-10.0.0.9", "10.0.0.9", true},
      {"10.0.0.1-10.0.0.9", "10.0.0.0", false},
      {"10.0.0.1-10.0.0.9", "10.0.0.10", false},
      {"10.0.0.1-10.0.0.9", "::ffff:10.0.0.5", true},
      {"10.0.0.1-10.0.0.9", "", false},
      {"10.0.0.1-10.0.0.9", "x", false},
      {"10.0.0.9-10.0.0.1", "10.0.0.5", false},
      {"10.0.0.9-10.0.0.1", "10.0.0.1", false},
      {"10.0.0.9-10.0.0.1", "10.0.0.9", false},
      {"fe80::1-fe80::ff", "fe80::10", true},
      {"fe80::1-fe80::ff", "fe80::100", false},
      {"fe80::1-fe80::ff", "10.0.0.1", false},

      {"10.0.0.0/8", "10.255.1.1", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "::ffff:10.1.1.1", true},
      {"10.0.0.0/8", "", false},
      {"10.0.0.0/8", "ten", false},
      {"::ffff:10.1.2.3/104", "10.9.9.9", true},
      {"::ffff:10.1.2.3/104", "::ffff:10.9.9.9", true},
      {"::ffff:10.1.2.3/104", "11.9.9.9", false},
      {"::ffff:10.1.2.3/80", "10.1.2.3", true},
      {"::ffff:10.1.2.3/80", "::1", true},
      {"::ffff:10.1.2.3/80", "1::", false},
      {"fe80::/10", "fe80::1", true},
      {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fec0::", false},
      {"fe80::/10", "10.0.0.1", false},
      {"0.0.0.0/0", "1.2.3.4", true},
      {"0.0.0.0/0", "::ffff:1.2.3.4", true},
      {"0.0.0.0/0", "::1", false},
      {"0.0.0.0/0", "", false},

      {"192.168.1.7/255.255.255.0", "192.168.1.200", true},
      {"192.168.1.7/255.255.255.0", "::ffff:192.168.1.200", true},
      {"192.168.1.7/255.255.255.0", "192.168.2.1", false},
      {"192.168.1.7/255.255.255.0", "", false},
      {"192.168.1.7/255.255.255.0", "fe80::1", false},
      {"192.168.1.7/255.255.255.0", "192.168.1.x", false},
      {"10.1.2.3/255.0.255.0", "10.77.2.99", true},
      {"10.1.2.3/255.0.255.0", "10.77.3.99", false},

      {"1.2.3.4", "1.2.3.4", true},
      {"1.2.3.4", " 1.2.3.4\n", true},
      {"1.2.3.4", "::ffff:1.2.3.4", true},
      {"1.2.3.4", "1.2.3.5", false},
      {"1.2.3.4", "", false},
      {"1.2.3.4", "abc", false},
      {"::ffff:1.2.3.4", "1.2.3.4", true},
      {"fe80::1", "FE80:0::1", true},
      {"fe80::1", "fe80::2", false},
      {"::1", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.expression + "' and address '" + c.address + "'");
    EXPECT_EQ(vexa::parse_ip_match(c.expression)->matches(c.address), c.expected);
  }
}

TEST(IpMatch, OneMatcherServesManyHolders) {
  vexa::refc_obj<vexa::i_ip_match> first = vexa::parse_ip_match("10.0.0.0/8");
  EXPECT_EQ(first->refc_count(), 1);
  vexa::refc_obj<vexa::i_ip_match> second = first;
  EXPECT_EQ(first->refc_count(), 2);
  first.reset();
  EXPECT_EQ(second->refc_count(), 1);
  EXPECT_TRUE(second->matches("10.1.1.1"));
}

TEST(IpMatchGarbage, NormalisedExpressionsMeanTheSame) {
  const char* const pieces[] = {"1",  "10", "255", "256", ".",  ":",   "::", "ffff", "fe80", "/",  "-",
                                " ", "0",  "8",   "32",  "96", "104", "any", "class_private", "x", "\t"};
  std::mt19937 random(77);
  std::uniform_int_distribution<size_t> piece(0, std::size(pieces) - 1);
  std::uniform_int_distribution<int> length(1, 12);
  int parsed = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (int n = length(random); n > 0; --n) text += pieces[piece(random)];
    SCOPED_TRACE("expression '" + text + "'");
    vexa::refc_obj<vexa::i_ip_match> match;
    try {
      match = vexa::parse_ip_match(text);
    } catch (const vexa::exception&) {
      continue;
    }
    ++parsed;
    const vexa::refc_obj<vexa::i_ip_match> again = vexa::parse_ip_match(match->as_string());
    ASSERT_EQ(again->as_string(), match->as_string());
    for (const char* address : {"10.1.2.3", "::ffff:10.1.2.3", "1.0.0.1", "::1", "fe80::1", "255.255.255.255",
                                "0.0.0.0", "::", "127.0.0.1", "garbage"}) {
      SCOPED_TRACE(address);
      ASSERT_EQ(again->matches(address), match->matches(address));
    }
  }
  EXPECT_GT(parsed, 1000);
}

}  // namespace
