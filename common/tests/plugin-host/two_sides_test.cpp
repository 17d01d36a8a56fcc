/*
 * Runs two probe plug-ins over a linked desk and client pair and checks what each side's probe
 * records. A test sends on a probe's first socket, that side's transport counts the packet and
 * passes, holds or drops it, and the opposite probe logs an arrival as a "received " event. The
 * logs belong to the fixture and the plug-in factories find them through a global map, so the map
 * has to be filled before a plug-in is connected.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "probe_plugin.h"
#include "two_sides.h"

// The two-side fixture that session plug-ins' tests run on: what one side's
// socket sends reaches the other's socket of the same name, whole and in
// order, unless the test holds or drops it.

namespace {

// The events of each side's probe plug-in, by side and plug-in name.
std::map<std::string, probe_plugin::events*> g_events;

template <const char* Name>
plugin_abi::session_plugin_ifc* probe_factory(plugin_abi::session_program_ifc* program) {
  // On the client side with probe_b this gives "client.probe_b"; at() throws if the fixture has
  // not registered that key.
  const std::string key = std::string(program->is_client() ? "client." : "desk.") + Name;
  return new probe_plugin::session_object(*g_events.at(key));
}

// Named arrays, because a string literal cannot be a template argument.
constexpr char k_probe_a[] = "probe_a";
constexpr char k_probe_b[] = "probe_b";

class two_sides_test : public ::testing::Test {
protected:
  void SetUp() override {
    // probe_b is registered too, though one test alone connects it. Map nodes do not move, so the
    // stored addresses stay valid.
    for (const char* name : {"desk.probe_a", "client.probe_a", "desk.probe_b", "client.probe_b"}) {
      g_events[name] = &events_[name];
    }
    sides_.add(k_probe_a, probe_factory<k_probe_a>);
    ASSERT_TRUE(sides_.connect(k_probe_a));
  }
  // The pointers lead into this fixture's events_, which is destroyed soon after.
  void TearDown() override { g_events.clear(); }

  // Sends bytes on the side's probe socket, as its plug-in does.
  void send(two_sides::side& from, const std::string& name, const std::string& bytes) {
    auto& probe = static_cast<probe_plugin::session_object&>(from.plugin(name));
    // A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_EQ(0, probe.first_socket()->send(bytes));
  }
  std::vector<std::string> received(const std::string& key) { return events_[key].with("received "); }

  // Declared before sides_ and so destroyed after it, which keeps the logs alive while the pair is
  // torn down.
  std::map<std::string, probe_plugin::events> events_;
  two_sides::pair sides_;
};

TEST_F(two_sides_test, packets_arrive_whole_and_in_order_both_ways) {
  EXPECT_EQ((std::vector<std::string>{"create_socket", "start"}), events_["desk.probe_a"].list());
  send(sides_.desk, k_probe_a, "one");
  send(sides_.desk, k_probe_a, "");
  send(sides_.desk, k_probe_a, "three");
  send(sides_.client, k_probe_a, "back");
  EXPECT_EQ((std::vector<std::string>{"one", "", "three"}), received("client.probe_a"));
  EXPECT_EQ((std::vector<std::string>{"back"}), received("desk.probe_a"));
  EXPECT_EQ(3u, sides_.desk.transport(k_probe_a).count());
  EXPECT_EQ((std::vector<std::string>{"back"}), sides_.client.transport(k_probe_a).sent());
}

TEST_F(two_sides_test, held_packets_wait_and_nothing_overtakes_them) {
  two_sides::loopback& desk = sides_.desk.transport(k_probe_a);
  // The matching packet still passes and holding starts behind it: "b" arrives, "c" waits until
  // release_held(), and "d" follows it.
  desk.hold_after([](const std::string& bytes) { return bytes == "b"; });
  send(sides_.desk, k_probe_a, "a");
  send(sides_.desk, k_probe_a, "b");
  send(sides_.desk, k_probe_a, "c");
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), received("client.probe_a"));
  desk.release_held();
  send(sides_.desk, k_probe_a, "d");
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "d"}), received("client.probe_a"));
  EXPECT_EQ(4u, desk.count());
}

TEST_F(two_sides_test, dropped_packets_are_counted_but_never_delivered) {
  two_sides::loopback& client = sides_.client.transport(k_probe_a);
  client.drop(true);
  send(sides_.client, k_probe_a, "lost 1");
  send(sides_.client, k_probe_a, "lost 2");
  client.drop(false);
  send(sides_.client, k_probe_a, "kept");
  EXPECT_EQ((std::vector<std::string>{"kept"}), received("desk.probe_a"));
  EXPECT_EQ(2u, client.dropped());
  // Dropped packets count as well: two lost and one kept make 3.
  EXPECT_EQ(3u, client.count());
}

TEST_F(two_sides_test, sockets_link_only_with_the_same_name_and_stop_alone) {
  sides_.add(k_probe_b, probe_factory<k_probe_b>);
  ASSERT_TRUE(sides_.connect(k_probe_b));
  send(sides_.desk, k_probe_b, "for b");
  send(sides_.desk, k_probe_a, "for a");
  EXPECT_EQ((std::vector<std::string>{"for b"}), received("client.probe_b"));
  EXPECT_EQ((std::vector<std::string>{"for a"}), received("client.probe_a"));

  sides_.client.stop(k_probe_b);
  EXPECT_TRUE(events_["client.probe_b"].wait_for("stop"));
  EXPECT_TRUE(events_["client.probe_a"].with("stop").empty());
  // A stopped side's packets reach no one; the other name still links.
  send(sides_.client, k_probe_b, "after stop");
  send(sides_.client, k_probe_a, "still linked");
  EXPECT_TRUE(received("desk.probe_b").empty());
  EXPECT_EQ((std::vector<std::string>{"still linked"}), received("desk.probe_a"));
}

}  // namespace
