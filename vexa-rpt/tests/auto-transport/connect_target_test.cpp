#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/log/errlog.h"
#include "testing/flag_switch.h"
#include "vexa-rpt/auto-transport/connect_target.h"

namespace {

const char k_lib_1204[] = "2021-09-23 LIB-1204 do not parse hostport as ip address";

TEST(ConnectTarget, AddPortAppendsOnlyWhereTheHostHasNoPort) {
  struct Case {
    const char* host;
    const char* ports;
    const char* expected;
  };
  const Case cases[] = {
      {"relay.example", "", "relay.example"},
      {"relay.example", "7615,443,80", "relay.example:7615,443,80"},
      {"10.1.2.3", "80", "10.1.2.3:80"},
      {"::1", "7615,443,80", "[::1]:7615,443,80"},
      {"fe80::1:2", "443", "[fe80::1:2]:443"},
      {"::1", "", "::1"},
      {"relay.example:7615", "443", "relay.example:7615"},
      {"[::1]:7615", "443", "[::1]:7615"},
      // A bracketed address without a port is no different from a bare one.
      {"[::1]", "7615,443", "[::1]:7615,443"},
      {"[::1", "443", "[::1"},
  };
  // The fix only skips a test that brackets make pointless, so both
  // settings must give the same targets.
  for (const bool fix_on : {false, true}) {
    vexa_testing::flag_switch fix(k_lib_1204, fix_on);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.host) + " + " + c.ports + (fix_on ? " (fix on)" : " (fix off)"));
      std::string host = c.host;
      vexa::at_connect_add_port(host, c.ports);
      EXPECT_EQ(host, c.expected);
    }
  }
}

TEST(ConnectTarget, AddPortsJoinsThePortListInOrder) {
  struct Case {
    const char* host;
    std::vector<int> ports;
    const char* expected;
  };
  const Case cases[] = {
      {"relay.example", {7615, 443, 80}, "relay.example:7615,443,80"},
      {"relay.example", {80, 80}, "relay.example:80,80"},
      {"relay.example", {}, "relay.example"},
      {"::1", {7615}, "[::1]:7615"},
      {"relay.example:1", {7615}, "relay.example:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    std::string host = c.host;
    vexa::at_connect_add_ports(host, c.ports);
    EXPECT_EQ(host, c.expected);
  }
}

TEST(ConnectTarget, JoinIntsWritesDecimalsBetweenSeparators) {
  struct Case {
    std::vector<int> numbers;
    const char* separator;
    const char* expected;
  };
  const Case cases[] = {
      {{443, 80}, ",", "443,80"},
      {{7615}, ",", "7615"},
      {{}, ",", ""},
      {{-1, 0, 65535}, ", ", "-1, 0, 65535"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(vexa::join_ints(c.numbers, c.separator), c.expected);
  }
}

TEST(ConnectTarget, ParseSplitsHostAndPortsOrRefuses) {
  struct Case {
    const char* target;
    bool require_port;
    bool parsed;
    const char* address;  // "old" when nothing may be written
    std::vector<int> ports;
  };
  const Case cases[] = {
      {"relay.example:7615,443,80", true, true, "relay.example", {7615, 443, 80}},
      {"relay.example:7615,443,80", false, true, "relay.example", {7615, 443, 80}},
      {"relay.example:7615", true, true, "relay.example", {7615}},
      {"relay.example", true, false, "old", {}},
      {"relay.example", false, true, "relay.example", {}},
      {"relay.example:0", true, false, "old", {}},
      {"relay.example:7615,,80", true, true, "relay.example", {7615, 80}},
      {"relay.example:80,80", true, true, "relay.example", {80, 80}},
      {"relay.example:7615,x", true, false, "relay.example", {7615}},
      {"relay.example:x,7615", true, false, "old", {}},
      {",7615", true, false, "old", {}},
      {"relay.example,7615", false, false, "old", {}},
      {"relay.example:,", true, false, "old", {}},
      {"10.1.2.3:7615,443", true, true, "10.1.2.3", {7615, 443}},
      {"[::1]:7615", true, true, "::1", {7615}},
      {"[::1]:7615,443,80", true, true, "::1", {7615, 443, 80}},
      {"[::1]", true, false, "old", {}},
      {"[::1]", false, true, "::1", {}},
      // host:port of a bare IPv6 host is itself an IPv6 address.
      {"::1:7615,443", true, false, "old", {}},
      {"", false, true, "", {}},
      {"", true, false, "old", {}},
      // Ports that do not fit in 16 bits must not wrap into other ports.
      {"relay.example:70000", true, false, "old", {}},
      {"relay.example:70000", false, false, "old", {}},
      {"relay.example:4294967295", false, false, "old", {}},
      {"relay.example:7615,65536", true, false, "relay.example", {7615}},
      {"relay.example:65535,1", true, true, "relay.example", {65535, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + (c.require_port ? " (port required)" : ""));
    std::string address = "old";
    std::vector<int> ports;
    EXPECT_EQ(vexa::at_connect_parse(c.target, address, ports, c.require_port), c.parsed);
    EXPECT_EQ(address, c.address);
    EXPECT_EQ(ports, c.ports);
  }
}

TEST(ConnectTarget, ParseAppendsToPortsAlreadyThere) {
  std::string address;
  std::vector<int> ports = {1};
  ASSERT_TRUE(vexa::at_connect_parse("relay.example:2,3", address, ports, true));
  EXPECT_EQ(ports, (std::vector<int>{1, 2, 3}));
  ASSERT_TRUE(vexa::at_connect_parse("relay.example:4", address, ports, true));
  EXPECT_EQ(ports, (std::vector<int>{1, 2, 3, 4}));
}

TEST(ConnectTarget, ParseAdditionalTakesOnlyALeadingNumberServerEntry) {
  struct Case {
    const char* text;
    bool taken;
    int64_t number;  // -99 and "none": left as they were
    const char* server;
    const char* rest;
  };
  const Case cases[] = {
      {"0:service.example/a.example b.example", true, 0, "service.example", "a.example b.example"},
      {"12:s/", true, 12, "s", ""},
      {"-3:s/x", true, -3, "s", "x"},
      {" 7abc:s/x", true, 7, "s", "x"},
      {"5:/x", true, 5, "", "x"},
      {"5:a/b/c", true, 5, "a", "b/c"},
      {"a.example b.example", false, -99, "none", "a.example b.example"},
      {"0:service.example", false, -99, "none", "0:service.example"},
      {"0/service.example", false, -99, "none", "0/service.example"},
      {"a/b:c", false, -99, "none", "a/b:c"},
      {"x:service/rest", false, -99, "none", "x:service/rest"},
      {":service/rest", false, -99, "none", ":service/rest"},
      {"99999999999999999999:s/x", false, -99, "none", "99999999999999999999:s/x"},
      {"", false, -99, "none", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    int64_t number = -99;
    std::string server = "none";
    std::string text = c.text;
    EXPECT_EQ(vexa::parse_additional(number, server, text), c.taken);
    EXPECT_EQ(number, c.number);
    EXPECT_EQ(server, c.server);
    EXPECT_EQ(text, c.rest);
  }
}

TEST(ConnectTarget, SavedAdditionalKeepsOnlyTheServerNames) {
  struct Case {
    const char* text;
    const char* saved;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"0:service.example/a.example b.example", "a.example b.example", {"a.example", "b.example"}},
      {"a.example b.example", "a.example b.example", {"a.example", "b.example"}},
      {"0:service.example/", "", {}},
      {"a\nb\r\nc;d,e f", "a\nb\r\nc;d,e f", {"a", "b", "c", "d", "e", "f"}},
      {" ,;\r\n a  b;;", " ,;\r\n a  b;;", {"a", "b"}},
      {"", "", {}},
  };
  const vexa::errlog log("connect target");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string text = c.text;
    vexa::save_additional(log, "ignored", text);
    EXPECT_EQ(text, c.saved);
    EXPECT_EQ(vexa::get_additional(text), c.names);
  }
}

}  // namespace
