#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "../support/mux_test_peer.h"
#include "testing/log_catcher.h"
#include "testing/support.h"
#include "vexa-rpt/relay-mux/rpt_mux.h"

namespace {

using mux_test::command;
using mux_test::command_name;
using mux_test::frame_of;

bool has_line(const vexa_testing::log_catcher& log, const std::string& text) {
  for (const std::string& line : log.snapshot())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

netbuf raw_bytes(std::initializer_list<int> bytes) { return netbuf::from_string(vexa_testing::raw(bytes)); }

class MuxFrames : public mux_test::fixture {
protected:
  void connect_strict() {
    make_mux();
    std::string outcome;
    std::thread waiter([&] {
      outcome = vexa_testing::thrown_text_or_none([&] { mux_->start_and_wait(link_handle_, 20, vexa::at_ssl_strict); });
    });
    relay_->request();
    relay_->deliver(mux_test::ok_response(mux_test::connection_data({{"grid_id", "7"}, {"grid_name", "Test Grid"}})));
    waiter.join();
    ASSERT_EQ(outcome, "no exception");
  }

  // A full internal-mode handshake: the relay serves the inner TLS channel
  // with key a and answers the keys request.
  void connect_internal() {
    make_mux();
    const auto& keys = mux_test::relay_keys();
    std::string outcome;
    std::thread waiter([&] {
      outcome =
          vexa_testing::thrown_text_or_none([&] { mux_->start_and_wait(link_handle_, 20, vexa::at_ssl_internal); });
    });
    bool asked = false;
    std::string relay_failure;
    try {
      relay_->request();
      relay_->serve_tls(keys.cert_a, keys.key_a);
      relay_->deliver(mux_test::ok_response(mux_test::connection_data(
          {{"grid_id", "7"}, {"grid_name", "Test Grid"}, {"key_cs", keys.cert_a}, {"key_cs_latest", keys.cert_a}})));
      asked = relay_->await_secure_command("connection-keys");
      netbuf answer;
      netbuf carried;
      vexa::push_string_map(carried, {{"key_cc_key", "c2c key"}, {"key_hash", "h1"}});
      vexa_packet<netbuf>::push(answer, carried);
      vexa_packet<std::string>::push(answer, "connection-keys");
      if (asked) relay_->deliver_secure(0, answer);
    } catch (const vexa::exception& e) {
      relay_failure = e.description();
      mux_->disconnect();
    }
    waiter.join();
    ASSERT_EQ(relay_failure, "");
    ASSERT_TRUE(asked);
    ASSERT_EQ(outcome, "no exception");
  }

  std::vector<std::string> received_payloads(int64_t channel) {
    std::vector<std::string> out;
    for (const auto& e : sink_->of_kind("received"))
      if (e.channel == channel) out.push_back(e.text);
    return out;
  }

  bool disconnected() { return !sink_->of_kind("broken").empty(); }
};

TEST_F(MuxFrames, SplitAndJoinedDeliveriesGiveEveryFrameOnceInOrder) {
  netbuf stream = frame_of(5, netbuf::from_string("first"));
  stream.append(frame_of(6, netbuf::from_string(std::string(300, 'x'))));
  stream.append(frame_of(5, netbuf::from_string("")));
  stream.append(frame_of(5, netbuf::from_string("last")));
  const std::string bytes = stream.to_string();
  struct Case {
    const char* name;
    size_t piece;  // 0: all in one delivery
  };
  const Case cases[] = {{"joined", 0}, {"byte by byte", 1}, {"inside the length vint", 8}, {"odd pieces", 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connect_strict();
    const size_t piece = c.piece ? c.piece : bytes.size();
    for (size_t at = 0; at < bytes.size(); at += piece) relay_->deliver(bytes.substr(at, piece));
    EXPECT_EQ(received_payloads(5), (std::vector<std::string>{"first", "", "last"}));
    EXPECT_EQ(received_payloads(6), std::vector<std::string>{std::string(300, 'x')});
    const auto frames = sink_->of_kind("frame");
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[1].channel, 300);
    EXPECT_FALSE(disconnected());
  }
}

TEST_F(MuxFrames, BytesAfterTheResponseInTheSameDeliveryAreFramed) {
  make_mux();
  std::thread waiter([&] { mux_->start_and_wait(link_handle_, 20, vexa::at_ssl_strict); });
  relay_->request();
  relay_->deliver(mux_test::ok_response(mux_test::connection_data({{"grid_id", "7"}})) +
                  frame_of(4, netbuf::from_string("early")).to_string());
  waiter.join();
  EXPECT_EQ(received_payloads(4), std::vector<std::string>{"early"});
}

TEST_F(MuxFrames, LengthCapIsTheLargestThreeByteValue) {
  connect_strict();
  // length 0xFFFFFF: the channel byte and 0xFFFFFE payload bytes.
  relay_->deliver(frame_of(3, netbuf::from_string(std::string(0xFFFFFE, 'p'))));
  ASSERT_EQ(sink_->of_kind("frame").size(), 1u);
  EXPECT_EQ(sink_->of_kind("frame")[0].channel, 0xFFFFFE);
  EXPECT_FALSE(disconnected());
}

TEST_F(MuxFrames, BadFramesDisconnectWithTheirErrorAndIncompleteOnesWait) {
  netbuf over_cap;
  vexa::vint_push(over_cap, 0x1000000, true);
  struct Case {
    const char* name;
    netbuf bytes;
    const char* error;  // null: the mux waits for more
  };
  const Case cases[] = {
      {"length above the cap", over_cap, "unpack_pkt"},
      {"channel vint cut short inside the frame", raw_bytes({0x01, 0x80}), "unpack_pkt"},
      {"tenth vint byte still continued",
       raw_bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), "vint_read_front"},
      {"truncated control packet", frame_of(0, raw_bytes({0x05, 0x61, 0x01})), "error parsing packet"},
      {"channel 1 in strict mode", frame_of(1, netbuf::from_string("tls")), "received"},
      {"incomplete length vint", raw_bytes({0x80, 0x80}), nullptr},
      {"incomplete frame", raw_bytes({0x05, 0x02, 0x61}), nullptr},
      {"unknown command", frame_of(0, command("no-such-command")), nullptr},
      {"connection keys in strict mode", frame_of(0, command("connection-keys-cached")), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connect_strict();
    vexa_testing::log_catcher log;
    relay_->deliver(c.bytes);
    if (!c.error) {
      EXPECT_FALSE(disconnected());
      EXPECT_FALSE(has_line(log, "mux error"));
      continue;
    }
    EXPECT_TRUE(disconnected());
    EXPECT_EQ(link_->disconnects, 1);
    EXPECT_TRUE(has_line(log, std::string("mux error: ")));
    EXPECT_TRUE(has_line(log, c.error));
  }
}

TEST_F(MuxFrames, ControlCommandsReachTheSink) {
  connect_strict();
  netbuf closed;
  vexa_packet<long long>::push(closed, 9);
  vexa_packet<std::string>::push(closed, "channel-closed");
  netbuf error;
  vexa_packet<std::string>::push(error, "no handler");
  vexa_packet<long long>::push(error, 4);
  vexa_packet<std::string>::push(error, "channel-error");
  netbuf pong;
  vexa_packet<netbuf>::push(pong, netbuf::from_string("t=5"));
  vexa_packet<std::string>::push(pong, "pong");
  vexa_testing::log_catcher log;
  relay_->deliver_plain(0, closed);
  relay_->deliver_plain(0, error);
  relay_->deliver_plain(0, pong);
  relay_->deliver_plain(0, command("pong-stealth"));
  ASSERT_EQ(sink_->of_kind("channel_closed").size(), 1u);
  EXPECT_EQ(sink_->of_kind("channel_closed")[0].channel, 9);
  ASSERT_EQ(sink_->of_kind("channel_error").size(), 1u);
  EXPECT_EQ(sink_->of_kind("channel_error")[0].channel, 4);
  EXPECT_EQ(sink_->of_kind("channel_error")[0].text, "no handler");
  ASSERT_EQ(sink_->of_kind("pong").size(), 1u);
  EXPECT_EQ(sink_->of_kind("pong")[0].text, "t=5");
  EXPECT_TRUE(has_line(log, "server seems to be still alive"));
  EXPECT_FALSE(disconnected());
}

TEST_F(MuxFrames, DataHandlerErrorsAreSwallowedControlHandlerErrorsEndTheMux) {
  connect_strict();
  sink_->throwing = true;
  netbuf stream = frame_of(5, netbuf::from_string("one"));
  stream.append(frame_of(5, netbuf::from_string("two")));
  relay_->deliver(stream);
  EXPECT_EQ(received_payloads(5), (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE(disconnected());

  vexa_testing::log_catcher log;
  netbuf closed;
  vexa_packet<long long>::push(closed, 9);
  vexa_packet<std::string>::push(closed, "channel-closed");
  relay_->deliver_plain(0, closed);
  EXPECT_TRUE(has_line(log, "mux error: sink refused close"));
  EXPECT_TRUE(disconnected());
}

TEST_F(MuxFrames, StrictChannelsArePlainAndNumberedFromTwo) {
  connect_strict();
  EXPECT_EQ(mux_->open_channel("QUORRPC", true), 2);
  EXPECT_EQ(mux_->open_channel("PLUGINS", false), 3);
  mux_->send(2, netbuf::from_string("call"), false);
  relay_->pump(false);
  ASSERT_EQ(relay_->plain.size(), 3u);
  netbuf open = relay_->plain[0].payload;
  std::string name;
  long long id = 0;
  std::string channel_name;
  bool ssl = true;
  vexa_packet<std::string>::pop(open, name);
  vexa_packet<long long>::pop(open, id);
  vexa_packet<std::string>::pop(open, channel_name);
  vexa_packet<bool>::pop(open, ssl);
  EXPECT_EQ(name, "open");
  EXPECT_EQ(id, 2);
  EXPECT_EQ(channel_name, "QUORRPC");
  EXPECT_FALSE(ssl);
  EXPECT_EQ(relay_->plain[2].channel, 2);
  EXPECT_EQ(relay_->plain[2].payload.to_string(), "call");
}

TEST_F(MuxFrames, InternalModeCarriesControlAndSslChannelsInsideTls) {
  connect_internal();
  EXPECT_EQ(mux_test::command_name(relay_->plain.at(0).payload), "key-cs-id");
  const int64_t secure_channel = mux_->open_channel("QUORMSG", true);
  const int64_t plain_channel = mux_->open_channel("QUORL2", false);
  mux_->send(secure_channel, netbuf::from_string("secret"), false);
  mux_->send(plain_channel, netbuf::from_string("open text"), false);
  relay_->pump(false);
  ASSERT_TRUE(relay_->await_secure_command("open"));
  std::vector<bool> open_ssl_fields;
  for (const auto& f : relay_->secure) {
    netbuf packet = f.payload;
    if (f.channel != 0 || command_name(packet) != "open") continue;
    std::string name;
    long long id = 0;
    bool ssl = false;
    vexa_packet<std::string>::pop(packet, name);
    vexa_packet<long long>::pop(packet, id);
    vexa_packet<std::string>::pop(packet, name);
    vexa_packet<bool>::pop(packet, ssl);
    open_ssl_fields.push_back(ssl);
  }
  EXPECT_EQ(open_ssl_fields, (std::vector<bool>{true, false}));
  bool secret_inside = false;
  for (const auto& f : relay_->secure)
    if (f.channel == secure_channel && f.payload.to_string() == "secret") secret_inside = true;
  EXPECT_TRUE(secret_inside);
  bool open_text_plain = false;
  for (const auto& f : relay_->plain)
    if (f.channel == plain_channel && f.payload.to_string() == "open text") open_text_plain = true;
  EXPECT_TRUE(open_text_plain);
  for (const auto& f : relay_->plain) EXPECT_NE(f.channel, secure_channel);

  relay_->deliver_secure(secure_channel, netbuf::from_string("answer"));
  relay_->deliver_plain(plain_channel, netbuf::from_string("plain answer"));
  EXPECT_EQ(received_payloads(secure_channel), std::vector<std::string>{"answer"});
  EXPECT_EQ(received_payloads(plain_channel), std::vector<std::string>{"plain answer"});
  EXPECT_FALSE(disconnected());
}

TEST_F(MuxFrames, PingCarriesItsPayload) {
  connect_strict();
  mux_->ping(netbuf::from_string("t=42"));
  relay_->pump(false);
  ASSERT_EQ(relay_->plain.size(), 1u);
  netbuf packet = relay_->plain[0].payload;
  std::string name;
  netbuf payload;
  vexa_packet<std::string>::pop(packet, name);
  vexa_packet<netbuf>::pop(packet, payload);
  EXPECT_EQ(name, "ping");
  EXPECT_EQ(payload.to_string(), "t=42");
}

TEST_F(MuxFrames, ConnectionKeysOnPlainChannelZeroAreRefused) {
  connect_internal();
  vexa_testing::log_catcher log;
  relay_->deliver_plain(0, command("connection-keys-cached"));
  EXPECT_TRUE(has_line(log, "cannot update connection keys over insecure link"));
  EXPECT_TRUE(disconnected());
}

TEST_F(MuxFrames, SecondDisconnectGivesNoSecondBroken) {
  connect_strict();
  vexa_testing::log_catcher log;
  mux_->disconnect();
  mux_->disconnect();
  EXPECT_EQ(sink_->of_kind("broken").size(), 1u);
  EXPECT_EQ(link_->disconnects, 1);
  int disconnect_lines = 0;
  for (const auto& line : log.snapshot())
    if (line.find("MUXV.") != std::string::npos && line.find("disconnect") != std::string::npos) ++disconnect_lines;
  EXPECT_EQ(disconnect_lines, 1);
  EXPECT_NE(vexa_testing::thrown_text([&] { mux_->send(2, netbuf::from_string("late"), false); }), "");
}

}  // namespace
