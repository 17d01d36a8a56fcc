#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "testing/config_roots.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"
#include "vexa-rpt/auto-transport/auto_transport.h"
#include "vexa-rpt/relay-mux/connect_options.h"

namespace {

using vexa::AutoTransport;
using vexa::string_map;

const char k_log_head[] = "AutoTransport: ";
const char k_lib_1188[] = "2021-07-05 LIB-1188 at ssl protocol ciphers";

// Every object reads and writes its settings in folders of the test's own.
class AutoTransportTest : public ::testing::Test {
protected:
  AutoTransportTest() : roots_(folder_.path() + "/user", folder_.path() + "/machine") {}

  // An initialised object for options; saved connect options are not read
  // unless the test says so.
  AutoTransport& make(string_map options, bool read_saved = false) {
    if (!read_saved) options.emplace("noreadopt", "1");
    objects_.push_back(std::make_unique<AutoTransport>(options, last_success_, vexa::qexecutor{}, "conn "));
    objects_.back()->init();
    return *objects_.back();
  }

  // "kind host:port priority" per candidate, in list order.
  static std::vector<std::string> listing(const AutoTransport& at) {
    std::vector<std::string> rows;
    for (const AutoTransport::candidate& c : at.get_candidates()) {
      std::string row = c.kind + " " + c.args.at(0);
      for (const uint16_t port : c.ports) row += ":" + std::to_string(port);
      rows.push_back(row + " " + std::to_string(c.priority));
    }
    return rows;
  }

  // The selection's log lines without their heads.
  static std::vector<std::string> at_lines(const vexa_testing::log_catcher& catcher) {
    std::vector<std::string> lines;
    for (const std::string& line : catcher.snapshot()) {
      const size_t head = line.find(k_log_head);
      if (head != std::string::npos) lines.push_back(line.substr(head + sizeof(k_log_head) - 1));
    }
    return lines;
  }

  static bool has_line(const std::vector<std::string>& lines, const std::string& wanted) {
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
  }

  vexa_testing::temp_folder folder_;
  vexa_testing::config_roots roots_;
  std::string last_success_;
  std::vector<std::unique_ptr<AutoTransport>> objects_;
};

TEST_F(AutoTransportTest, TwoTargetsInterleaveByPriority) {
  AutoTransport& at = make({{"connect", "t.example:7615,443,80"}, {"additional", "u.example"}});
  const std::vector<std::string> expected = {
      "direct t.example:7615 1000",       "wsstun-proxy t.example:443 999",  "direct u.example:7615 999",
      "wsstun-direct t.example:443 998",  "wsstun-proxy u.example:443 998",  "wstun-proxy t.example:80 997",
      "wsstun-direct u.example:443 997",  "httpt-proxy t.example:80 996",    "wstun-proxy u.example:80 996",
      "wstun-direct t.example:80 995",    "httpt-proxy u.example:80 995",    "httpt-direct t.example:80 994",
      "wstun-direct u.example:80 994",    "https-proxy t.example:443 993",   "httpt-direct u.example:80 993",
      "https-direct t.example:443 992",   "https-proxy u.example:443 992",   "https-direct u.example:443 991",
  };
  EXPECT_EQ(listing(at), expected);
}

TEST_F(AutoTransportTest, OptionsChooseKindsPortsAndTargets) {
  struct Case {
    const char* name;
    string_map options;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"443 alone: only the HTTPS tunnel kinds",
       {{"connect", "t.example:443"}},
       {"wsstun-proxy t.example:443 1000", "wsstun-direct t.example:443 999", "https-proxy t.example:443 998",
        "https-direct t.example:443 997"}},
      {"80 alone: only the HTTP tunnel kinds",
       {{"connect", "t.example:80"}},
       {"wstun-proxy t.example:80 1000", "httpt-proxy t.example:80 999", "wstun-direct t.example:80 998",
        "httpt-direct t.example:80 997"}},
      {"one other port carries every kind",
       {{"connect", "t.example:7615"}},
       {"direct t.example:7615 1000", "wsstun-proxy t.example:7615 999", "wsstun-direct t.example:7615 998",
        "wstun-proxy t.example:7615 997", "httpt-proxy t.example:7615 996", "wstun-direct t.example:7615 995",
        "httpt-direct t.example:7615 994", "https-proxy t.example:7615 993", "https-direct t.example:7615 992"}},
      {"the tunnels use the first direct port; every direct port is tried",
       {{"connect", "t.example:7615,5938"}, {"nooldhttp", ""}, {"force", "direct"}},
       {"direct t.example:7615 1000", "direct t.example:5938 999"}},
      {"keys \"http\" and \"https\" count by their presence alone",
       {{"connect", "t.example:7615"}, {"http", ""}, {"https", ""}, {"force", "wstun-direct wsstun-direct"}},
       {"wstun-direct t.example:80 1000", "wsstun-direct t.example:443 999"}},
      {"httpt_port fills in a missing port",
       {{"connect", "t.example"}, {"httpt_port", "5938"}, {"force", "direct"}},
       {"direct t.example:5938 1000"}},
      {"httpt_port does not override a given port",
       {{"connect", "t.example:7615"}, {"httpt_port", "5938"}, {"force", "direct"}},
       {"direct t.example:7615 1000"}},
      {"\"nooldhttp\" with any value leaves the direct kind",
       {{"connect", "t.example:7615,443,80"}, {"nooldhttp", ""}},
       {"direct t.example:7615 1000"}},
      {"\"nodirect\" drops the direct kind",
       {{"connect", "t.example:7615"}, {"nodirect", ""}, {"force", "direct,https-direct"}},
       {"https-direct t.example:7615 1000"}},
      {"both removal keys leave nothing",
       {{"connect", "t.example:7615"}, {"nodirect", "0"}, {"nooldhttp", "0"}},
       {}},
      {"an IP hint comes first, without the proxy kinds",
       {{"connect", "t.example:7615"}, {"hint", "127.0.0.1"}},
       {"direct 127.0.0.1:7615 1000", "wsstun-direct 127.0.0.1:7615 999", "direct t.example:7615 999",
        "wstun-direct 127.0.0.1:7615 998", "wsstun-proxy t.example:7615 998", "httpt-direct 127.0.0.1:7615 997",
        "wsstun-direct t.example:7615 997", "https-direct 127.0.0.1:7615 996", "wstun-proxy t.example:7615 996",
        "httpt-proxy t.example:7615 995", "wstun-direct t.example:7615 994", "httpt-direct t.example:7615 993",
        "https-proxy t.example:7615 992", "https-direct t.example:7615 991"}},
      {"an IPv6 hint counts too",
       {{"connect", "t.example:7615"}, {"hint", "::1"}, {"force", "direct"}},
       {"direct ::1:7615 1000", "direct t.example:7615 999"}},
      {"a hint that is no IP address is ignored",
       {{"connect", "t.example:7615"}, {"hint", "h.example"}, {"force", "direct,wsstun-proxy"}},
       {"direct t.example:7615 1000", "wsstun-proxy t.example:7615 999"}},
      {"forced kinds come in the forced order and nothing else",
       {{"connect", "t.example:7615,443"}, {"force", "https-direct,direct"}},
       {"https-direct t.example:443 1000", "direct t.example:7615 999"}},
      {"forcing groups the kinds across targets",
       {{"connect", "t.example:7615,443"}, {"additional", "u.example"}, {"force", "https-direct;direct"}},
       {"https-direct t.example:443 1000", "https-direct u.example:443 999", "direct t.example:7615 998",
        "direct u.example:7615 997"}},
      {"a repeated forced name takes its last position",
       {{"connect", "t.example:7615,443"}, {"force", "direct https-direct direct"}},
       {"https-direct t.example:443 1000", "direct t.example:7615 999"}},
      {"unknown forced kinds give no candidates",
       {{"connect", "t.example:7615"}, {"force", "carrier-pigeon"}},
       {}},
      {"a boosted kind goes ahead of all others, in its previous order",
       {{"connect", "t.example:7615,443,80"}, {"additional", "u.example"}, {"boost", "httpt-direct"}},
       {"httpt-direct t.example:80 1013", "httpt-direct u.example:80 1012", "direct t.example:7615 1000",
        "wsstun-proxy t.example:443 999", "direct u.example:7615 999", "wsstun-direct t.example:443 998",
        "wsstun-proxy u.example:443 998", "wstun-proxy t.example:80 997", "wsstun-direct u.example:443 997",
        "httpt-proxy t.example:80 996", "wstun-proxy u.example:80 996", "wstun-direct t.example:80 995",
        "httpt-proxy u.example:80 995", "wstun-direct u.example:80 994", "https-proxy t.example:443 993",
        "https-direct t.example:443 992", "https-proxy u.example:443 992", "https-direct u.example:443 991"}},
      {"a boost orders only within one forced kind",
       {{"connect", "t.example:7615,5938"}, {"force", "wsstun-direct,direct"}, {"boost", "direct"}},
       {"wsstun-direct t.example:7615 1000", "direct t.example:7615 999", "direct t.example:5938 998"}},
      {"the leading service entry of \"additional\" is no server",
       {{"connect", "t.example:7615"}, {"additional", "0:s.example/u.example"}, {"force", "direct"}},
       {"direct t.example:7615 1000", "direct u.example:7615 999"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listing(make(c.options)), c.expected);
  }
}

TEST_F(AutoTransportTest, ArgumentsCarryPatternAndStrictFlag) {
  struct Case {
    const char* ssl_mode;
    int32_t mode;
    const char* strict_arg;
  };
  const Case cases[] = {
      {"strict", 1, "1"},
      {"Strict", 0, ""},
      {"internal", 0, ""},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ssl_mode);
    AutoTransport& at = make({{"connect", "t.example:7615"}, {"original", "geo*.relay.example"}, {"ssl_mode", c.ssl_mode}});
    EXPECT_EQ(at.get_ssl_mode(), c.mode);
    ASSERT_EQ(at.get_candidates().size(), 9u);
    for (const AutoTransport::candidate& candidate : at.get_candidates()) {
      SCOPED_TRACE(candidate.kind);
      const bool get_post = candidate.kind.starts_with("httpt-");
      const std::vector<std::string> expected =
          get_post ? std::vector<std::string>{"t.example", "geo*.relay.example", c.strict_arg}
                   : std::vector<std::string>{"t.example", c.strict_arg};
      EXPECT_EQ(candidate.args, expected);
    }
  }
}

TEST_F(AutoTransportTest, LoadBalancerNumbersOfTargets) {
  struct Case {
    const char* connect;
    const char* lb;
    const char* host;
    int32_t expected;
  };
  const Case cases[] = {
      {"t.example:7615", "", "t.example", vexa::no_lb_server},
      {"t.example:7615", "5", "t.example", 5},
      {"t.example:7615", "x", "t.example", vexa::no_lb_server},
      {"-3-.t.example:7615", "", "t.example", 3},
      {"-3-.t.example:7615", "5", "t.example", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.connect) + " lb=" + c.lb);
    AutoTransport& at = make({{"connect", c.connect}, {"lb", c.lb}, {"force", "direct"}});
    ASSERT_EQ(at.get_candidates().size(), 1u);
    EXPECT_EQ(at.get_candidates()[0].args[0], c.host);
    EXPECT_EQ(at.get_candidates()[0].lb, c.expected);
  }
}

TEST_F(AutoTransportTest, AdditionalServersFillUpToThreeTargetsInRandomOrder) {
  const std::set<std::string> servers = {"a.example", "b.example", "c.example", "d.example"};
  std::set<std::string> seen_second;
  std::set<std::pair<std::string, std::string>> seen_pairs;
  for (int run = 0; run < 200; ++run) {
    AutoTransport& at = make({{"connect", "t.example:7615"},
                              {"additional", "a.example\nb.example;c.example, d.example"},
                              {"force", "direct"}});
    const auto& list = at.get_candidates();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].args[0], "t.example");
    ASSERT_TRUE(servers.count(list[1].args[0])) << list[1].args[0];
    ASSERT_TRUE(servers.count(list[2].args[0])) << list[2].args[0];
    EXPECT_NE(list[1].args[0], list[2].args[0]);
    seen_second.insert(list[1].args[0]);
    seen_pairs.insert({list[1].args[0], list[2].args[0]});
  }
  // With 200 draws a name that never comes second, or a fixed pair order,
  // means the order is not random.
  EXPECT_EQ(seen_second, servers);
  EXPECT_GT(seen_pairs.size(), 6u);

  AutoTransport& hinted = make({{"connect", "t.example:7615"},
                                {"hint", "127.0.0.1"},
                                {"additional", "a.example b.example c.example d.example"},
                                {"force", "direct"}});
  EXPECT_EQ(hinted.get_candidates().size(), 4u);
}

TEST_F(AutoTransportTest, AutomaticAdditionalNamesNoExtraTarget) {
  string_map options = {{"connect", "t.example:7615"}, {"additional", "u.example"}, {"force", "direct"}};
  AutoTransport::automatic_additional(options, "s.example");
  EXPECT_EQ(options["additional"], "0:s.example/");
  EXPECT_EQ(listing(make(options)), (std::vector<std::string>{"direct t.example:7615 1000"}));
}

TEST_F(AutoTransportTest, UnparsableConnectFailsOnceAndLeavesAnEmptyList) {
  const char* const targets[] = {"t.example", "", ",7615", "t.example:7615,x", "t.example:99999"};
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    AutoTransport at({{"connect", target}, {"noreadopt", "1"}}, last_success_, vexa::qexecutor{}, "conn ");
    EXPECT_EQ(vexa_testing::thrown_text([&] { at.init(); }), "Error parsing <address:ports...> parameter");
    EXPECT_NO_THROW(at.init());
    EXPECT_TRUE(at.get_candidates().empty());
  }
  AutoTransport missing({{"noreadopt", "1"}}, last_success_, vexa::qexecutor{}, "conn ");
  EXPECT_EQ(vexa_testing::thrown_text([&] { missing.get_ssl_mode(); }),
            "Error parsing <address:ports...> parameter");
}

TEST_F(AutoTransportTest, CandidateTextIsThePacketCodecFieldsInOrder) {
  AutoTransport::candidate c;
  c.kind = "direct";
  c.args = {"h", ""};
  c.ports = {7615};
  c.lb = 3;
  c.priority = 77;
  // lb 3; "direct" and its length 6; the args from the last ("" of
  // length 0, then "h" of length 1) and their count 2; port 7615 (0x1dbf)
  // and the port count 1.
  const std::string expected = vexa_testing::raw({0x03, 0x01}) + "direct" + vexa_testing::raw({0x06, 0x01, 0x00}) +
                               "h" + vexa_testing::raw({0x01, 0x01, 0x02, 0x01, 0xbf, 0x1d, 0x02, 0x01, 0x01});
  EXPECT_EQ(vexa_testing::hex(c.serialise()), vexa_testing::hex(expected));

  const AutoTransport::candidate back = AutoTransport::candidate::deserialise(expected);
  EXPECT_EQ(back.kind, "direct");
  EXPECT_EQ(back.args, c.args);
  EXPECT_EQ(back.ports, c.ports);
  EXPECT_EQ(back.lb, 3);
  EXPECT_EQ(back.priority, 0);
}

TEST_F(AutoTransportTest, LastSuccessMovesToTheTopOnce) {
  const string_map options = {{"connect", "t.example:7615,443,80"}, {"additional", "u.example"}};
  const std::vector<AutoTransport::candidate> built = make(options).get_candidates();
  const AutoTransport::candidate& winner = built[9];
  ASSERT_EQ(winner.kind, "wstun-direct");
  last_success_ = winner.serialise();

  vexa_testing::log_catcher catcher;
  AutoTransport& at = make(options);
  EXPECT_TRUE(has_line(at_lines(catcher), "Moving last successful connection attempt to the top"));
  const auto& list = at.get_candidates();
  ASSERT_EQ(list.size(), built.size());
  EXPECT_EQ(list[0].kind, winner.kind);
  EXPECT_EQ(list[0].args, winner.args);
  EXPECT_EQ(list[0].priority, 9999);
  for (size_t i = 1; i < list.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(list[i].serialise(), last_success_);
    const size_t old = i <= 9 ? i - 1 : i;
    EXPECT_EQ(list[i].serialise(), built[old].serialise());
    EXPECT_EQ(list[i].priority, built[old].priority);
  }
}

TEST_F(AutoTransportTest, LastSuccessOfAnotherTargetIsAddedAndForcingCanExcludeIt) {
  AutoTransport::candidate stored;
  stored.kind = "https-direct";
  stored.args = {"old.example", ""};
  stored.ports = {443};
  stored.lb = 4;
  last_success_ = stored.serialise();

  AutoTransport& free_choice = make({{"connect", "t.example:7615"}, {"force", "direct,https-direct"}});
  EXPECT_EQ(listing(free_choice), (std::vector<std::string>{"https-direct old.example:443 9999",
                                                            "direct t.example:7615 1000",
                                                            "https-direct t.example:7615 999"}));
  EXPECT_EQ(free_choice.get_candidates()[0].lb, 4);

  AutoTransport& forced = make({{"connect", "t.example:7615"}, {"force", "direct"}});
  EXPECT_EQ(listing(forced), (std::vector<std::string>{"direct t.example:7615 1000"}));
}

TEST_F(AutoTransportTest, DamagedLastSuccessIsDroppedWithALogLine) {
  AutoTransport::candidate good;
  good.kind = "direct";
  good.args = {"old.example", ""};
  good.ports = {7615};
  const std::string valid = good.serialise();

  auto shaped = [](const char* kind, std::vector<std::string> args, std::vector<uint16_t> ports) {
    AutoTransport::candidate c;
    c.kind = kind;
    c.args = std::move(args);
    c.ports = std::move(ports);
    return c.serialise();
  };
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"not a packet", "garbage"},
      {"cut at the front", valid.substr(3)},
      {"extra bytes at the front", "x" + valid},
      {"a single byte", std::string(1, '\x01')},
      {"a huge port count", vexa_testing::raw({0xff, 0xff, 0xff, 0x7f, 0x04})},
      {"a huge argument count", vexa_testing::raw({0xff, 0xff, 0xff, 0x0f, 0x04, 0x00})},
      {"an unknown kind", shaped("carrier-pigeon", {"old.example", ""}, {7615})},
      {"the cut mark", shaped("cut", {"old.example", ""}, {7615})},
      {"no arguments", shaped("direct", {}, {7615})},
      {"a GET/POST tunnel without its pattern", shaped("httpt-direct", {"old.example", ""}, {80})},
      {"no port", shaped("direct", {"old.example", ""}, {})},
      {"two ports", shaped("direct", {"old.example", ""}, {7615, 443})},
      {"port 0", shaped("direct", {"old.example", ""}, {0})},
  };
  const std::vector<std::string> plain = {"direct t.example:7615 1000"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    last_success_ = c.text;
    vexa_testing::log_catcher catcher;
    AutoTransport& at = make({{"connect", "t.example:7615"}, {"force", "direct"}});
    EXPECT_EQ(listing(at), plain);
    EXPECT_TRUE(last_success_.empty());
    const std::vector<std::string> lines = at_lines(catcher);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
      return line.starts_with("ignoring unreadable last successful connection attempt: ");
    }));
    EXPECT_TRUE(has_line(lines, "initialized"));
  }
}

TEST_F(AutoTransportTest, NumbersAndModesAreLogged) {
  struct Case {
    string_map options;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const char retry_prefix[] = "will retry";
  const Case cases[] = {
      {{{"retry", "2"}}, {"will retry 2 times, interval: 10 secs"}, {}},
      {{{"retry", "3"}, {"retry_interval", "7"}}, {"will retry 3 times, interval: 7 secs"}, {}},
      {{{"retry", "1"}, {"retry_interval", "0"}}, {"will retry 1 times, interval: 0 secs"}, {}},
      {{{"retry", "2"}, {"retry_interval", "-1"}}, {}, {retry_prefix}},
      {{{"retry", "0"}, {"retry_interval", "5"}}, {}, {retry_prefix}},
      {{{"retry", "-1"}}, {}, {retry_prefix}},
      {{{"retry", "x"}}, {}, {retry_prefix}},
      {{{"retry", "2"}, {"retry_interval", "x"}}, {"will retry 2 times, interval: 0 secs"}, {}},
      {{{"mtu", "1400"}}, {"MTU = 1400"}, {}},
      {{{"mtu", "abc"}}, {"MTU = 0"}, {}},
      {{{"mtu", ""}}, {}, {"MTU"}},
      {{{"ssl_mode", "strict"}}, {"SSL mode: strict"}, {}},
      {{{"ssl_mode", "STRICT"}}, {"SSL mode: internal"}, {}},
      {{{"force", "direct,https-direct,direct"}}, {"forcing transports [direct (2) | https-direct (1)]"}, {}},
      {{{"force", " ;,"}}, {}, {"forcing"}},
      {{{"connect", "t.example:7615,443,80"}},
       {"destination: [t.example:7615,443,80]", "port 443 requested, adding HTTPS to list",
        "port 80 requested, adding HTTP to list", "direct ports: [7615], HTTP=1, HTTPS=1",
        "HTTP tunnel port: 80, HTTPS tunnel port: 443", "connection list: [t.example]"},
       {}},
      {{{"connect", "t.example:443"}, {"http", "yes"}},
       {"direct ports: [], HTTP=yes, HTTPS=1", "HTTP tunnel port: 80, HTTPS tunnel port: 443"},
       {}},
      {{{"connect", "t.example:443"}}, {"HTTP tunnel port: 0, HTTPS tunnel port: 443"}, {}},
      {{{"connect", "-3-.t.example"}, {"httpt_port", "7615"}, {"additional", "0:s.example/u.example"}},
       {"destination: [-3-.t.example:7615]", "additional: [u.example]", "connection list: [-3-.t.example,u.example]"},
       {}},
      {{{"boost", "direct"}}, {"boosting type [direct] +10"}, {}},
  };
  for (const Case& c : cases) {
    string_map options = c.options;
    options.emplace("connect", "t.example:7615");
    SCOPED_TRACE(options.begin()->first + "=" + options.begin()->second);
    vexa_testing::log_catcher catcher;
    make(options);
    const std::vector<std::string> lines = at_lines(catcher);
    for (const std::string& wanted : c.present) EXPECT_TRUE(has_line(lines, wanted)) << wanted;
    for (const std::string& unwanted : c.absent) {
      EXPECT_FALSE(std::any_of(lines.begin(), lines.end(),
                               [&](const std::string& line) { return line.starts_with(unwanted); }))
          << unwanted;
    }
  }
}

TEST_F(AutoTransportTest, SavedConnectOptionsFillOnlyMissingKeys) {
  vexa::store_connect_options({{"force", "https-direct"}}, "Product P");
  vexa::store_connect_options({{"force", "direct"}, {"hint", "127.0.0.1"}}, "");

  const std::vector<std::string> all_nine = listing(make({{"connect", "t.example:7615"}}));
  ASSERT_EQ(all_nine.size(), 9u);

  struct Case {
    const char* name;
    string_map options;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"the product's options, then the machine-wide ones",
       {{"connect", "t.example:7615"}, {"product", "Product P"}},
       {"https-direct 127.0.0.1:7615 1000", "https-direct t.example:7615 999"}},
      {"the machine-wide set without a product",
       {{"connect", "t.example:7615"}},
       {"direct 127.0.0.1:7615 1000", "direct t.example:7615 999"}},
      {"the caller's value wins",
       {{"connect", "t.example:7615"}, {"product", "Product P"}, {"force", "wsstun-direct"}},
       {"wsstun-direct 127.0.0.1:7615 1000", "wsstun-direct t.example:7615 999"}},
      {"\"noreadopt\" reads nothing", {{"connect", "t.example:7615"}, {"noreadopt", "1"}}, all_nine},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listing(make(c.options, true)), c.expected);
  }
}

// Records what the selection hands over when it configures its filter.
class recording_filter final : public vexa::AutoTransportFilter {
public:
  void configure(const string_map& options, const std::string& name, vexa::at_report_function report,
                 void* report_context, const vexa::object<vexa::httpt_password>&) override {
    ++configured;
    seen_options = options;
    seen_name = name;
    seen_report = report;
    seen_context = report_context;
  }
  vexa::object<Sink> make_sink(const vexa::object<rptTransportSink>&) override { return {}; }

  int configured = 0;
  string_map seen_options;
  std::string seen_name;
  vexa::at_report_function seen_report = nullptr;
  void* seen_context = nullptr;
};

void ignore_report(void*, std::string) {}

TEST_F(AutoTransportTest, FilterIsConfiguredOnceUnlessTheQueueIsSwitchedOff) {
  struct Case {
    const char* rqueue;
    int configured;
  };
  const Case cases[] = {{"", 1}, {"true", 1}, {"False", 1}, {"false", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rqueue);
    auto* filter = new recording_filter;
    const vexa::object<vexa::AutoTransportFilter> handle(filter);
    AutoTransport at({{"connect", "t.example:443"}, {"rqueue", c.rqueue}, {"noreadopt", "1"}}, last_success_,
                     vexa::qexecutor{}, "conn ");
    int context = 0;
    at.set_report(&ignore_report, &context);
    at.set_filter(handle);
    at.init();
    at.init();
    EXPECT_EQ(filter->configured, c.configured);
    if (c.configured == 0) continue;
    EXPECT_EQ(filter->seen_name.find("conn.AT."), 0u) << filter->seen_name;
    // The options as init completed them.
    EXPECT_EQ(filter->seen_options["https"], "1");
    EXPECT_EQ(filter->seen_report, &ignore_report);
    EXPECT_EQ(filter->seen_context, &context);
  }
}

TEST_F(AutoTransportTest, TlsParametersWaitForInitOnlyWithTheFix) {
  const string_map options = {{"connect", "t.example:7615"}, {"ssl_protocol", "0x0303"}, {"noreadopt", "1"}};
  {
    vexa_testing::flag_switch fix(k_lib_1188, true);
    AutoTransport at(options, last_success_, vexa::qexecutor{}, "conn ");
    EXPECT_EQ(at.get_conn_ssl_params().protocol, "0x0303");
    EXPECT_EQ(at.get_candidates().size(), 9u);
  }
  {
    vexa_testing::flag_switch fix(k_lib_1188, false);
    AutoTransport at(options, last_success_, vexa::qexecutor{}, "conn ");
    EXPECT_EQ(at.get_conn_ssl_params().protocol, "");
    EXPECT_TRUE(at.get_candidates().empty());
  }
}

TEST_F(AutoTransportTest, NamesCountUpPerObject) {
  AutoTransport first({}, last_success_, vexa::qexecutor{}, "conn ");
  AutoTransport second({}, last_success_, vexa::qexecutor{}, "conn ");
  vexa_testing::log_catcher catcher({"conn.AT."});
  EXPECT_THROW(first.init(), vexa::exception);
  EXPECT_THROW(second.init(), vexa::exception);
  const std::vector<std::string> lines = catcher.snapshot();
  ASSERT_GE(lines.size(), 2u);
  const std::string first_head = lines.front().substr(0, lines.front().find(' ') + 1);
  const std::string second_head = lines.back().substr(0, lines.back().find(' ') + 1);
  const int first_number = std::stoi(first_head.substr(8));
  EXPECT_EQ(second_head, "conn.AT." + std::to_string(first_number + 1) + " ");
}

}  // namespace
