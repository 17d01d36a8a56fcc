#include "base/net/ip_address.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "base/core/exception.h"
#include "base/text/encoding.h"
#include "testing/support.h"

namespace {

using vexa::ip_address;
using vexa_testing::python_lines;
using vexa_testing::thrown_text;
using bytes4 = std::vector<unsigned char>;

std::string raw_text(const unsigned char* raw, size_t size) {
  return xstd::hexcode(reinterpret_cast<const char*>(raw), size);
}

TEST(IpAddress, Ipv4ToRaw) {
  struct Case {
    std::string text;
    bool ok;
    std::string raw;  // hex
  };
  const Case cases[] = {
      {"127.0.0.1", true, "7f000001"},
      {"0.0.0.0", true, "00000000"},
      {"255.255.255.255", true, "ffffffff"},
      {"192.168.1.20", true, "c0a80114"},
      // Shortened and octal/hex forms are what the system's numeric parser reads.
      {"127.1", true, "7f000001"},
      {"0x7f.1", true, "7f000001"},
      {"256.1.1.1", false, ""},
      {"1.2.3.4 ", false, ""},
      {" 1.2.3.4", false, ""},
      {"1.2.3.4.5", false, ""},
      {"1.2.3.4x", false, ""},
      {"", false, ""},
      {"localhost", false, ""},
      {"::1", false, ""},
      // An IPv4-mapped IPv6 text is IPv6, even where the C library would
      // read it as IPv4 too.
      {"::ffff:1.2.3.4", false, ""},
      {std::string("10.0.0.1\0.5", 11), false, ""},
      {"[1.2.3.4]", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    unsigned char raw[4] = {0xaa, 0xaa, 0xaa, 0xaa};
    EXPECT_EQ(ip_address::ipv4_to_raw_noexcept(raw, c.text), c.ok);
    EXPECT_EQ(raw_text(raw, 4), c.ok ? c.raw : "aaaaaaaa");
    EXPECT_EQ(ip_address::is_ipv4(c.text), c.ok);
    if (c.ok) {
      unsigned char thrown[4];
      ip_address::ipv4_to_raw(thrown, c.text);
      EXPECT_EQ(raw_text(thrown, 4), c.raw);
    } else {
      unsigned char thrown[4];
      EXPECT_EQ(thrown_text([&] { ip_address::ipv4_to_raw(thrown, c.text); }), "not ipv4");
    }
  }
}

TEST(IpAddress, Ipv6ToRaw) {
  struct Case {
    std::string text;
    bool ok;
    std::string raw;  // hex
  };
  const Case cases[] = {
      {"::1", true, "00000000000000000000000000000001"},
      {"::", true, "00000000000000000000000000000000"},
      {"2001:db8::1", true, "20010db8000000000000000000000001"},
      {"FE80::1", true, "fe800000000000000000000000000001"},
      {"::ffff:1.2.3.4", true, "00000000000000000000ffff01020304"},
      {"1:2:3:4:5:6:7:8", true, "00010002000300040005000600070008"},
      {"1:2:3:4:5:6:7::", true, "00010002000300040005000600070000"},
      // A scope the system accepts is read and dropped.
      {"fe80::1%1", true, "fe800000000000000000000000000001"},
      {"[::1]", false, ""},
      {"::1 ", false, ""},
      {"1::2::3", false, ""},
      {"12345::", false, ""},
      {"1:2:3:4:5:6:7:8:9", false, ""},
      {"127.0.0.1", false, ""},
      {"", false, ""},
      {"localhost", false, ""},
      {std::string("::1\0junk", 8), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    unsigned char raw[16];
    std::memset(raw, 0xaa, sizeof raw);
    EXPECT_EQ(ip_address::ipv6_to_raw_noexcept(raw, c.text), c.ok);
    EXPECT_EQ(raw_text(raw, 16), c.ok ? c.raw : std::string(32, 'a'));
    EXPECT_EQ(ip_address::is_ipv6(c.text), c.ok);
    if (!c.ok) {
      EXPECT_EQ(thrown_text([&] { ip_address::ipv6_to_raw(raw, c.text); }), "not ipv6");
    }
  }
}

TEST(IpAddress, IsIpTakesEitherFamily) {
  struct Case {
    std::string text;
    bool ip;
  };
  const Case cases[] = {
      {"127.0.0.1", true}, {"::1", true}, {"::ffff:1.2.3.4", true}, {"1.2.3", true},
      {"[::1]", false},    {"", false},   {"host", false},          {"1.2.3.4:80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ip_address::is_ip(c.text), c.ip);
  }
}

TEST(IpAddress, RawToText) {
  const unsigned char v4[4] = {10, 0, 200, 1};
  EXPECT_EQ(ip_address::ipv4_from_raw_noexcept(v4), "10.0.200.1");
  EXPECT_EQ(ip_address::ipv4_from_raw(v4), "10.0.200.1");
  struct Case {
    unsigned char raw[16];
    std::string text;
  };
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{}, "::"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, "2001:db8::1:0:0:1"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 168, 1, 1}, "::ffff:192.168.1.1"},
      {{0, 1, 0, 0, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7}, "1:0:2:3:4:5:6:7"},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0xab, 0xcd, 0, 0, 0, 0, 0, 0}, "fe80::abcd:0:0:0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ip_address::ipv6_from_raw_noexcept(c.raw), c.text);
    EXPECT_EQ(ip_address::ipv6_from_raw(c.raw), c.text);
  }
}

TEST(IpAddress, Ipv4FromMappedIpv6) {
  const unsigned char mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4};
  const unsigned char compatible[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
  const unsigned char other[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 1, 2, 3, 4};
  unsigned char out[4] = {9, 9, 9, 9};
  EXPECT_FALSE(ip_address::ipv4_from_ipv6_raw_noexcept(out, compatible));
  EXPECT_FALSE(ip_address::ipv4_from_ipv6_raw_noexcept(out, other));
  EXPECT_EQ(raw_text(out, 4), "09090909");
  EXPECT_TRUE(ip_address::ipv4_from_ipv6_raw_noexcept(out, mapped));
  EXPECT_EQ(raw_text(out, 4), "01020304");
}

TEST(IpAddress, ApplyBits) {
  struct Case {
    int bits;
    std::string v4, v6;  // hex of 255.255.255.255 and of all-ones IPv6 after the call
  };
  const Case cases[] = {
      {32, "ffffffff", std::string(8, 'f') + std::string(24, '0')},
      {33, "ffffffff", "ffffffff80" + std::string(22, '0')},
      {200, "ffffffff", std::string(32, 'f')},
      {128, "ffffffff", std::string(32, 'f')},
      {127, "ffffffff", std::string(31, 'f') + "e"},
      {24, "ffffff00", "ffffff" + std::string(26, '0')},
      {12, "fff00000", "fff" + std::string(29, '0')},
      {1, "80000000", "8" + std::string(31, '0')},
      {7, "fe000000", "fe" + std::string(30, '0')},
      {0, "00000000", std::string(32, '0')},
      {-5, "00000000", std::string(32, '0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    unsigned char v4[4];
    std::memset(v4, 0xff, sizeof v4);
    ip_address::ipv4_apply_bits_raw(v4, c.bits);
    EXPECT_EQ(raw_text(v4, 4), c.v4);
    unsigned char v6[16];
    std::memset(v6, 0xff, sizeof v6);
    ip_address::ipv6_apply_bits_raw(v6, c.bits);
    EXPECT_EQ(raw_text(v6, 16), c.v6);
  }
}

TEST(IpAddress, MasksOnRawIpv4) {
  unsigned char address[4] = {192, 168, 37, 200};
  const unsigned char mask[4] = {255, 255, 240, 0};
  ip_address::ipv4_apply_mask_raw(address, mask);
  EXPECT_EQ(ip_address::ipv4_from_raw_noexcept(address), "192.168.32.0");

  struct Case {
    unsigned char address[4], network[4], mask[4];
    bool match;
  };
  const Case cases[] = {
      {{192, 168, 37, 200}, {192, 168, 32, 0}, {255, 255, 240, 0}, true},
      {{192, 168, 48, 1}, {192, 168, 32, 0}, {255, 255, 240, 0}, false},
      {{1, 2, 3, 4}, {9, 9, 9, 9}, {0, 0, 0, 0}, true},
      {{1, 2, 3, 4}, {1, 2, 3, 4}, {255, 255, 255, 255}, true},
      {{1, 2, 3, 5}, {1, 2, 3, 4}, {255, 255, 255, 255}, false},
      // A mask need not be contiguous: only the bits it sets count.
      {{0x0f, 0, 0, 1}, {0xff, 0, 0, 0}, {0x0f, 0, 0, 0}, true},
      {{0x0e, 0, 0, 1}, {0xff, 0, 0, 0}, {0x0f, 0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(raw_text(c.address, 4) + " " + raw_text(c.network, 4) + " " + raw_text(c.mask, 4));
    EXPECT_EQ(ip_address::match_ipv4_net_raw(c.address, c.network, c.mask), c.match);
  }
}

TEST(IpAddress, Cleanup) {
  struct Case {
    std::string text;
    bool map_ipv4;
    std::string clean;
  };
  const Case cases[] = {
      {"::ffff:10.0.0.1", true, "10.0.0.1"},
      {"::ffff:10.0.0.1", false, "::ffff:10.0.0.1"},
      {"::FFFF:0A00:0001", true, "10.0.0.1"},
      {"0:0:0:0:0:0:0:1", true, "::1"},
      {"2001:DB8:0:0:0:0:0:1", false, "2001:db8::1"},
      {"127.1", true, "127.0.0.1"},
      {"127.0.0.1", false, "127.0.0.1"},
      {"::1.2.3.4", true, "::1.2.3.4"},
      {"host.example", true, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + (c.map_ipv4 ? " mapped" : ""));
    EXPECT_EQ(ip_address::cleanup_noexcept(c.text, c.map_ipv4), c.clean);
    if (c.clean.empty()) {
      EXPECT_EQ(thrown_text([&] { ip_address::cleanup(c.text, c.map_ipv4); }), "not ip");
    } else {
      EXPECT_EQ(ip_address::cleanup(c.text, c.map_ipv4), c.clean);
    }
  }
}

TEST(IpAddress, IsEqual) {
  struct Case {
    std::string a, b;
    bool map_ipv4, equal;
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1", false, true},
      {"10.0.0.1", "10.0.0.2", false, false},
      {"10.0.0.1", "::ffff:10.0.0.1", false, false},
      {"10.0.0.1", "::ffff:10.0.0.1", true, true},
      {"::ffff:10.0.0.1", "10.0.0.1", true, true},
      {"::ffff:10.0.0.2", "10.0.0.1", true, false},
      // Only the IPv4-mapped form equals an IPv4 address.
      {"::10.0.0.1", "10.0.0.1", true, false},
      {"::1", "0:0::1", false, true},
      {"::1", "127.0.0.1", true, false},
      {"127.1", "127.0.0.1", false, true},
      {"host", "host", true, false},
      {"", "", true, false},
      {"10.0.0.1", "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b + (c.map_ipv4 ? " mapped" : ""));
    EXPECT_EQ(ip_address::is_equal_noexcept(c.a, c.b, c.map_ipv4), c.equal);
  }
}

TEST(IpAddress, InRange) {
  struct Case {
    std::string address, low, high;
    bool map_ipv4, inside;
  };
  const Case cases[] = {
      {"10.0.0.5", "10.0.0.1", "10.0.0.9", false, true},
      {"10.0.0.1", "10.0.0.1", "10.0.0.9", false, true},
      {"10.0.0.9", "10.0.0.1", "10.0.0.9", false, true},
      {"10.0.0.10", "10.0.0.1", "10.0.0.9", false, false},
      {"10.0.0.0", "10.0.0.1", "10.0.0.9", false, false},
      // Bytes compare as unsigned numbers from the first on.
      {"10.0.1.0", "10.0.0.255", "10.0.2.0", false, true},
      {"200.0.0.0", "100.0.0.0", "250.0.0.0", false, true},
      {"10.0.0.5", "10.0.0.9", "10.0.0.1", false, false},
      {"10.0.0.5", "10.0.0.5", "10.0.0.5", false, true},
      {"::ffff:10.0.0.5", "10.0.0.1", "10.0.0.9", false, false},
      {"::ffff:10.0.0.5", "10.0.0.1", "10.0.0.9", true, true},
      {"10.0.0.5", "::ffff:10.0.0.1", "10.0.0.9", true, true},
      {"10.0.0.5", "10.0.0.1", "10.0.0.9", true, true},
      {"10.0.0.5", "::", "::1", true, false},
      {"fe80::5", "fe80::1", "fe80::ffff", false, true},
      {"fe80::1:0", "fe80::1", "fe80::ffff", false, false},
      {"x", "10.0.0.1", "10.0.0.9", true, false},
      {"10.0.0.5", "10.0.0.1", "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.low + " <= " + c.address + " <= " + c.high + (c.map_ipv4 ? " mapped" : ""));
    EXPECT_EQ(ip_address::in_range_noexcept(c.address, c.low, c.high, c.map_ipv4), c.inside);
  }
}

TEST(IpAddress, MatchNet) {
  struct Case {
    std::string address, network;
    int bits;
    bool map_ipv4, match;
  };
  const Case cases[] = {
      {"192.168.1.7", "192.168.0.0", 16, false, true},
      {"192.168.1.7", "192.168.0.0", 24, false, false},
      {"192.168.1.7", "192.168.0.0", 23, false, true},
      {"192.168.2.7", "192.168.0.0", 23, false, false},
      {"192.168.1.7", "192.168.1.7", 32, false, true},
      {"192.168.1.7", "192.168.1.6", 32, false, false},
      {"192.168.1.7", "192.168.1.6", 40, false, false},
      {"192.168.1.7", "192.168.1.6", 31, false, true},
      {"1.2.3.4", "200.0.0.0", 0, false, true},
      // A negative prefix matches nothing.
      {"1.2.3.4", "1.2.3.4", -1, false, false},
      {"192.168.1.7", "::ffff:192.168.0.0", 112, true, true},
      {"192.168.1.7", "::ffff:192.168.0.0", 112, false, false},
      {"::ffff:10.1.2.3", "10.0.0.0", 8, true, true},
      {"::ffff:11.1.2.3", "10.0.0.0", 8, true, false},
      {"::ffff:10.1.2.3", "10.0.0.0", 8, false, false},
      {"::ffff:10.1.2.3", "10.1.2.3", 1000, true, true},
      {"::ffff:10.1.2.4", "10.1.2.3", 1000, true, false},
      {"fe80::1234", "fe80::", 10, false, true},
      {"fec0::1", "fe80::", 10, false, false},
      {"2001:db8::1", "2001:db8::", 32, false, true},
      {"2001:db9::1", "2001:db8::", 32, false, false},
      {"name", "10.0.0.0", 8, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address + " in " + c.network + "/" + std::to_string(c.bits) + (c.map_ipv4 ? " mapped" : ""));
    EXPECT_EQ(ip_address::match_net_noexcept(c.address, c.network, c.bits, c.map_ipv4), c.match);
  }
}

TEST(IpAddress, NetworkClasses) {
  struct Case {
    std::string address;
    bool localhost, link_local, private_net;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false, false},
      {"127.255.255.254", true, false, false},
      {"128.0.0.1", false, false, false},
      {"126.255.255.255", false, false, false},
      {"::ffff:127.0.0.1", true, false, false},
      {"::1", true, false, false},
      {"::2", false, false, false},
      {"::", false, false, false},
      {"::127.0.0.1", false, false, false},
      {"169.254.0.5", false, false, false},
      {"169.254.1.5", false, true, false},
      {"169.254.254.255", false, true, false},
      {"169.254.255.1", false, false, false},
      {"169.253.1.1", false, false, false},
      {"::ffff:169.254.1.5", false, true, false},
      {"fe80::1", false, true, false},
      {"febf:ffff::1", false, true, false},
      {"fec0::1", false, false, false},
      {"10.0.0.0", false, false, true},
      {"10.255.255.255", false, false, true},
      {"11.0.0.1", false, false, false},
      {"172.16.0.1", false, false, true},
      {"172.31.255.255", false, false, true},
      {"172.32.0.1", false, false, false},
      {"172.15.255.255", false, false, false},
      {"192.168.0.1", false, false, true},
      {"192.169.0.1", false, false, false},
      {"::ffff:10.1.1.1", false, false, true},
      {"fc00::1", false, false, true},
      {"fdff:ffff::1", false, false, true},
      {"fe00::1", false, false, false},
      {"8.8.8.8", false, false, false},
      {"2001:db8::1", false, false, false},
      {"localhost", false, false, false},
      {"", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(ip_address::is_network_noexcept(c.address, ip_address::localhost), c.localhost);
    EXPECT_EQ(ip_address::is_network_noexcept(c.address, ip_address::link_local), c.link_local);
    EXPECT_EQ(ip_address::is_network_noexcept(c.address, ip_address::private_net), c.private_net);
    EXPECT_EQ(ip_address::is_network_noexcept(c.address, ip_address::intranet),
              c.localhost || c.link_local || c.private_net);
  }
}

TEST(IpAddressDeathTest, UnknownNetworkTypeEndsTheProcess) {
  EXPECT_DEATH(ip_address::is_network_noexcept("127.0.0.1", static_cast<ip_address::network_type>(4)), "");
}

TEST(Hostport, Parse) {
  struct Case {
    std::string text;
    int32_t default_port;
    std::string host;
    int32_t port;
  };
  const Case cases[] = {
      {"[2001:db8::1]:8080", 0, "2001:db8::1", 8080},
      {"[2001:db8::1]", 443, "2001:db8::1", 443},
      {"[2001:DB8:0::1]:1", 0, "2001:db8::1", 1},
      {"10.0.0.1:80", 0, "10.0.0.1", 80},
      {"server:abc", 7, "server", 7},
      {"server", 7, "server", 7},
      {"server:", 7, "server", 7},
      {"server: 81x", 7, "server", 81},
      {"[::ffff:192.168.1.1]:22", 0, "192.168.1.1", 22},
      {"::1", 5, "::1", 5},
      {"fe80::1:80", 9, "fe80::1:80", 9},
      {"::ffff:10.0.0.1", 3, "10.0.0.1", 3},
      {"127.1:80", 0, "127.0.0.1", 80},
      {"[name]:80", 0, "name", 80},
      {"[1.2.3.4]:80", 0, "1.2.3.4", 80},
      {"[::1]x:80", 4, "::1", 4},
      {"[::1]:", 4, "::1", 4},
      {"a:1:2", 0, "a", 1},
      {"]x[:5", 0, "]x[", 5},
      {"[::1", 6, "[", 6},
      {"", 6, "", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const vexa::hostport parsed = vexa::hostport::parse(c.text, c.default_port);
    EXPECT_EQ(parsed.host, c.host);
    EXPECT_EQ(parsed.port, c.port);
  }
}

TEST(Hostport, Make) {
  struct Case {
    std::string host;
    int32_t port;
    std::string text;
  };
  const Case cases[] = {
      {"::ffff:10.0.0.1", 80, "10.0.0.1:80"},
      {"::1", 443, "[::1]:443"},
      {"0:0::1", 0, "::1"},
      {"name", 0, "name"},
      {"name", 8080, "name:8080"},
      {"127.1", 5, "127.0.0.1:5"},
      {"10.0.0.1", 0, "10.0.0.1"},
      {"FE80::1", 1, "[fe80::1]:1"},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + std::to_string(c.port));
    EXPECT_EQ(vexa::hostport::make(c.host, c.port), c.text);
  }
}

TEST(Hostport, MakeThenParseGivesTheParts) {
  for (const std::string host : {"::1", "2001:db8::7", "10.1.2.3", "server.example"}) {
    SCOPED_TRACE(host);
    const vexa::hostport back = vexa::hostport::parse(vexa::hostport::make(host, 4242), 0);
    EXPECT_EQ(back.host, host);
    EXPECT_EQ(back.port, 4242);
  }
}

TEST(Resolver, NumericAndLocalNames) {
  uint32_t address = 0;
  EXPECT_EQ(getAddrFromName("127.0.0.1", &address), 0);
  EXPECT_EQ(address, 0x7f000001u);
  EXPECT_EQ(getAddrFromName("10.1.2.3", &address), 0);
  EXPECT_EQ(address, 0x0a010203u);
  EXPECT_EQ(getAddrFromName("localhost", &address), 0);
  EXPECT_EQ(address >> 24, 127u);
  address = 5;
  EXPECT_EQ(getAddrFromName(nullptr, &address), -1);
  EXPECT_EQ(getAddrFromName("", &address), -1);
  EXPECT_EQ(address, 5u);

  EXPECT_EQ(vexa::get_iaddr("192.168.0.1"), 0xc0a80001u);
  struct Failure {
    std::string name;
  };
  const Failure failures[] = {{""}, {std::string("127.0.0.1\0x", 11)}};
  for (const Failure& f : failures) {
    SCOPED_TRACE(::testing::PrintToString(f.name));
    EXPECT_EQ(thrown_text([&] { vexa::get_iaddr(f.name); }), "Unknown host " + f.name);
  }
}

TEST(Resolver, GetHostport) {
  struct Case {
    std::string text;
    uint16_t default_port;
    uint32_t address;
    uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", 5, 0x7f000001u, 8080},
      {"127.0.0.1", 5, 0x7f000001u, 5},
      {"10.0.0.2:abc", 5, 0x0a000002u, 0},
      {"10.0.0.2:", 5, 0x0a000002u, 0},
      {"10.0.0.2: 22", 5, 0x0a000002u, 22},
      {"10.0.0.2:70000", 5, 0x0a000002u, 70000 & 0xffff},
      {"localhost", 5, 0x7f000001u, 5},
      {"localhost:x", 5, 0x7f000001u, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const tIProcessId id = vexa::get_hostport(c.text, c.default_port);
    EXPECT_EQ(id.address, c.address);
    EXPECT_EQ(id.port, c.port);
  }
  EXPECT_EQ(thrown_text([] { vexa::get_hostport(":80", 1); }), "Unknown host ");
}

// Python's ipaddress is an independent reading of the same address texts.
// It is stricter about forms this parser takes from the system (127.1,
// leading zeros), so the texts compared here are the canonical ones.
class PythonAgreement : public ::testing::Test {
protected:
  std::mt19937 random{7177};

  unsigned char random_byte() { return static_cast<unsigned char>(random() % 256); }

  // Random IPv6 bytes with many zero groups, so that compression shows.
  std::string random_ipv6_hex() {
    unsigned char raw[16];
    for (int group = 0; group < 8; ++group) {
      const bool zero = random() % 5 < 2;
      raw[2 * group] = zero ? 0 : random_byte();
      raw[2 * group + 1] = zero ? 0 : random_byte();
    }
    if (random() % 8 == 0) std::memcpy(raw, "\0\0\0\0\0\0\0\0\0\0\xff\xff", 12);
    return raw_text(raw, 16);
  }
};

TEST_F(PythonAgreement, Ipv6TextsParseAndPrintAlike) {
  std::vector<std::string> input;
  for (int i = 0; i < 400; ++i) input.push_back(random_ipv6_hex());
  const auto output = python_lines(R"(
import ipaddress, sys
for line in sys.stdin:
    a = ipaddress.IPv6Address(bytes.fromhex(line.strip()))
    print(str(a) + " " + a.exploded)
)",
                                 input);
  ASSERT_EQ(output.size(), input.size());
  std::vector<std::string> printed;
  for (size_t i = 0; i < input.size(); ++i) {
    SCOPED_TRACE(input[i]);
    const std::string& line = output[i];
    const std::string compressed = line.substr(0, line.find(' '));
    const std::string exploded = line.substr(line.find(' ') + 1);
    unsigned char raw[16];
    ASSERT_TRUE(ip_address::ipv6_to_raw_noexcept(raw, compressed));
    EXPECT_EQ(raw_text(raw, 16), input[i]);
    ASSERT_TRUE(ip_address::ipv6_to_raw_noexcept(raw, exploded));
    EXPECT_EQ(raw_text(raw, 16), input[i]);
    const std::string ours = ip_address::ipv6_from_raw_noexcept(raw);
    printed.push_back(ours);
    // With the first 80 bits zero the address is printed with a dotted
    // IPv4 tail, which Python does not do; those are checked by reading
    // them back below.
    if (input[i].compare(0, 20, std::string(20, '0')) != 0) {
      EXPECT_EQ(ours, compressed);
    }
  }
  const auto reread = python_lines(R"(
import ipaddress, sys
for line in sys.stdin:
    print(ipaddress.IPv6Address(line.strip()).packed.hex())
)",
                                 printed);
  EXPECT_EQ(reread, input);
}

TEST_F(PythonAgreement, Ipv4TextsParseAndPrintAlike) {
  std::vector<std::string> input;
  for (int i = 0; i < 300; ++i) {
    unsigned char raw[4] = {random_byte(), random_byte(), random_byte(), random_byte()};
    input.push_back(raw_text(raw, 4));
  }
  const auto output = python_lines(R"(
import ipaddress, sys
for line in sys.stdin:
    print(ipaddress.IPv4Address(bytes.fromhex(line.strip())))
)",
                                 input);
  ASSERT_EQ(output.size(), input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    SCOPED_TRACE(output[i]);
    unsigned char raw[4];
    ASSERT_TRUE(ip_address::ipv4_to_raw_noexcept(raw, output[i]));
    EXPECT_EQ(raw_text(raw, 4), input[i]);
    EXPECT_EQ(ip_address::ipv4_from_raw_noexcept(raw), output[i]);
  }
}

// Candidate texts in the canonical alphabet, many of them invalid: both
// readers must accept and reject the same ones.
TEST_F(PythonAgreement, AcceptanceOfCandidateTexts) {
  std::vector<std::string> input;
  for (int i = 0; i < 300; ++i) {
    std::string quad;
    for (int part = 0; part < 4; ++part) {
      if (part) quad += '.';
      quad += std::to_string(random() % 300);
    }
    input.push_back(quad);
  }
  const char hex[] = "0123456789abcdefABCDEF";
  for (int i = 0; i < 600; ++i) {
    const int groups = 5 + static_cast<int>(random() % 5);
    const int gap = static_cast<int>(random() % (groups + 3));
    std::string text;
    for (int group = 0; group < groups; ++group) {
      if (group == gap) text += group == 0 ? "::" : ":";
      if (group) text += ':';
      const int digits = 1 + static_cast<int>(random() % 5);
      for (int d = 0; d < digits; ++d) text += hex[random() % (sizeof hex - 1)];
    }
    if (gap == groups) text += "::";
    input.push_back(text);
  }
  const auto output = python_lines(R"(
import ipaddress, sys
for line in sys.stdin:
    text = line.strip()
    kinds = ""
    for kind, reader in (("4", ipaddress.IPv4Address), ("6", ipaddress.IPv6Address)):
        try:
            reader(text)
            kinds += kind
        except ValueError:
            pass
    print(kinds or "-")
)",
                                 input);
  ASSERT_EQ(output.size(), input.size());
  int accepted = 0;
  for (size_t i = 0; i < input.size(); ++i) {
    SCOPED_TRACE(input[i]);
    std::string ours;
    if (ip_address::is_ipv4(input[i])) ours += "4";
    if (ip_address::is_ipv6(input[i])) ours += "6";
    if (ours.empty()) ours = "-";
    if (ours != "-") ++accepted;
    EXPECT_EQ(ours, output[i]);
  }
  // The candidates must hold both kinds, or the comparison says little.
  EXPECT_GT(accepted, 200);
  EXPECT_LT(accepted, 800);
}

TEST(Robustness, GarbageTexts) {
  std::mt19937 random(99);
  const std::string alphabet = "0123456789abcdefABCDEF:.[]%x ";
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const int length = static_cast<int>(random() % 48);
    for (int i = 0; i < length; ++i) {
      text += (random() % 8 == 0) ? static_cast<char>(random() % 256) : alphabet[random() % alphabet.size()];
    }
    SCOPED_TRACE(::testing::PrintToString(text));
    const std::string clean = ip_address::cleanup_noexcept(text, round % 2 == 0);
    EXPECT_EQ(clean.empty(), !ip_address::is_ipv4(text) && !ip_address::is_ipv6(text));
    if (!clean.empty()) {
      EXPECT_TRUE(ip_address::is_equal_noexcept(clean, text, true));
    }
    ip_address::in_range_noexcept(text, "0.0.0.0", text, true);
    ip_address::match_net_noexcept(text, text, static_cast<int>(random() % 140), true);
    ip_address::is_network_noexcept(text, ip_address::intranet);
    const vexa::hostport parsed = vexa::hostport::parse(text, 1);
    vexa::hostport::make(parsed.host, parsed.port);
  }
}

}  // namespace
