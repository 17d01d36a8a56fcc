#include "../../src/tcp/resolver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <string>
#include <vector>

#include "testing/log_catcher.h"
#include "testing/support.h"
#include "vexa-rpt/tcp/tcp.h"

namespace {

using vexa::addrinfo_debug_text;
using vexa::getaddrinfo_with_retry;
using vexa_testing::thrown_text;

const std::string log_prefix = "NetMT UNIX: ";

sockaddr_in ipv4_address(const char* text, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, text, &address.sin_addr);
  return address;
}

sockaddr_in6 ipv6_address(const char* text, int port, uint32_t flowinfo, uint32_t scope_id) {
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(static_cast<uint16_t>(port));
  address.sin6_flowinfo = flowinfo;
  address.sin6_scope_id = scope_id;
  inet_pton(AF_INET6, text, &address.sin6_addr);
  return address;
}

// Switches the resolver log for one test and back.
class resolver_log_switch {
public:
  explicit resolver_log_switch(uint8_t on) : saved_(vexa::g_netmt_tcpip_resolver_log) {
    vexa::g_netmt_tcpip_resolver_log = on;
  }
  ~resolver_log_switch() { vexa::g_netmt_tcpip_resolver_log = saved_; }
  resolver_log_switch(const resolver_log_switch&) = delete;
  resolver_log_switch& operator=(const resolver_log_switch&) = delete;

private:
  uint8_t saved_;
};

TEST(addrinfo_debug_text, names_fields_and_falls_back_to_hex) {
  sockaddr_in v4 = ipv4_address("127.0.0.1", 80);
  sockaddr_in6 v6 = ipv6_address("::1", 443, 0x12345, 2);
  sockaddr_in6 mapped = ipv6_address("::ffff:10.1.2.3", 65535, 0, 0);
  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  char canonical[] = "host.example";

  struct Case {
    const char* what;
    int flags, family, socktype, protocol;
    sockaddr* address;
    socklen_t length;
    char* canonname;
    const char* text;
  };
  const Case cases[] = {
      {"nothing set", 0, AF_UNSPEC, 0, 0, nullptr, 0, nullptr,
       "{ai_flags=0x0,ai_family=AF_UNSPEC,ai_socktype=0x0,ai_protocol=0x0,ai_addr={},ai_canonname=[]}"},
      {"listening hints", AI_PASSIVE, AF_UNSPEC, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, nullptr,
       "{ai_flags=AI_PASSIVE,ai_family=AF_UNSPEC,ai_socktype=SOCK_STREAM,ai_protocol=IPPROTO_TCP,ai_addr={},"
       "ai_canonname=[]}"},
      {"every named flag in order",
       AI_ADDRCONFIG | AI_ALL | AI_V4MAPPED | AI_NUMERICSERV | AI_NUMERICHOST | AI_CANONNAME | AI_PASSIVE, AF_INET,
       SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, nullptr,
       "{ai_flags=AI_PASSIVE|AI_CANONNAME|AI_NUMERICHOST|AI_NUMERICSERV|AI_V4MAPPED|AI_ALL|AI_ADDRCONFIG,"
       "ai_family=AF_INET,ai_socktype=SOCK_DGRAM,ai_protocol=IPPROTO_UDP,ai_addr={},ai_canonname=[]}"},
      {"unnamed bits alone", 0x1000, AF_UNIX, SOCK_RAW, IPPROTO_ICMP, nullptr, 0, nullptr,
       "{ai_flags=0x1000,ai_family=0x1,ai_socktype=0x3,ai_protocol=0x1,ai_addr={},ai_canonname=[]}"},
      {"unnamed bits after names", AI_ADDRCONFIG | 0x3000, AF_INET6, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, nullptr,
       "{ai_flags=AI_ADDRCONFIG|0x3000,ai_family=AF_INET6,ai_socktype=SOCK_STREAM,ai_protocol=IPPROTO_TCP,"
       "ai_addr={},ai_canonname=[]}"},
      {"IPv4 address", 0, AF_INET, SOCK_STREAM, IPPROTO_TCP, reinterpret_cast<sockaddr*>(&v4), sizeof v4, nullptr,
       "{ai_flags=0x0,ai_family=AF_INET,ai_socktype=SOCK_STREAM,ai_protocol=IPPROTO_TCP,"
       "ai_addr={ss_family=AF_INET,sin_addr=127.0.0.1,sin_port=80},ai_canonname=[]}"},
      {"IPv6 address with flow and scope", 0, AF_INET6, SOCK_STREAM, IPPROTO_TCP, reinterpret_cast<sockaddr*>(&v6),
       sizeof v6, nullptr,
       "{ai_flags=0x0,ai_family=AF_INET6,ai_socktype=SOCK_STREAM,ai_protocol=IPPROTO_TCP,"
       "ai_addr={ss_family=AF_INET6,sin6_addr=::1,sin6_port=443,sin6_flowinfo=0x12345,sin6_scope_id=0x2},"
       "ai_canonname=[]}"},
      {"IPv4-mapped address stays IPv6", 0, AF_INET6, SOCK_STREAM, IPPROTO_TCP,
       reinterpret_cast<sockaddr*>(&mapped), sizeof mapped, nullptr,
       "{ai_flags=0x0,ai_family=AF_INET6,ai_socktype=SOCK_STREAM,ai_protocol=IPPROTO_TCP,"
       "ai_addr={ss_family=AF_INET6,sin6_addr=::ffff:10.1.2.3,sin6_port=65535,sin6_flowinfo=0x0,"
       "sin6_scope_id=0x0},ai_canonname=[]}"},
      {"other family shows no address", 0, AF_UNIX, SOCK_STREAM, 0, reinterpret_cast<sockaddr*>(&local),
       sizeof local, nullptr,
       "{ai_flags=0x0,ai_family=0x1,ai_socktype=SOCK_STREAM,ai_protocol=0x0,ai_addr={ss_family=0x1},"
       "ai_canonname=[]}"},
      {"address of length 0", 0, AF_INET, SOCK_STREAM, IPPROTO_TCP, reinterpret_cast<sockaddr*>(&v4), 0, nullptr,
       "{ai_flags=0x0,ai_family=AF_INET,ai_socktype=SOCK_STREAM,ai_protocol=IPPROTO_TCP,ai_addr={},"
       "ai_canonname=[]}"},
      {"canonical name", AI_CANONNAME, AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, canonical,
       "{ai_flags=AI_CANONNAME,ai_family=AF_INET,ai_socktype=SOCK_STREAM,ai_protocol=IPPROTO_TCP,ai_addr={},"
       "ai_canonname=[host.example]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    addrinfo entry{};
    entry.ai_flags = c.flags;
    entry.ai_family = c.family;
    entry.ai_socktype = c.socktype;
    entry.ai_protocol = c.protocol;
    entry.ai_addr = c.address;
    entry.ai_addrlen = c.length;
    entry.ai_canonname = c.canonname;
    EXPECT_EQ(addrinfo_debug_text(entry), c.text);
  }
}

addrinfo stream_hints(int flags) {
  addrinfo hints{};
  hints.ai_flags = flags;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  return hints;
}

TEST(getaddrinfo_with_retry, logs_the_request_and_every_entry) {
  resolver_log_switch log_on(1);
  const addrinfo hints = stream_hints(AI_NUMERICHOST);
  vexa_testing::log_catcher log({log_prefix});
  const vexa::addrinfo_list list = getaddrinfo_with_retry("127.0.0.1", "8080", &hints);

  ASSERT_TRUE(list);
  EXPECT_EQ(list->ai_next, nullptr);
  ASSERT_EQ(list->ai_family, AF_INET);
  EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_port), 8080);
  const std::vector<std::string> expected = {
      log_prefix +
          "getaddrinfo node=[127.0.0.1] service=8080 hints={ai_flags=AI_NUMERICHOST,ai_family=AF_UNSPEC,"
          "ai_socktype=SOCK_STREAM,ai_protocol=IPPROTO_TCP,ai_addr={},ai_canonname=[]}",
      log_prefix + "... " + addrinfo_debug_text(*list),
  };
  EXPECT_EQ(log.lines, expected);
  EXPECT_NE(log.lines[1].find("ai_addr={ss_family=AF_INET,sin_addr=127.0.0.1,sin_port=8080}"), std::string::npos);
}

TEST(getaddrinfo_with_retry, absent_arguments_show_as_null) {
  resolver_log_switch log_on(1);
  vexa_testing::log_catcher log({log_prefix + "getaddrinfo "});
  const vexa::addrinfo_list list = getaddrinfo_with_retry(nullptr, "1", nullptr);
  ASSERT_TRUE(list);
  const std::vector<std::string> expected = {log_prefix + "getaddrinfo node=[(null)] service=1 hints=(null)"};
  EXPECT_EQ(log.lines, expected);
}

TEST(getaddrinfo_with_retry, failure_without_addrconfig_is_not_retried) {
  resolver_log_switch log_on(1);
  const addrinfo hints = stream_hints(AI_NUMERICHOST);
  vexa_testing::log_catcher log({log_prefix});
  const std::string text = thrown_text([&] { getaddrinfo_with_retry("not-a-number", "80", &hints); });

  EXPECT_EQ(text, "getaddrinfo error: " + std::to_string(EAI_NONAME) + " '" + gai_strerror(EAI_NONAME) + "'");
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].rfind(log_prefix + "getaddrinfo node=[not-a-number] service=80 ", 0), 0u);
}

TEST(getaddrinfo_with_retry, failure_with_addrconfig_is_retried_once_without_it) {
  resolver_log_switch log_on(1);
  const addrinfo hints = stream_hints(AI_NUMERICHOST | AI_ADDRCONFIG);
  vexa_testing::log_catcher log({log_prefix});
  const std::string text = thrown_text([&] { getaddrinfo_with_retry("not-a-number", "80", &hints); });

  EXPECT_EQ(text, "getaddrinfo error: " + std::to_string(EAI_NONAME) + " '" + gai_strerror(EAI_NONAME) + "'");
  const std::string request = log_prefix + "getaddrinfo node=[not-a-number] service=80 hints={ai_flags=";
  const std::string rest =
      ",ai_family=AF_UNSPEC,ai_socktype=SOCK_STREAM,ai_protocol=IPPROTO_TCP,ai_addr={},ai_canonname=[]}";
  const std::vector<std::string> expected = {
      request + "AI_NUMERICHOST|AI_ADDRCONFIG" + rest,
      log_prefix + "... error " + std::to_string(EAI_NONAME) + ", retrying without AI_ADDRCONFIG",
      request + "AI_NUMERICHOST" + rest,
  };
  EXPECT_EQ(log.lines, expected);
}

TEST(getaddrinfo_with_retry, writes_nothing_while_the_log_is_off) {
  resolver_log_switch log_off(0);
  const addrinfo hints = stream_hints(AI_NUMERICHOST | AI_ADDRCONFIG);
  vexa_testing::log_catcher log({log_prefix});
  EXPECT_TRUE(getaddrinfo_with_retry("::1", "80", &hints));
  thrown_text([&] { getaddrinfo_with_retry("not-a-number", "80", &hints); });
  EXPECT_TRUE(log.lines.empty());
}

TEST(port_service_text, accepts_only_ports_of_16_bits) {
  struct Case {
    int port;
    const char* text;
  };
  const Case cases[] = {
      {0, "no exception"},      {1, "no exception"},          {65535, "no exception"},
      {-1, "invalid port -1"}, {65536, "invalid port 65536"}, {70000, "invalid port 70000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    std::string service;
    EXPECT_EQ(vexa_testing::thrown_text_or_none([&] { service = vexa::port_service_text(c.port); }), c.text);
    if (!service.empty()) {
      EXPECT_EQ(service, std::to_string(c.port));
    }
  }
}

}  // namespace
