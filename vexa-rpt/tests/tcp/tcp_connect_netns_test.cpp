#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../support/net_test_support.h"
#include "../support/netns_rerun.h"
#include "base/core/exception.h"
#include "testing/support.h"
#include "vexa-rpt/tcp/netmt.h"
#include "vexa-rpt/tcp/netmt_timeout.h"
#include "vexa-rpt/tcp/tcp.h"

// These tests need a loopback whose IPv6 side swallows connects to one
// port, and a host name for both loopback addresses. They build that in
// fresh network and mount namespaces: each test runs this program again
// under unshare, and the copy inside does the work.

namespace {

using net_test::counting_handler;
using net_test::ipv4_text;
using net_test::ipv6_text;
using net_test::recording_connect_sink;
using vexa::refc_obj;

const std::string log_prefix = "NetMT UNIX: ";

void shell(const std::string& command) {
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// Inside the namespaces: loopback up and a hosts file that names
// "blackhole.test" (::1 and 127.0.0.1) and "blackhole6.test" (::1 only);
// swallow() drops connects to [::1]:port without an answer.
class black_hole {
public:
  black_hole() {
    shell("ip link set lo up");
    vexa_testing::write_file(folder_.file("hosts"),
                             "::1 blackhole.test\n127.0.0.1 blackhole.test\n::1 blackhole6.test\n");
    shell("mount --bind " + folder_.file("hosts") + " /etc/hosts");
  }

  void swallow(int port) {
    shell("nft add table inet quor_test");
    shell("nft add chain inet quor_test out '{ type filter hook output priority 0; }'");
    shell("nft add rule inet quor_test out ip6 daddr ::1 tcp dport " + std::to_string(port) + " drop");
  }

private:
  vexa_testing::temp_folder folder_;
};

// Listeners on 127.0.0.1 and [::1], both on one port.
struct dual_listener {
  dual_listener() {
    v4 = vexa::i_tcp_listener::create(v4_handler, 0, "127.0.0.1");
    std::vector<vexa::tcp_port_type> ports;
    v4->get_port_type(ports);
    port = ports.at(0).port;
    v6 = vexa::i_tcp_listener::create(v6_handler, port, "::1");
  }
  refc_obj<counting_handler> v4_handler{new counting_handler};
  refc_obj<counting_handler> v6_handler{new counting_handler};
  refc_obj<vexa::i_tcp_listener> v4, v6;
  int port = 0;
};

TEST(tcp_connect_netns, an_unreachable_ipv6_address_is_overtaken_by_ipv4_after_the_stagger) {
  RUN_INSIDE_NAMESPACES("--net --mount");
  black_hole hole;
  dual_listener servers;
  hole.swallow(servers.port);
  net_test::log_collector lines(log_prefix);
  refc_obj<recording_connect_sink> sink(new recording_connect_sink);
  vexa::tcp_connect(sink, "blackhole.test", servers.port);
  ASSERT_TRUE(lines.wait_for("connect "));
  EXPECT_EQ(lines.starting("connect "), std::vector<std::string>{"connect " + ipv6_text(servers.port)});

  // The next attempt waits for the 500 ms stagger, which is scheduled only
  // after the first attempt's line: nothing can arrive in the next 300 ms,
  // however slow the machine. (A manual clock would race with that
  // scheduling.)
  EXPECT_FALSE(sink->wait_outcome(std::chrono::milliseconds(300)));
  ASSERT_TRUE(sink->wait_outcome());
  EXPECT_EQ(sink->accepted_count(), 1u);
  EXPECT_TRUE(sink->failures().empty());
  // The server side hears of the connection on its own threads, possibly
  // after the client side.
  for (int i = 0; i < 1000 && servers.v4_handler->count == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(servers.v4_handler->count, 1);
  EXPECT_EQ(servers.v6_handler->count, 0);

  const std::vector<std::string> attempts = {"connect " + ipv6_text(servers.port),
                                             "connect " + ipv4_text(servers.port)};
  EXPECT_EQ(lines.starting("connect "), attempts);
  const std::vector<std::string> set_up = lines.starting("(ok) connect ");
  ASSERT_EQ(set_up.size(), 1u);
  EXPECT_NE(set_up[0].find(" remote=" + ipv4_text(servers.port)), std::string::npos) << set_up[0];

  // With only loopback up, the lookup with AI_ADDRCONFIG still finds both
  // addresses of a hosts-file name here, so it is not retried.
  EXPECT_EQ(lines.starting("getaddrinfo ").size(), 1u);
  EXPECT_TRUE(lines.starting("... error").empty());
  const std::vector<std::string> entries = lines.starting("... {");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_NE(entries[0].find("ai_addr=" + ipv6_text(servers.port)), std::string::npos);
  EXPECT_NE(entries[1].find("ai_addr=" + ipv4_text(servers.port)), std::string::npos);
}

TEST(tcp_connect_netns, the_connect_timeout_ends_a_swallowed_connect_once) {
  RUN_INSIDE_NAMESPACES("--net --mount");
  black_hole hole;
  dual_listener servers;
  hole.swallow(servers.port);
  refc_obj<recording_connect_sink> sink(new recording_connect_sink);

  vexa::tcp_connect(vexa::create_netmt_connect_timeout(vexa::executor{}, sink, 300), "blackhole6.test",
                    servers.port);
  ASSERT_TRUE(sink->wait_outcome());
  // Past the stagger timer too: nothing else may follow.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(sink->failures(), std::vector<std::string>{"connection timeout"});
  EXPECT_EQ(sink->accepted_count(), 0u);
  EXPECT_EQ(servers.v6_handler->count, 0);
}

}  // namespace
