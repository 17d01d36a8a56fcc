#include "port_forward/connect_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/core/exception.h"

namespace {

using quor_port_forward::check_connect;
using quor_port_forward::connect_filter_terms;

// The word AND between blanks parts the terms; the letters A, N and D
// inside a term (a MAC address, a user name, hex digits) never do.
TEST(ConnectFilter, SplitsAtTheWordAndOnly) {
  struct Case {
    const char* filter;
    std::vector<std::string> terms;
  };
  const Case cases[] = {
      {"allow_ip=10.0.0.0/8 AND allow_port=8000", {"allow_ip=10.0.0.0/8", "allow_port=8000"}},
      {"allow_mac=0A:DD:CC:DD:EE:FA", {"allow_mac=0A:DD:CC:DD:EE:FA"}},
      {"MAC=AA:BB:CC:DD:EE:FF", {"MAC=AA:BB:CC:DD:EE:FF"}},
      {"allow_user=ADMIN", {"allow_user=ADMIN"}},
      {"allow_all", {"allow_all"}},
      {"ANDROID AND deny_all", {"ANDROID", "deny_all"}},
      {"aANDb", {"aANDb"}},
      {"a\tAND\tb", {"a", "b"}},
      {" AND ", {}},
      {"a AND  AND b AND", {"a", "b AND"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    EXPECT_EQ(connect_filter_terms(c.filter), c.terms);
  }
}

TEST(ConnectCheck, AllowsWhatThePermissionsAndTheFilterAllow) {
  struct Case {
    const char* name;
    bool connect, remote;
    const char* filter;
    const char* address;
    int port;
    const char* expected;  // the address to connect to, or the refusal
  };
  const Case cases[] = {
      {"localhost", true, false, "", "localhost", 80, "localhost"},
      {"a loopback address is localhost", true, false, "", "127.0.0.1", 80, "localhost"},
      {"another loopback address", true, false, "", "127.9.9.9", 80, "localhost"},
      {"IPv6 loopback", true, false, "", "::1", 80, "localhost"},
      {"connect off", false, true, "", "localhost", 80, "connect is disabled"},
      {"a remote address without leave", true, false, "", "10.0.0.5", 80, "only localhost address is allowed"},
      {"a remote address with leave", true, true, "", "10.0.0.5", 80, "10.0.0.5"},
      {"a filter that grants", true, true, "allow_ip=10.0.0.0/8 AND allow_port=8000", "10.0.0.5", 8000, "10.0.0.5"},
      {"a filter term that refuses", true, true, "allow_ip=10.0.0.0/8 AND deny_all", "10.0.0.5", 8000,
       "connect filter error"},
      {"an IPv6 network in capitals is one term", true, true, "allow_ip=FD00::/8 AND allow_port=22", "fd00::5", 22,
       "fd00::5"},
      {"a filter of one term", true, true, "deny_ip=10.0.0.5", "10.0.0.5", 8000, "connect filter error"},
      {"a filter that cannot be read", true, true, "bogus_rule", "localhost", 8000, "connect filter error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    try {
      got = check_connect({c.connect, c.remote}, c.filter, c.address, c.port);
    } catch (const vexa::exception& error) {
      got = error.what();
    }
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
