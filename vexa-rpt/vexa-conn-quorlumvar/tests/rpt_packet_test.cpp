/*
 * Checks rptPacket, which frames a packet as its length in decimal, a line feed and the payload,
 * and skips OK lines as keep-alives. The packet sits between a recording transport below and a
 * recording sink above, and is given a manual executor. Sends and disconnects show on the
 * transport at once, but packets and the broken call reach the sink only when the executor's tasks
 * run, so a test has to call execute_tasks before it looks above.
 */
#include "vexa-conn-quorlumvar/rpt_packet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/core/object.h"
#include "base/net-buffers/netbuf.h"
#include "base/rpc/rpt_transport.h"
#include "support/recording_transport.h"
#include "testing/log_catcher.h"
#include "testing/support.h"
#include "testing/test_executors.h"

namespace {

using vexa::object;
using vexa::rptPacket;
using transport_double::as;
using transport_double::recording_transport;
using vexa_testing::thrown_text;
using strings = std::vector<std::string>;

// The layer above.
class recording_sink : public rptTransportSink {
public:
  void received(const netbuf& message) override {
    packets.push_back(message.to_string());
    // Thrown after the packet has been recorded, so SinkFailuresAreSwallowed can still count what
    // arrived.
    if (throw_on_packet) throw vexa::exception("sink failed");
  }
  void broken() override { ++broken_count; }
  void queue_empty() override { ++queue_empties; }

  strings packets;
  int broken_count = 0;
  int queue_empties = 0;
  bool throw_on_packet = false;
};

class RptPacketTest : public ::testing::Test {
protected:
  // Leaves the three objects unattached, because some tests look at the packet before it has a
  // transport; the others call connect or renew first.
  RptPacketTest()
      : packet(new rptPacket(executor.as_executor())),
        below(new recording_transport),
        above(new recording_sink) {}
  // The packet and the transport below hold each other until the end.
  ~RptPacketTest() override { end(); }

  // The disconnect may queue calls to the sink, so the tasks run here, while the neighbours still
  // exist. The packet is empty when a test has given its reference away.
  void end() {
    if (packet) packet->disconnect();
    executor.execute_tasks();
  }

  // A fresh packet with fresh neighbours, all attached.
  void renew() {
    end();
    packet = object<rptPacket>(new rptPacket(executor.as_executor()));
    below = object<recording_transport>(new recording_transport);
    above = object<recording_sink>(new recording_sink);
    connect();
  }

  // Attaches both neighbours the way the multiplexer does.
  void connect() {
    // The transport learns of the packet last, so nothing can be delivered before there is a sink
    // to pass it to.
    packet->set_sink(as<rptTransportSink>(above));
    packet->start(as<rptTransport>(below));
    below->set_sink(as<rptTransportSink>(packet));
  }

  void deliver_all(const strings& deliveries) {
    for (const std::string& bytes : deliveries) below->deliver(bytes);
  }

  vexa_testing::manual_executor executor;
  object<rptPacket> packet;
  object<recording_transport> below;
  object<recording_sink> above;
};

// The length counts the payload only: "hello world" becomes 11, a line feed and the text.
std::string frame(const std::string& payload) { return std::to_string(payload.size()) + "\n" + payload; }

struct receive_case {
  const char* what;
  strings deliveries;
  strings packets;
  bool broken;
};

// The length 16777216 is still accepted and one more breaks, unlike rptChannel, where 16 MiB is
// already too much. The line feed has to be among the first twenty bytes: eighteen zeros, a 3 and
// the line feed just fit, nineteen bytes without one wait, and twenty break. In the split case the
// OK line before does not count towards the twenty. Text without digits reads as 0 and gives an
// empty packet, which is passed up like any other. 99999999999 breaks and is not cut down to 32
// bits.
const receive_case receive_cases[] = {
    {"keep-alive, then a packet", {"OK\n", "5\nhello"}, {"hello"}, false},
    {"keep-alives and a packet in one delivery", {"OK\nOK\n2\nhi"}, {"hi"}, false},
    {"length line split before its line feed", {"1", "2\nabcdefghijkl"}, {"abcdefghijkl"}, false},
    {"payload split", {"12\nabcdef", "ghijkl"}, {"abcdefghijkl"}, false},
    {"incomplete payload waits", {"5\nhell"}, {}, false},
    {"two packets in one delivery", {"3\nabc4\ndefg"}, {"abc", "defg"}, false},
    {"two packets and the start of a third", {"1\na1\nb3\nc"}, {"a", "b"}, false},
    {"zero length", {"0\n"}, {""}, false},
    {"a letter and no digit reads as 0", {"x\n"}, {""}, false},
    {"an empty line reads as 0", {"\n2\nab"}, {"", "ab"}, false},
    {"OK with a blank is no keep-alive", {"OK \n"}, {""}, false},
    {"leading blanks are skipped", {"  7\nabcdefg"}, {"abcdefg"}, false},
    {"characters after the digits are ignored", {"3abc\nxyz"}, {"xyz"}, false},
    {"minus zero reads as 0", {"-0\n"}, {""}, false},
    {"line feed as the twentieth byte", {std::string(18, '0') + "3\nabc"}, {"abc"}, false},
    {"nineteen bytes without a line feed wait", {std::string(19, '7')}, {}, false},
    {"the largest length waits for its payload", {"16777216\n", "abc"}, {}, false},
    {"negative length", {"-1\n"}, {}, true},
    {"negative length with packets behind it", {"-5\n3\nabc"}, {}, true},
    {"packets before a negative length arrive", {"3\nabc-1\n"}, {"abc"}, true},
    {"length above 16 MiB", {"16777217\n"}, {}, true},
    {"length beyond 32 bits", {"99999999999\n"}, {}, true},
    {"twenty bytes without a line feed", {std::string(20, '1')}, {}, true},
    {"twenty bytes without a line feed, split", {"OK\n", std::string(10, '1'), std::string(10, '2')}, {}, true},
};

TEST_F(RptPacketTest, FramesReceivedBytesIntoPackets) {
  for (const receive_case& c : receive_cases) {
    SCOPED_TRACE(c.what);
    renew();

    deliver_all(c.deliveries);
    EXPECT_TRUE(above->packets.empty()) << "told on the delivering thread";
    executor.execute_tasks();

    EXPECT_EQ(above->packets, c.packets);
    EXPECT_EQ(above->broken_count, c.broken ? 1 : 0);
    EXPECT_EQ(below->disconnects, c.broken ? 1 : 0);
  }
}

TEST_F(RptPacketTest, PacketsSurviveEverySplitOfTheStream) {
  // The 25 line feeds are more than a length line may hold and look like empty lines, so they only
  // survive if payload bytes are counted and not scanned.
  const strings payloads = {"", "a", std::string(300, 'x'), "hello world", std::string(25, '\n')};
  std::string stream = "OK\n";
  for (const std::string& payload : payloads) stream += frame(payload) + "OK\n";

  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    renew();

    deliver_all({stream.substr(0, cut), stream.substr(cut)});
    executor.execute_tasks();

    EXPECT_EQ(above->packets, payloads);
    EXPECT_EQ(above->broken_count, 0);
  }

  renew();
  // Here every length line, OK line and payload is cut at each place at once, which a single cut
  // cannot do.
  for (char byte : stream) below->deliver(std::string(1, byte));
  executor.execute_tasks();
  EXPECT_EQ(above->packets, payloads) << "byte by byte";
}

TEST_F(RptPacketTest, ProtocolErrorEndsOnceAndLaterCallsDoNothing) {
  connect();
  {
    vexa_testing::log_catcher log({"rptPacket: "});
    below->deliver("-3\n");
    // The protocol error has already ended the packet, so this call and the next add neither a log
    // line nor a second disconnect.
    packet->disconnect();
    packet->broken();
    EXPECT_EQ(log.lines, strings{"rptPacket: disconnect"});
  }
  executor.execute_tasks();
  EXPECT_EQ(above->broken_count, 1);
  EXPECT_EQ(below->disconnects, 1);

  // After the end both directions are dead: a whole packet from below and one from above are
  // dropped.
  packet->received(netbuf::from_string("3\nabc"));
  packet->send(netbuf::from_string("late"));
  executor.execute_tasks();
  EXPECT_TRUE(above->packets.empty());
  EXPECT_TRUE(below->sends.empty());
  EXPECT_EQ(above->broken_count, 1);
}

TEST_F(RptPacketTest, BrokenFromBelowDisconnectsAndTellsAboveOnce) {
  connect();
  below->deliver("2\nab");
  packet->broken();
  packet->broken();
  EXPECT_EQ(above->broken_count, 0) << "told on the delivering thread";
  executor.execute_tasks();

  // The packet was complete before the break, so it still arrives.
  EXPECT_EQ(above->packets, strings{"ab"});
  EXPECT_EQ(above->broken_count, 1);
  EXPECT_EQ(below->disconnects, 1);
}

TEST_F(RptPacketTest, ProtocolErrorDisconnectsWithoutTheLibraryLock) {
  connect();
  below->check_lock = true;
  below->deliver("-1\n");
  EXPECT_EQ(below->disconnects, 1);
  EXPECT_TRUE(below->lock_free_at_disconnect);
}

TEST_F(RptPacketTest, DisconnectFromAboveDropsBufferedPackets) {
  connect();
  // Two of four bytes are there; the later "cd" would complete the packet if it were still
  // accepted.
  below->deliver("4\nab");
  packet->disconnect();
  packet->received(netbuf::from_string("cd"));
  executor.execute_tasks();

  EXPECT_TRUE(above->packets.empty());
  EXPECT_EQ(above->broken_count, 1);
}

TEST_F(RptPacketTest, SurvivesWhenTheTransportDropsTheLastReference) {
  connect();
  // From here the transport below holds the only reference, and its
  // disconnect lets go of it while the protocol error is being answered.
  packet = object<rptPacket>();
  // One delivery holds a whole packet and then a negative length, so the sink's calls are still
  // waiting in the executor when the last outside reference goes. They have to come through all
  // the same.
  below->deliver("1\na-1\n");
  executor.execute_tasks();

  EXPECT_EQ(above->packets, strings{"a"});
  EXPECT_EQ(above->broken_count, 1);
  EXPECT_FALSE(below->sink);
}

TEST_F(RptPacketTest, PacketsSentBeforeStartGoOutAsOneBlock) {
  packet->set_sink(as<rptTransportSink>(above));
  packet->send(netbuf::from_string("ab"));
  packet->send(netbuf());
  packet->send(netbuf::from_string(std::string(1000, 'z')));
  EXPECT_TRUE(below->sends.empty());

  packet->start(as<rptTransport>(below));
  packet->send(netbuf::from_string("q"));

  // The empty packet is the "0\n" in the middle. Everything sent before start is one block, and
  // the later packet is a send of its own.
  EXPECT_EQ(below->sends, (strings{"2\nab0\n1000\n" + std::string(1000, 'z'), "1\nq"}));
}

TEST_F(RptPacketTest, SinkFailuresAreSwallowed) {
  above->throw_on_packet = true;
  connect();
  below->deliver("1\na1\nb");
  executor.execute_tasks();

  // Both packets arrive although the first one threw. In rptChannel the same failure ends the
  // channel.
  EXPECT_EQ(above->packets, (strings{"a", "b"}));
  EXPECT_EQ(above->broken_count, 0);
  EXPECT_EQ(below->disconnects, 0);
}

TEST_F(RptPacketTest, ControlCallsNeedATransport) {
  // Taken from the exception class itself, so the test compares with its wording and does not
  // repeat it.
  const std::string get_failure = vexa::exception::function("get").description();
  std::string value = "in";
  EXPECT_EQ(thrown_text([&] { packet->last_received(); }), get_failure);
  EXPECT_EQ(thrown_text([&] { packet->ioctl("tcpip::tcp::x", value); }), get_failure);
  // Without a transport this call does nothing and is not made up for later: the count after
  // connect is 1, from the second call alone.
  packet->no_delay();

  connect();
  packet->no_delay();
  EXPECT_EQ(below->no_delays, 1);
  EXPECT_EQ(packet->last_received(), recording_transport::last_received_value);
  // value goes both ways: the transport's answer replaces the text passed in.
  packet->ioctl("tcpip::tcp::x", value);
  EXPECT_EQ(value, "below:tcpip::tcp::x");

  // Ends here and is not passed up, while rptChannel hands the same call on to its sink.
  packet->queue_empty();
  executor.execute_tasks();
  EXPECT_EQ(above->queue_empties, 0);
}

}  // namespace
