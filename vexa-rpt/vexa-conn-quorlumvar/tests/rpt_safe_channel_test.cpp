#include "vexa-conn-quorlumvar/rpt_safe_channel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/hash.h"
#include "base/locks.h"
#include "base/packet.h"
#include "support/carrier_harness.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/support.h"

namespace {

using carrier_harness::scripted_peer;
using carrier_harness::session_stub;
using carrier_harness::switchboard;
using carrier_harness::switchboard_factory;
using testing::ElementsAre;

constexpr int32_t k_control = -2;
constexpr int32_t k_initial = -1;

#if defined(__SANITIZE_ADDRESS__)
constexpr int k_end_to_end_packets = 4000;
#else
constexpr int k_end_to_end_packets = 20000;
#endif
constexpr int k_cuts = 20;

// One side of a session: its stand-in for the session, the channel and the
// factory over the shared switchboard.
struct side {
  side(switchboard& board, bool client, const std::string& name)
      : stub(new session_stub(name)),
        channel(new vexa::rptSafeChannel(client, k_control, vexa::object<vexa::rptSafeChannelSink>(stub.get()))),
        factory(new switchboard_factory(board, client ? carrier_harness::client : carrier_harness::desk)) {
    stub->channel = channel.get();
  }

  void start(const std::string& initial) {
    channel->start(vexa::object<vexa::rptChannelFactory>(factory.get()), k_initial, netbuf::from_string(initial));
  }
  void stop() {
    channel->stop(0, false);
    EXPECT_TRUE(stub->wait_for_status("stopped"));
  }
  bool connected() {
    vexa::library_lock lock;
    return channel->connected;
  }
  std::map<std::string, std::string> secrets() {
    std::map<std::string, std::string> saved;
    channel->secret_get(saved);
    return saved;
  }

  vexa::object<session_stub> stub;
  vexa::object<vexa::rptSafeChannel> channel;
  vexa::object<switchboard_factory> factory;
};

// A client and a desk on one switchboard; the desk reveals the secret and
// the client adopts it, as for a new session.
class session_pair : public testing::Test {
protected:
  void start_both() {
    desk.channel->secret_set({});
    client.channel->secret_set({});
    desk.start("desk hello");
    client.start("client hello");
  }
  void TearDown() override {
    client.stop();
    desk.stop();
  }

  switchboard board;
  side client{board, true, "C.0 "};
  side desk{board, false, "D.0 "};
};

struct traffic_packet {
  int32_t channel;
  std::string payload;
};

// Payloads that name their channel and number; one in six is long enough
// to be cut into pieces on the channels that take fragments.
std::vector<traffic_packet> make_traffic(int count, const std::string& tag, uint32_t seed) {
  std::mt19937 random(seed);
  const int32_t channels[] = {-1, 0, 1};
  std::vector<traffic_packet> traffic;
  for (int i = 0; i < count; ++i) {
    const int32_t channel = channels[random() % 3];
    std::string payload = tag + std::to_string(channel) + ":" + std::to_string(i) + ":";
    const size_t size = random() % 6 == 0 ? 1025 + random() % 6000 : random() % 300;
    payload.resize(std::max(payload.size(), size), static_cast<char>('a' + i % 26));
    traffic.push_back({channel, payload});
  }
  return traffic;
}

std::map<int32_t, std::vector<std::string>> by_channel(const std::string& initial,
                                                       const std::vector<traffic_packet>& traffic) {
  std::map<int32_t, std::vector<std::string>> expected;
  expected[k_initial].push_back(initial);
  for (const traffic_packet& p : traffic) expected[p.channel].push_back(p.payload);
  return expected;
}

TEST_F(session_pair, every_packet_arrives_once_and_in_order_while_the_carrier_is_cut_again_and_again) {
  client.stub->reconnect_on_broken = true;
  desk.stub->reconnect_on_broken = true;
  start_both();

  const std::vector<traffic_packet> upstream = make_traffic(k_end_to_end_packets, "c", 7);
  const std::vector<traffic_packet> downstream = make_traffic(k_end_to_end_packets / 4, "d", 8);
  std::mt19937 random(9);
  std::set<int> cut_points;
  while (cut_points.size() < k_cuts) cut_points.insert(static_cast<int>(random() % k_end_to_end_packets));

  size_t cuts = 0;
  for (int i = 0; i < k_end_to_end_packets; ++i) {
    client.channel->send(upstream[i].channel, netbuf::from_string(upstream[i].payload));
    if (i % 4 == 0) desk.channel->send(downstream[i / 4].channel, netbuf::from_string(downstream[i / 4].payload));
    if (cut_points.count(i)) {
      // Each cut comes once the previous carrier is up on both sides and
      // each side has heard from the other, so a count of 0 means a restart.
      ASSERT_TRUE(client.stub->wait_until([&](const session_stub& s) {
        return s.count_status("session_connect") > cuts && s.packet_count() > 0;
      }));
      ASSERT_TRUE(desk.stub->wait_until([&](const session_stub& s) {
        return s.count_status("session_connect") > cuts && s.packet_count() > 0;
      }));
      board.cut_newest();
      ++cuts;
    }
  }

  ASSERT_TRUE(desk.stub->wait_for_packets(upstream.size() + 1));
  ASSERT_TRUE(client.stub->wait_for_packets(downstream.size() + 1));
  EXPECT_TRUE(desk.stub->packets() == by_channel("client hello", upstream));
  EXPECT_TRUE(client.stub->packets() == by_channel("desk hello", downstream));

  std::vector<std::string> expected_statuses = {"connected", "session_connect"};
  for (int i = 0; i < k_cuts; ++i)
    expected_statuses.insert(expected_statuses.end(), {"broken", "connected", "session_connect"});
  ASSERT_TRUE(client.stub->wait_for_status("session_connect", k_cuts + 1));
  ASSERT_TRUE(desk.stub->wait_for_status("session_connect", k_cuts + 1));
  EXPECT_EQ(client.stub->statuses(), expected_statuses);
  EXPECT_EQ(desk.stub->statuses(), expected_statuses);
  EXPECT_EQ(board.taken(carrier_harness::client), k_cuts + 1u);
}

}  // namespace
