#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/config/config_store.h"
#include "base/core/random.h"
#include "testing/log_catcher.h"
#include "testing/support.h"
#include "vexa-rpt/http-tunnels/tunnel_target.h"
#include "vexa-rpt/relay-mux/rpt_mux.h"

namespace {

using vexa::no_lb_server;
using vexa::target_pair;

const char k_channel[] = "tunnel target";
const char k_domain[] = ".relay.example";

// Saved IPs go to a private home folder; random letters come from a fixed
// sequence so that the labels are known.
class TunnelTarget : public ::testing::Test {
protected:
  void SetUp() override {
    if (const char* home = std::getenv("HOME")) saved_home_ = home;
    setenv("HOME", home_.path().c_str(), 1);
    next_random_ = 0;
    vexa::x_rand = [] { return next_random_++; };
  }
  void TearDown() override {
    vexa::x_rand = nullptr;
    setenv("HOME", saved_home_.c_str(), 1);
  }

  static bool all_letters(const std::string& text) {
    for (char c : text)
      if (c < 'a' || c > 'z') return false;
    return true;
  }

  static inline uint32_t next_random_ = 0;
  vexa_testing::temp_folder home_;
  std::string saved_home_;
  const vexa::errlog log_{k_channel};
};

TEST_F(TunnelTarget, KeyDropsEverythingUpToTheLabelAfterTheFirstStar) {
  struct Case {
    const char* target;
    const char* key;
  };
  const Case cases[] = {
      {"relay.example", "relay.example"},
      {"a*b.c", ".c"},
      {"a*bc", "bc"},
      {"geo*.relay.example", ".relay.example"},
      {"xy*z.relay.example", ".relay.example"},
      {"*", ""},
      {"a*b*.c.d", ".c.d"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(vexa::boost_transport_tgt(c.target), c.key);
  }
}

TEST_F(TunnelTarget, SavedIpIsSharedByEveryPatternOfOneDomain) {
  EXPECT_EQ(vexa::my_saved_ip(std::string("geo*") + k_domain), "");
  vexa::save_my_ip(std::string("geo*") + k_domain, "198.51.100.9");
  EXPECT_EQ(vexa::my_saved_ip(std::string("x*") + k_domain), "198.51.100.9");
  EXPECT_EQ(vexa::my_saved_ip(std::string("a*b") + k_domain), "198.51.100.9");
  EXPECT_EQ(xstd::get_config_string_ex(xstd::storage_user, std::string("AutoTransport/Last public IP/") + k_domain,
                                       nullptr),
            "198.51.100.9");
  EXPECT_EQ(vexa::my_saved_ip("geo*.other.example"), "");
}

TEST_F(TunnelTarget, ExpandStarCarriesTheSavedIpOrRandomLetters) {
  vexa::save_my_ip(std::string("geo*") + k_domain, "10.0.0.1");
  vexa::save_my_ip("v6*.six.example", "2001:db8::f");
  vexa::save_my_ip("bad*.junk.example", "not an address");
  struct Case {
    const char* pattern;
    const char* target;
    const char* expected;
  };
  // The fixed generator yields 0, 1, 2 ...: the random letters are a, b, c ...
  const Case cases[] = {
      {"*", "", "abcdefg"},
      {"*", "x*.relay.example", "myipakaaaaababcd"},
      {"*.relay.example", "geo*.relay.example", "myipakaaaaababcd.relay.example"},
      {"*", "v6*.six.example", "myizcaabanliaaaaaaaaaaaaaaaaaaaaaaapabcd"},
      {"*", "bad*.junk.example", "abcdefg"},
      {"*", "none*.unknown.example", "abcdefg"},
      {"plain.example", "geo*.relay.example", "plain.example"},
      {"a*b*", "", "aabcdefgbhijklmn"},
      {"", "geo*.relay.example", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.target);
    next_random_ = 0;
    EXPECT_EQ(vexa::expand_star(c.pattern, c.target), c.expected);
  }
}

TEST_F(TunnelTarget, RandomLettersStayWithinTheAlphabet) {
  const uint32_t draws[] = {25, 26, 2147483647, 2147483646, 51, 52, 0};
  static const uint32_t* next = nullptr;
  next = draws;
  vexa::x_rand = [] { return *next++; };
  EXPECT_EQ(vexa::expand_star("*", ""), "zaxwzaa");

  vexa::x_rand = nullptr;
  const std::string label = vexa::expand_star("*", "");
  EXPECT_EQ(label.size(), 7u);
  EXPECT_TRUE(all_letters(label)) << label;
}

TEST_F(TunnelTarget, LbStringPutsThePrefixInFrontOfTheHost) {
  struct Case {
    target_pair target;
    const char* text;
  };
  const Case cases[] = {
      {{"relay.example", no_lb_server}, "relay.example"},
      {{"relay.example", 3}, "-3-.relay.example"},
      {{"relay.example", 0}, "-0-.relay.example"},
      {{"relay.example", -2}, "--2-.relay.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vexa::lb_string(c.target), c.text);
  }
}

TEST_F(TunnelTarget, SetTargetRewritesAndLogsOnlyChanges) {
  vexa::save_my_ip("geo*.relay.example", "10.0.0.1");
  const std::string current_ip = "203.0.113.5";
  const std::string current_name = "relay.example";
  const vexa::set_target_opts keep_ip{&current_ip};
  const vexa::set_target_opts keep_name{&current_name};
  const vexa::set_target_opts no_current;
  struct Case {
    const char* name;
    target_pair before;
    const char* pattern;
    const char* address;
    const vexa::set_target_opts* opts;
    bool changed;
    target_pair after;
    const char* log;  // null: nothing logged
  };
  const Case cases[] = {
      {"same host, same lb", {"h.example", no_lb_server}, "h.example", "h.example", nullptr, false,
       {"h.example", no_lb_server}, nullptr},
      {"lb prefix", {"h.example", no_lb_server}, "h.example", "-3-.h.example", nullptr, true, {"h.example", 3},
       "destination address was set to [-3-.h.example]"},
      {"same host, lb dropped", {"h.example", 3}, "h.example", "h.example", nullptr, true,
       {"h.example", no_lb_server}, "destination address was set to [h.example]"},
      {"same host and lb with prefix", {"h.example", 3}, "h.example", "-3-.h.example", nullptr, false,
       {"h.example", 3}, nullptr},
      {"load balancer", {"old.example", no_lb_server}, "geo*.relay.example", "192.0.2.7", nullptr, true,
       {"quorlumvar-192-0-2-7.randip.relay.example", no_lb_server},
       "destination address was set to [quorlumvar-192-0-2-7.randip.relay.example] (DNS load balancer mode)"},
      {"load balancer with lb, unchanged still true", {"quorlumvar-192-0-2-7.randip.relay.example", 4},
       "geo*.relay.example", "-4-.192.0.2.7", nullptr, true, {"quorlumvar-192-0-2-7.randip.relay.example", 4},
       "destination address was set to [-4-.quorlumvar-192-0-2-7.randip.relay.example] (DNS load balancer mode)"},
      {"load balancer ignores current", {"old.example", no_lb_server}, "geo*.relay.example", "192.0.2.7", &keep_ip,
       true, {"quorlumvar-192-0-2-7.randip.relay.example", no_lb_server},
       "destination address was set to [quorlumvar-192-0-2-7.randip.relay.example] (DNS load balancer mode)"},
      {"load balancer pattern, host name", {"old.example", no_lb_server}, "geo*.relay.example", "*.relay.example",
       nullptr, true, {"myipakaaaaababcd.relay.example", no_lb_server},
       "destination address was set to [myipakaaaaababcd.relay.example]"},
      {"load balancer pattern, IPv6 address", {"old.example", no_lb_server}, "geo*.relay.example", "2001:db8::1",
       nullptr, true, {"2001:db8::1", no_lb_server}, "destination address was set to [2001:db8::1]"},
      {"other pattern, IPv4 address", {"old.example", no_lb_server}, "x*.relay.example", "192.0.2.7", nullptr, true,
       {"192.0.2.7", no_lb_server}, "destination address was set to [192.0.2.7]"},
      {"current IP kept, lb taken", {"203.0.113.5", no_lb_server}, "x*.relay.example", "-2-.new.example", &keep_ip,
       true, {"203.0.113.5", 2}, "destination address was set to [-2-.203.0.113.5]"},
      {"current IP kept, nothing new", {"203.0.113.5", 2}, "x*.relay.example", "-2-.new.example", &keep_ip, false,
       {"203.0.113.5", 2}, nullptr},
      {"current name not kept", {"relay.example", no_lb_server}, "x*.relay.example", "new.example", &keep_name, true,
       {"new.example", no_lb_server}, "destination address was set to [new.example]"},
      {"no current", {"relay.example", no_lb_server}, "x*.relay.example", "new.example", &no_current,
       true, {"new.example", no_lb_server}, "destination address was set to [new.example]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    next_random_ = 0;
    target_pair target = c.before;
    vexa_testing::log_catcher catcher({k_channel});
    EXPECT_EQ(vexa::set_target(log_, target, c.pattern, c.address, c.opts), c.changed);
    EXPECT_EQ(target, c.after);
    if (c.log) {
      ASSERT_EQ(catcher.lines.size(), 1u);
      EXPECT_EQ(catcher.lines[0], std::string(k_channel) + ": " + c.log);
    } else {
      EXPECT_TRUE(catcher.lines.empty());
    }
  }
}

TEST_F(TunnelTarget, ServerFieldChoosesTheServer) {
  struct Case {
    const char* field;
    bool fourth;
    const char* server;
  };
  const Case cases[] = {
      {"", false, ""},
      {"relay", false, ""},
      {"relay b.example", false, "b.example"},
      {"relay b.example", true, "b.example"},
      {"relay 1.0 c.example", false, "c.example"},
      {"relay 1.0 c.example", true, "c.example"},
      {"relay 1.0 c.example d.example", false, "c.example"},
      {"relay 1.0 c.example d.example", true, "d.example"},
      {"  relay   b.example  ", false, "b.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field) + (c.fourth ? " (fourth)" : ""));
    EXPECT_EQ(vexa::get_server_from_serverfield(c.field, c.fourth), c.server);
    xstd::http response;
    response.is_request = false;
    response.status = 200;
    if (*c.field) response.set_field("Server", c.field);
    EXPECT_EQ(vexa::get_server_from_serverfield(response, c.fourth), c.server);
  }
}

TEST_F(TunnelTarget, SetTargetFromTheServerField) {
  const std::string current_ip = "203.0.113.5";
  vexa::set_target_serverfield_opts post;
  post.fourth_field = true;
  vexa::set_target_serverfield_opts get_keeping_ip;
  get_keeping_ip.current = &current_ip;
  struct Case {
    const char* name;
    const char* field;
    const vexa::set_target_serverfield_opts* opts;
    bool changed;
    target_pair after;
  };
  const Case cases[] = {
      {"one word", "relay", nullptr, false, {"a.example", no_lb_server}},
      {"no field", "", nullptr, false, {"a.example", no_lb_server}},
      {"two words", "relay b.example", nullptr, true, {"b.example", no_lb_server}},
      {"GET takes the third", "relay 1 -5-.c.example -6-.d.example", nullptr, true, {"c.example", 5}},
      {"POST takes the fourth", "relay 1 -5-.c.example -6-.d.example", &post, true, {"d.example", 6}},
      {"opened on an IP: only the lb", "relay 1 -5-.c.example", &get_keeping_ip, true, {"203.0.113.5", 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    target_pair by_text{"a.example", no_lb_server};
    EXPECT_EQ(vexa::set_target_serverfield(log_, by_text, "a.example", c.field, c.opts), c.changed);
    EXPECT_EQ(by_text, c.after);

    xstd::http response;
    response.is_request = false;
    response.status = 200;
    if (*c.field) response.set_field("server", c.field);
    target_pair by_response{"a.example", no_lb_server};
    EXPECT_EQ(vexa::set_target(log_, by_response, "a.example", response, c.opts), c.changed);
    EXPECT_EQ(by_response, c.after);
  }
}

TEST_F(TunnelTarget, TunnelAnswerNeedsTheExactContentType) {
  struct Case {
    const char* content_type;
    bool tunnel;
  };
  const Case cases[] = {
      {"application/octet-stream", true},
      {"Application/Octet-Stream", true},
      {"APPLICATION/OCTET-STREAM", true},
      {"application/octet-stream; charset=utf-8", false},
      {"application/octet-stream ", false},
      {"text/html", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    for (bool through_response : {false, true}) {
      vexa_testing::log_catcher catcher({"AutoTransport"});
      xstd::http response;
      response.is_request = false;
      response.status = 200;
      if (*c.content_type) response.set_field("Content-Type", c.content_type);
      EXPECT_EQ(through_response ? vexa::is_http_tunnel(response) : vexa::is_http_tunnel(c.content_type), c.tunnel);
      if (c.tunnel) {
        EXPECT_TRUE(catcher.lines.empty());
      } else {
        ASSERT_EQ(catcher.lines.size(), 1u);
        EXPECT_EQ(catcher.lines[0], std::string("AutoTransport: not HTTP tunnel Content-Type: [") + c.content_type + "]");
      }
    }
  }
}

}  // namespace
