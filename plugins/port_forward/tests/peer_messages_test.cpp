#include "port_forward/peer_messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/core/exception.h"
#include "base/net-buffers/packet.h"

namespace {

using quor_port_forward::peer_message;
using quor_port_forward::read_peer_message;

netbuf packet_of(const std::function<void(netbuf&)>& fields, const char* command) {
  netbuf out;
  fields(out);
  vexa_packet<std::string>::push(out, command);
  return out;
}

TEST(PeerMessages, EachCommandReadsItsFieldsFromTheEnd) {
  struct Case {
    const char* name;
    netbuf packet;
    std::function<void(const peer_message&)> check;
  };
  quorjson::element rule;
  rule["url"].make_string() = "ssh://localhost:22";
  const Case cases[] = {
      {"ready", packet_of([](netbuf& p) {
         vexa_packet<bool>::push(p, true);
         vexa_packet<bool>::push(p, false);
         vexa_packet<bool>::push(p, true);
       }, "ready"),
       [](const peer_message& m) { EXPECT_TRUE(m.listen && !m.connect && m.allow_remote_address); }},
      {"relayed bytes are what stands before the id", packet_of([](netbuf& p) {
         p.append(std::string("\x00\xff payload", 10));
         vexa_packet<unsigned long long>::push(p, 7);
       }, "r"),
       [](const peer_message& m) {
         EXPECT_EQ(m.id, 7u);
         EXPECT_EQ(m.data.to_string(), std::string("\x00\xff payload", 10));
       }},
      {"a count", packet_of([](netbuf& p) {
         vexa_packet<unsigned long long>::push(p, 3);
         vexa_packet<unsigned long long>::push(p, 9);
       }, "a"),
       [](const peer_message& m) {
         EXPECT_EQ(m.count, 3u);
         EXPECT_EQ(m.id, 9u);
       }},
      {"close with a reason", packet_of([](netbuf& p) {
         vexa_packet<std::string>::push(p, "remote closed");
         vexa_packet<unsigned long long>::push(p, 4);
       }, "close"),
       [](const peer_message& m) { EXPECT_EQ(m.reason, "remote closed"); }},
      {"close without one", packet_of([](netbuf& p) { vexa_packet<unsigned long long>::push(p, 4); }, "close"),
       [](const peer_message& m) { EXPECT_EQ(m.reason, ""); }},
      {"connect", packet_of([](netbuf& p) {
         vexa_packet<int>::push(p, 3389);
         vexa_packet<std::string>::push(p, "127.0.0.1");
         vexa_packet<unsigned long long>::push(p, 2);
       }, "connect"),
       [](const peer_message& m) { EXPECT_EQ(m.address + ":" + std::to_string(m.port), "127.0.0.1:3389"); }},
      {"a rule to start", packet_of([&](netbuf& p) {
         rule.push(p);
         vexa_packet<std::string>::push(p, "rule");
       }, "start"),
       [&](const peer_message& m) { EXPECT_TRUE(m.rule.equal(rule)); }},
      {"an unknown command", packet_of([](netbuf& p) { p.append(std::string("junk")); }, "later"),
       [](const peer_message& m) { EXPECT_EQ(m.command, "later"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    netbuf packet = c.packet;
    c.check(read_peer_message(packet));
  }
}

TEST(PeerMessages, APacketThatEndsEarlyIsRefused) {
  const char* const commands[] = {"ready", "r", "a", "connect", "my_ports", "start"};
  for (const char* command : commands) {
    SCOPED_TRACE(command);
    netbuf packet = packet_of([](netbuf&) {}, command);
    EXPECT_THROW(read_peer_message(packet), vexa::exception);
  }
  // A count of texts far beyond what the packet holds.
  netbuf ports = packet_of([](netbuf& p) { vexa_packet<unsigned long long>::push(p, 1ULL << 60); }, "my_ports");
  EXPECT_THROW(read_peer_message(ports), vexa::exception);
}

}  // namespace
