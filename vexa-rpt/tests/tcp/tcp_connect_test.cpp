#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <regex>
#include <string>
#include <vector>

#include "../../src/tcp/resolver.h"
#include "../support/net_test_support.h"
#include "base/core/exception.h"
#include "testing/manual_clock.h"
#include "vexa-rpt/tcp/netmt.h"
#include "vexa-rpt/tcp/tcp.h"

namespace {

using net_test::bound_socket;
using net_test::ipv4_text;
using net_test::ipv6_text;
using net_test::port_of;
using net_test::recording_connect_sink;
using net_test::unique_fd;
using vexa::refc_obj;

const std::string log_prefix = "NetMT UNIX: ";

bool accept_pending(int listening, int wait_ms) {
  pollfd entry{listening, POLLIN, 0};
  return ::poll(&entry, 1, wait_ms) == 1;
}

TEST(tcp_connect, success_writes_the_resolver_connect_and_set_up_lines) {
  unique_fd server(bound_socket(AF_INET, 0, true));
  const int port = port_of(server.get());
  refc_obj<recording_connect_sink> sink(new recording_connect_sink);
  std::vector<std::string> lines;
  {
    net_test::log_collector log(log_prefix);
    vexa::tcp_connect(sink, "127.0.0.1", port);
    ASSERT_TRUE(sink->wait_outcome());
    lines = log.starting("");
  }
  ASSERT_EQ(sink->accepted_count(), 1u);
  EXPECT_TRUE(sink->failures().empty());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "getaddrinfo node=[127.0.0.1] service=" + std::to_string(port) +
                          " hints={ai_flags=AI_ADDRCONFIG,ai_family=AF_UNSPEC,ai_socktype=SOCK_STREAM,"
                          "ai_protocol=IPPROTO_TCP,ai_addr={},ai_canonname=[]}");
  EXPECT_EQ(lines[1].rfind("... {", 0), 0u);
  EXPECT_NE(lines[1].find("ai_addr=" + ipv4_text(port)), std::string::npos);
  EXPECT_EQ(lines[2], "connect " + ipv4_text(port));
  const std::string set_up_start = "(ok) connect local={ss_family=AF_INET,sin_addr=127.0.0.1,sin_port=";
  const std::string set_up_end = "} remote=" + ipv4_text(port);
  EXPECT_EQ(lines[3].rfind(set_up_start, 0), 0u) << lines[3];
  EXPECT_EQ(lines[3].substr(lines[3].size() - std::min(lines[3].size(), set_up_end.size())), set_up_end) << lines[3];
  EXPECT_TRUE(accept_pending(server.get(), 0));
}

TEST(tcp_connect, empty_host_is_the_local_host_and_a_refusal_moves_on_at_once) {
  // The local host resolves to ::1 first, then 127.0.0.1; only the IPv4
  // address listens here, so ::1 refuses and 127.0.0.1 must win.
  unique_fd server(bound_socket(AF_INET, 0, true));
  const int port = port_of(server.get());
  refc_obj<recording_connect_sink> sink(new recording_connect_sink);
  std::vector<std::string> lookups, attempts;
  {
    vexa_testing::manual_clock clock;  // the 500 ms timer never fires
    net_test::log_collector log(log_prefix);
    vexa::tcp_connect(sink, "", port);
    ASSERT_TRUE(sink->wait_outcome());
    lookups = log.starting("getaddrinfo ");
    attempts = log.starting("connect ");
  }
  EXPECT_EQ(sink->accepted_count(), 1u);
  EXPECT_EQ(lookups.at(0).rfind("getaddrinfo node=[(null)] ", 0), 0u);
  const std::vector<std::string> expected = {"connect " + ipv6_text(port), "connect " + ipv4_text(port)};
  EXPECT_EQ(attempts, expected);
}

TEST(tcp_connect, all_addresses_refused_fail_once_with_the_first_refusal) {
  // Bound but not listening: every connect is refused.
  unique_fd closed_v4(bound_socket(AF_INET, 0, false));
  const int port = port_of(closed_v4.get());
  refc_obj<recording_connect_sink> sink(new recording_connect_sink);
  std::vector<std::string> lines;
  {
    // The stagger timer never fires under this clock: the second address
    // is tried only because the first one was refused.
    vexa_testing::manual_clock clock;
    net_test::log_collector log(log_prefix);
    vexa::tcp_connect(sink, "", port);
    ASSERT_TRUE(sink->wait_outcome());
    lines = log.starting("connect ");
  }
  const std::vector<std::string> failures = {
      vexa::exception::system_error("socket_event", "connect", "111, Connection refused").description()};
  EXPECT_EQ(sink->failures(), failures);
  EXPECT_EQ(sink->accepted_count(), 0u);
  EXPECT_EQ(lines.size(), 2u);
}

TEST(tcp_connect, resolution_failures_and_bad_ports_fail_clearly) {
  struct Case {
    const char* host;
    int port;
    std::string pattern;
  };
  const Case cases[] = {
      {"nonexistent.invalid", 80, "getaddrinfo error: -?[0-9]+ '.+'"},
      {"127.0.0.1", -1, "invalid port -1"},
      {"127.0.0.1", 65536, "invalid port 65536"},
      {"127.0.0.1", 70000, "invalid port 70000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + std::to_string(c.port));
    refc_obj<recording_connect_sink> sink(new recording_connect_sink);
    vexa::tcp_connect(sink, c.host, c.port);
    ASSERT_TRUE(sink->wait_outcome());
    ASSERT_EQ(sink->failures().size(), 1u);
    EXPECT_TRUE(std::regex_match(sink->failures()[0], std::regex(c.pattern))) << sink->failures()[0];
  }
}

TEST(tcp_connect, a_failed_lookup_with_addrconfig_is_retried_without_it) {
  refc_obj<recording_connect_sink> sink(new recording_connect_sink);
  std::vector<std::string> lines;
  {
    net_test::log_collector log(log_prefix);
    vexa::tcp_connect(sink, "nonexistent.invalid", 80);
    ASSERT_TRUE(sink->wait_outcome());
    lines = log.starting("");
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("hints={ai_flags=AI_ADDRCONFIG,"), std::string::npos);
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("\\.\\.\\. error -[0-9]+, retrying without AI_ADDRCONFIG")))
      << lines[1];
  EXPECT_NE(lines[2].find("hints={ai_flags=0x0,"), std::string::npos);
}

TEST(tcp_connect, an_empty_address_list_fails_with_its_own_text) {
  refc_obj<recording_connect_sink> sink(new recording_connect_sink);
  vexa::connect_to_addresses(vexa::addrinfo_list(), sink);
  ASSERT_TRUE(sink->wait_outcome());
  const std::vector<std::string> expected = {"failed to start connection to any of the addresses provided by getaddrinfo"};
  EXPECT_EQ(sink->failures(), expected);
}

TEST(tcp_connect, after_a_success_no_further_attempt_starts) {
  unique_fd winner(bound_socket(AF_INET, 0, true));
  unique_fd second(bound_socket(AF_INET, 0, true));
  const addrinfo hints{AI_NUMERICHOST, AF_INET, SOCK_STREAM, IPPROTO_TCP, 0, nullptr, nullptr, nullptr};
  // Two entries: the winner, then the second listener.
  vexa::addrinfo_list list = vexa::getaddrinfo_with_retry("127.0.0.1", std::to_string(port_of(winner.get())).c_str(), &hints);
  vexa::addrinfo_list tail = vexa::getaddrinfo_with_retry("127.0.0.1", std::to_string(port_of(second.get())).c_str(), &hints);
  // freeaddrinfo frees entry by entry, so two results may be chained.
  list->ai_next = tail.release();

  refc_obj<recording_connect_sink> sink(new recording_connect_sink);
  vexa_testing::manual_clock clock;
  vexa::connect_to_addresses(std::move(list), sink);
  ASSERT_TRUE(sink->wait_outcome());
  EXPECT_EQ(sink->accepted_count(), 1u);
  EXPECT_TRUE(accept_pending(winner.get(), 0));

  // Past the stagger the second address would have been tried, had the
  // timer survived the success.
  clock.advance(2000);
  EXPECT_FALSE(accept_pending(second.get(), 300));
}

}  // namespace
