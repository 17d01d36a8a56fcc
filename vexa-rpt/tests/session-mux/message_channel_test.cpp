/*
 * Drives a message channel between a recording transport below it and a recording sink above it.
 * start() attaches the transport; after that a send shows up as bytes in the transport's sends,
 * and bytes given to received() show up in the sink as a name and a payload. Setting peer on a
 * transport links two channels in one thread, so a send runs the other side's message handler
 * before it returns. The throw switches make either end fail, which shows how the channel stops
 * when its neighbours throw.
 */
#include "vexa-rpt/session-mux/message_channel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/core/object.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "../../vexa-conn-quorlumvar/tests/support/recording_transport.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

using vexa_testing::hex;
using vexa_testing::raw;
using vexa_testing::thrown_text;

using transport_double::library_lock_is_free;

// The "QUORMSG" transport below the channel: keeps what is sent, and can
// hand each sent transfer to another channel as the relay would.
class relay_transport : public transport_double::recording_transport {
public:
  relay_transport() { check_lock = true; }

  // The transfer is recorded before it is handed on. The peer's received() runs inside this call,
  // so an answer from the peer arrives while the first send is still on the stack.
  void send(const netbuf& message) override {
    recording_transport::send(message);
    if (peer) peer->received(message);
  }
  void disconnect() override {
    // Recorded before the throw, so the count of disconnects is right even when this call fails.
    recording_transport::disconnect();
    if (throw_on_disconnect) throw vexa::exception("disconnect failed");
  }

  vexa::object<vexa::rptMsg> peer;
  bool throw_on_disconnect = false;
};

// One delivered message, its payload as bytes.
struct delivered {
  std::string name;
  std::string payload;
};

// The session's side: keeps every message; can answer each one on the
// channel it came from, or throw.
class recording_sink : public vexa::rptMsgSink {
public:
  void broken() override {
    lock_free_at_broken = library_lock_is_free();
    ++brokens;
    if (throw_on_broken) throw vexa::exception("broken failed");
  }
  void message(const vexa::object<vexa::rptMsg>& channel, const std::string& name, netbuf& payload) override {
    messages.push_back({name, payload.to_string()});
    // Kept as a buffer beside the flat text, so that a test can pop fields from it.
    last_payload = payload;
    // An empty reply_name means no answer. The answer leaves before the throw below; for a message
    // named software_type it carries "re:software_type".
    if (!reply_name.empty()) {
      netbuf answer;
      vexa_packet<std::string>::push(answer, "re:" + name);
      channel->send(reply_name, answer);
    }
    if (throw_on_message) throw vexa::exception("message failed");
  }

  std::vector<delivered> messages;
  netbuf last_payload;
  std::string reply_name;
  int brokens = 0;
  bool lock_free_at_broken = false;
  bool throw_on_broken = false;
  bool throw_on_message = false;
};

class MessageChannelTest : public ::testing::Test {
protected:
  // Members are initialised in the order of their declaration, so each raw pointer must stay
  // declared ahead of the handle built from it. The channel gets its transport only in start(),
  // which lets a test use it before that.
  MessageChannelTest()
      : sink_impl_(new recording_sink),
        sink_(sink_impl_),
        transport_impl_(new relay_transport),
        transport_(transport_impl_),
        channel_(new vexa::rptMsg(vexa::object<vexa::rptMsgSink>(sink_impl_))) {}

  void start() { channel_->start(vexa::object<rptTransport>(transport_impl_)); }

  recording_sink* sink_impl_;
  vexa::object<recording_sink> sink_;
  relay_transport* transport_impl_;
  vexa::object<relay_transport> transport_;
  vexa::object<vexa::rptMsg> channel_;
};

TEST_F(MessageChannelTest, SendPutsPayloadThenNameThenReservedZeroOnTheWire) {
  start();
  netbuf payload;
  vexa_packet<std::string>::push(payload, "client");
  channel_->send("software_type", payload);

  // A string goes out as its bytes, its length, and the number of bytes that length takes:
  // "client" is followed by 06 01, "software_type" by 0d 01. The reserved field is a number; zero
  // takes no value bytes, so just its byte count 00 is written.
  const std::string wire = "client" + raw({0x06, 0x01}) + "software_type" + raw({0x0d, 0x01}) + raw({0x00});
  ASSERT_EQ(transport_impl_->sends.size(), 1u);
  EXPECT_EQ(hex(transport_impl_->sends[0]), hex(wire));
  // The caller's buffer carries the name and the reserved field too.
  EXPECT_EQ(hex(payload.to_string()), hex(wire));
}

TEST_F(MessageChannelTest, MessageTravelsToThePeerChannelAndItsAnswerComesBack) {
  auto* peer_sink_impl = new recording_sink;
  const vexa::object<recording_sink> peer_sink(peer_sink_impl);
  peer_sink_impl->reply_name = "answer";
  auto* peer_transport_impl = new relay_transport;
  const vexa::object<relay_transport> peer_transport(peer_transport_impl);
  const vexa::object<vexa::rptMsg> peer(new vexa::rptMsg(vexa::object<vexa::rptMsgSink>(peer_sink_impl)));
  // The peer needs a transport of its own before the exchange: without one its answer would throw
  // from send().
  peer->start(vexa::object<rptTransport>(peer_transport_impl));
  transport_impl_->peer = peer;
  peer_transport_impl->peer = channel_;
  start();

  vexa::rptMsgCall call = channel_->call("software_type");
  vexa_packet<std::string>::push(call.payload(), "client");
  // Applying the builder sends. Both directions run inside this statement, so the checks below
  // need no waiting.
  !call;

  ASSERT_EQ(peer_sink_impl->messages.size(), 1u);
  EXPECT_EQ(peer_sink_impl->messages[0].name, "software_type");
  std::string type;
  vexa_packet<std::string>::pop(peer_sink_impl->last_payload, type);
  EXPECT_EQ(type, "client");
  EXPECT_TRUE(peer_sink_impl->last_payload.empty());

  // The peer answered from inside its message call, on the channel handle
  // it was given.
  ASSERT_EQ(sink_impl_->messages.size(), 1u);
  EXPECT_EQ(sink_impl_->messages[0].name, "answer");
  std::string echoed;
  vexa_packet<std::string>::pop(sink_impl_->last_payload, echoed);
  EXPECT_EQ(echoed, "re:software_type");

  // Each channel is reachable from the other's transport through these handles; clearing them
  // undoes the circle.
  transport_impl_->peer = vexa::object<vexa::rptMsg>();
  peer_transport_impl->peer = vexa::object<vexa::rptMsg>();
}

TEST_F(MessageChannelTest, ReceivedTransfersAreSplitFromTheEndAndShortOnesKeepTheirBytes) {
  struct Case {
    const char* what;
    std::string wire;
    std::string name;
    std::string payload;
  };
  // The reserved field is read first, from the end, then the name; the rest is payload. A field
  // that cannot be read leaves its bytes in the payload and the name empty. In "abc" 14 01 00 the
  // 00 is taken off, then a name of 0x14 = 20 bytes is announced where three remain, so "abc" 14
  // 01 is delivered.
  const Case cases[] = {
      {"a whole message", "abc" + raw({0x03, 0x01}) + "ping" + raw({0x04, 0x01, 0x00}), "ping",
       "abc" + raw({0x03, 0x01})},
      {"the reserved byte only", raw({0x00}), "", ""},
      {"an empty transfer", "", "", ""},
      {"a non-zero reserved field is ignored", "ping" + raw({0x04, 0x01, 0x07, 0x01}), "ping", ""},
      {"a name longer than the transfer", "abc" + raw({0x14, 0x01, 0x00}), "", "abc" + raw({0x14, 0x01})},
      {"a reserved field cut short", "xy" + raw({0x03}), "", "xy" + raw({0x03})},
      {"a reserved field wider than 32 bits", raw({1, 2, 3, 4, 5, 0x05}), "", raw({1, 2, 3, 4, 5, 0x05})},
  };
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sink_impl_->messages.clear();
    channel_->received(netbuf::from_string(c.wire));
    ASSERT_EQ(sink_impl_->messages.size(), 1u);
    EXPECT_EQ(sink_impl_->messages[0].name, c.name);
    EXPECT_EQ(hex(sink_impl_->messages[0].payload), hex(c.payload));
  }
  EXPECT_EQ(transport_impl_->disconnects, 0);
}

TEST_F(MessageChannelTest, CallBuilderSendsOnlyWhenAppliedAndTheSameMessageEachTime) {
  start();
  vexa::rptMsgCall call = channel_->call("software_type");
  vexa_packet<std::string>::push(call.payload(), "desk");
  EXPECT_TRUE(transport_impl_->sends.empty());

  !call;
  // send() appends the name and the reserved field to the buffer it is given, so the builder has
  // to keep its own payload free of them for the second send to match.
  !call;
  const std::string wire = "desk" + raw({0x04, 0x01}) + "software_type" + raw({0x0d, 0x01}) + raw({0x00});
  ASSERT_EQ(transport_impl_->sends.size(), 2u);
  EXPECT_EQ(hex(transport_impl_->sends[0]), hex(wire));
  EXPECT_EQ(hex(transport_impl_->sends[1]), hex(wire));
}

TEST_F(MessageChannelTest, SendingWithoutATransportThrows) {
  netbuf before_start;
  EXPECT_EQ(thrown_text([&] { channel_->send("software_type", before_start); }), ":Error in 'send'");
  // Building a call without a transport is allowed; the error comes when it is applied.
  vexa::rptMsgCall call = channel_->call("software_type");
  EXPECT_EQ(thrown_text([&] { !call; }), ":Error in 'send'");

  start();
  channel_->stop();
  netbuf after_stop;
  EXPECT_EQ(thrown_text([&] { channel_->send("software_type", after_stop); }), ":Error in 'send'");
  EXPECT_TRUE(transport_impl_->sends.empty());
}

TEST_F(MessageChannelTest, StopDisconnectsAndTellsTheSinkOnceOutsideTheLockThenDropsMessages) {
  start();
  vexa_testing::log_catcher catcher({"vexa::rptMsg::stop"});
  channel_->stop();
  // The second stop finds the channel stopped already and must reach neither the transport nor the
  // sink.
  channel_->stop();

  EXPECT_EQ(transport_impl_->disconnects, 1);
  EXPECT_EQ(sink_impl_->brokens, 1);
  EXPECT_TRUE(transport_impl_->lock_free_at_disconnect);
  EXPECT_TRUE(sink_impl_->lock_free_at_broken);
  ASSERT_FALSE(catcher.lines.empty());
  EXPECT_NE(catcher.lines[0].find("vexa::rptMsg::stop: stop"), std::string::npos) << catcher.lines[0];

  channel_->received(netbuf::from_string("ping" + raw({0x04, 0x01, 0x00})));
  EXPECT_TRUE(sink_impl_->messages.empty());
}

TEST_F(MessageChannelTest, BrokenTransportStopsTheChannelAndSwallowsWhatTheEndsThrow) {
  start();
  transport_impl_->throw_on_disconnect = true;
  sink_impl_->throw_on_broken = true;
  // Both ends throw here. Each must still be told once, and neither exception may come out of
  // broken().
  channel_->broken();

  EXPECT_EQ(transport_impl_->disconnects, 1);
  EXPECT_EQ(sink_impl_->brokens, 1);
  netbuf payload;
  EXPECT_EQ(thrown_text([&] { channel_->send("x", payload); }), ":Error in 'send'");
}

TEST_F(MessageChannelTest, SinkThatThrowsStopsTheChannelAndDisconnectsTheTransport) {
  start();
  sink_impl_->throw_on_message = true;
  // The sink's exception stays inside received(). The message was recorded before the throw, so
  // the count stays at one when the next transfer is dropped.
  channel_->received(netbuf::from_string("ping" + raw({0x04, 0x01, 0x00})));

  ASSERT_EQ(sink_impl_->messages.size(), 1u);
  EXPECT_EQ(transport_impl_->disconnects, 1);
  EXPECT_EQ(sink_impl_->brokens, 1);
  channel_->received(netbuf::from_string("ping" + raw({0x04, 0x01, 0x00})));
  EXPECT_EQ(sink_impl_->messages.size(), 1u);
}

TEST_F(MessageChannelTest, ChannelWithoutASinkDropsMessagesAndStillSends) {
  auto* impl = new relay_transport;
  const vexa::object<relay_transport> transport(impl);
  const vexa::object<vexa::rptMsg> channel(new vexa::rptMsg(vexa::object<vexa::rptMsgSink>()));
  channel->start(vexa::object<rptTransport>(impl));
  // With a null sink the message is dropped, but the channel stays started: the send after it
  // still reaches the transport.
  channel->received(netbuf::from_string("ping" + raw({0x04, 0x01, 0x00})));
  netbuf payload;
  channel->send("pong", payload);
  EXPECT_EQ(impl->sends.size(), 1u);
  EXPECT_EQ(impl->disconnects, 0);
}

}  // namespace
