/*
 * Checks how rptChannel cuts a byte stream into packets, frames what it sends, and ends. The
 * fixture puts the channel between a recording sink above and a recording transport below, so a
 * test feeds bytes in with deliver or calls the channel, and then compares what was recorded on
 * either side. Packets come framed with a 4-byte or a vint length, and a stream that begins with
 * RFB and a blank is passed up raw. Expected bytes come from small local encoders. Ends are
 * checked from both sides: one broken call above and one disconnect below, whatever set them off.
 */
#include "vexa-conn-quorlumvar/rpt_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/core/exception.h"
#include "base/core/object.h"
#include "base/net-buffers/netbuf.h"
#include "base/rpc/rpt_transport.h"
#include "support/recording_transport.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

using vexa::object;
using vexa::rptChannel;
using transport_double::as;
using transport_double::library_lock_is_free;
using transport_double::recording_transport;
using vexa_testing::hex;
using strings = std::vector<std::string>;
using packets = std::vector<std::pair<int32_t, std::string>>;

// Spelled as the flag in sc_thread.cpp; PausedChannelHoldsEverythingUntilResume switches it on by
// this text.
const char k_paused_flag[] = "2022-09-16 LIB-1280 start rptChannel paused";

// The owner of the channel.
class recording_sink : public vexa::rptChannelSink {
public:
  // The blank at the end matters: the log line expected in StopDisconnectsAndTellsTheSinkOnce is
  // this name followed directly by "rptChannel: ".
  std::string name() override { return "session "; }
  void received(const netbuf& bytes) override { raw += bytes.to_string(); }
  void broken() override {
    // Looked at inside the callback, because only then does it show whether the caller holds the
    // library lock while it tells the sink.
    if (check_lock) lock_free_at_broken = library_lock_is_free();
    ++broken_count;
  }
  void queue_empty() override { ++queue_empties; }
  void received_channel(int32_t function, const netbuf& payload) override {
    got.emplace_back(function, payload.to_string());
    // Comes after the recording, so a callback that throws or stops the channel still leaves its
    // own packet in got.
    if (on_packet) on_packet(function);
  }

  packets got;
  std::string raw;
  int broken_count = 0;
  int queue_empties = 0;
  bool check_lock = false;
  bool lock_free_at_broken = false;
  // Runs after each packet has been recorded.
  std::function<void(int32_t function)> on_packet;
};

// Wire forms written out by hand, so that the tests do not lean on the
// codec under test.
std::string be32(uint32_t n) {
  // Highest byte first: 5 becomes 00 00 00 05. The braces build a string of exactly four
  // characters, zero bytes included.
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}
// Seven bits per byte, lowest group first, with the top bit set while more follow: 202 leaves 4a
// in the first group and 1 for the second, so it becomes ca 01. The loop tests at its end so that
// 0 still gives one byte.
std::string vint(uint64_t n) {
  std::string out;
  do {
    const auto group = static_cast<char>(n & 0x7F);
    n >>= 7;
    out += n ? static_cast<char>(group | 0x80) : group;
  } while (n);
  return out;
}
// A function number field for the numbers the tests use.
std::string function_field(int32_t function) {
  // The number's bytes come lowest first, then a last byte with their count, whose top bit marks a
  // negative number: 300 is 2c 01 and then 02, -2 is 02 and then 81. Zero has no number bytes,
  // only the count 0, and is built by length because a plain literal would end at the zero byte.
  switch (function) {
    case 0:
      return std::string(1, '\0');
    case 1:
      return "\x01\x01";
    case -2:
      return "\x02\x81";
    case 300:
      return "\x2c\x01\x02";
  }
  ADD_FAILURE() << "no wire form for function " << function;
  return {};
}
// The function stands behind the payload, so a receiver can find it only once the length has told
// it where the body ends.
std::string body(int32_t function, const std::string& payload) { return payload + function_field(function); }
// The length counts the payload and the function field but not itself: function 1 with "abc" gives
// 3 + 2 = 5.
std::string framed4(int32_t function, const std::string& payload) {
  const std::string b = body(function, payload);
  return be32(static_cast<uint32_t>(b.size())) + b;
}
std::string framed_vint(int32_t function, const std::string& payload) {
  const std::string b = body(function, payload);
  return vint(b.size()) + b;
}

class RptChannelTest : public ::testing::Test {
protected:
  RptChannelTest() { renew(); }
  // The channel and the transport below hold each other until the end.
  ~RptChannelTest() override {
    if (channel) channel->stop();
  }

  // A fresh channel over a fresh transport, attached the way the owner does.
  void renew() {
    // The constructor calls this too, when there is no channel yet. On later calls the old channel
    // is stopped first, since it and its transport would otherwise keep each other alive.
    if (channel) channel->stop();
    above = object<recording_sink>(new recording_sink);
    below = object<recording_transport>(new recording_transport);
    channel = object<rptChannel>(new rptChannel(as<vexa::rptChannelSink>(above)));
    below->set_sink(as<rptTransportSink>(channel));
    channel->start(as<rptTransport>(below));
  }

  // Each string is a separate delivery, so the places where a case cuts its strings are part of
  // what it tests.
  void deliver_all(const strings& deliveries) {
    for (const std::string& bytes : deliveries) below->deliver(bytes);
  }

  object<recording_sink> above;
  object<recording_transport> below;
  object<rptChannel> channel;
};

// One stream and what must come of it: got holds the framed packets, raw the bytes passed up
// unframed, and broken expects exactly one broken call above and one disconnect below.
struct receive_case {
  const char* what;
  bool vint_framing;
  strings deliveries;
  packets got;
  std::string raw;
  bool broken;
};

// The limits come in pairs. A body of 0xFFFFFF bytes waits for its data, while 0x1000000 breaks on
// the length alone. Nine vint bytes that all announce more still wait; a tenth breaks. The body
// "a\x05" claims five number bytes but has one. The start is judged on four bytes: the vint frame
// 01 00 waits, "RFB " turns the stream raw, and "RFBX" is read as the length 0x52464258, far above
// the limit. After a first packet "RFB " is a length too, and breaks.
const receive_case receive_cases[] = {
    {"one packet", false, {framed4(1, "abc")}, {{1, "abc"}}, "", false},
    {"negative function", false, {framed4(-2, "hi")}, {{-2, "hi"}}, "", false},
    {"empty payload", false, {framed4(0, "")}, {{0, ""}}, "", false},
    {"function of two bytes", false, {framed4(300, "x")}, {{300, "x"}}, "", false},
    {"two packets in one delivery", false, {framed4(1, "a") + framed4(-2, "bc")}, {{1, "a"}, {-2, "bc"}}, "", false},
    {"packet split over three deliveries",
     false,
     {framed4(1, "hello").substr(0, 2), framed4(1, "hello").substr(2, 5), framed4(1, "hello").substr(7)},
     {{1, "hello"}},
     "",
     false},
    {"incomplete length waits", false, {std::string("\0\0\0", 3)}, {}, "", false},
    {"incomplete body waits", false, {be32(10) + "abc"}, {}, "", false},
    {"body of 0 bytes", false, {be32(0)}, {}, "", true},
    {"body without a whole function field", false, {be32(2) + "a\x05"}, {}, "", true},
    {"largest body waits for its bytes", false, {be32(0xFFFFFF) + "abc"}, {}, "", false},
    {"body of 16 MiB", false, {be32(0x1000000)}, {}, "", true},
    {"length with the top bit set", false, {be32(0xFFFFFFFF)}, {}, "", true},
    {"packets before a bad length arrive", false, {framed4(1, "ok") + be32(0x80000000)}, {{1, "ok"}}, "", true},
    {"vint: one packet", true, {framed_vint(1, "abc")}, {{1, "abc"}}, "", false},
    {"vint: two-byte length", true, {framed_vint(-2, std::string(200, 'v'))}, {{-2, std::string(200, 'v')}}, "", false},
    {"vint: length split", true, {"\xca", "\x01" + body(-2, std::string(200, 'v'))}, {{-2, std::string(200, 'v')}}, "",
     false},
    {"vint: two packets in one delivery", true, {framed_vint(0, "") + framed_vint(1, "z")}, {{0, ""}, {1, "z"}}, "",
     false},
    {"vint: largest body waits for its bytes", true, {vint(0xFFFFFF) + "abc"}, {}, "", false},
    {"vint: body of 16 MiB", true, {vint(0x1000000)}, {}, "", true},
    {"vint: number past 64 bits", true, {std::string(10, '\x80')}, {}, "", true},
    {"vint: unfinished number waits", true, {std::string(9, '\x80')}, {}, "", false},
    {"vint: body of 0 bytes", true, {vint(0) + framed_vint(1, "a")}, {}, "", true},
    {"fewer than four bytes wait for the mode", true, {framed_vint(0, "")}, {}, "", false},
    {"RFB with more bytes", false, {"RFB 12345678"}, {}, "RFB 12345678", false},
    {"RFB and later bytes",
     false,
     {"RFB 003.008\n", framed4(1, "abc")},
     {},
     "RFB 003.008\n" + framed4(1, "abc"),
     false},
    {"RFB split", false, {"RF", "B", " x"}, {}, "RFB x", false},
    {"three bytes RFB", false, {"RFB"}, {}, "", false},
    {"RFB without the blank is a length", false, {"RFBX"}, {}, "", true},
    {"RFB is only looked for at the start", false, {framed4(1, "a"), "RFB "}, {{1, "a"}}, "", true},
};

TEST_F(RptChannelTest, ReadsBothFramingsAndRawStreams) {
  for (const receive_case& c : receive_cases) {
    SCOPED_TRACE(c.what);
    // A broken or raw channel does not return to reading packets, so each case needs its own pair.
    renew();
    if (c.vint_framing) channel->use_vint_framing();

    deliver_all(c.deliveries);

    EXPECT_EQ(above->got, c.got);
    EXPECT_EQ(hex(above->raw), hex(c.raw));
    EXPECT_EQ(above->broken_count, c.broken ? 1 : 0);
    EXPECT_EQ(below->disconnects, c.broken ? 1 : 0);
  }
}

TEST_F(RptChannelTest, PacketsSurviveEverySplitOfTheStream) {
  // Chosen to make cuts hurt: 300 bytes and a two-byte function field give the length 302, which
  // takes two vint bytes, and the last payload begins like a raw stream although it is not at the
  // start.
  const packets sent = {{1, "first"}, {0, ""}, {-2, std::string(300, 'q')}, {300, "RFB "}};
  for (bool vint_framing : {false, true}) {
    std::string stream;
    for (const auto& [function, payload] : sent)
      stream += vint_framing ? framed_vint(function, payload) : framed4(function, payload);
    // Runs from 0 up to the full size, so the first and last rounds have an empty delivery before
    // or after the whole stream.
    for (size_t cut = 0; cut <= stream.size(); ++cut) {
      SCOPED_TRACE((vint_framing ? "vint, cut at " : "4 bytes, cut at ") + std::to_string(cut));
      renew();
      if (vint_framing) channel->use_vint_framing();
      deliver_all({stream.substr(0, cut), stream.substr(cut)});
      EXPECT_EQ(above->got, sent);
      EXPECT_EQ(above->broken_count, 0);
    }
  }
}

TEST_F(RptChannelTest, VintFramingTakesEffectWithinADelivery) {
  // The switch happens inside the callback, while the rest of the same delivery is still unread.
  // The channel therefore has to look at the framing anew for each packet; had it settled it per
  // delivery, the next bytes would be taken for a 4-byte length.
  above->on_packet = [this](int32_t function) {
    if (function == -2) channel->use_vint_framing();
  };
  // The last body is 130 + 1 = 131 bytes, so its length needs two vint bytes after the switch.
  below->deliver(framed4(-2, "init") + framed_vint(1, "after") + framed_vint(0, std::string(130, 'w')));
  // The same switch governs sending: the reply goes out with the single length byte 07.
  channel->send(1, netbuf::from_string("reply"));

  EXPECT_EQ(above->got, (packets{{-2, "init"}, {1, "after"}, {0, std::string(130, 'w')}}));
  EXPECT_EQ(hex(below->all_sent()), hex(framed_vint(1, "reply")));
}

struct send_case {
  const char* what;
  bool vint_framing;
  int32_t function;
  std::string payload;
  std::string wire;
};

// The literals are split before "abc" because a hex escape would swallow those letters as digits.
// Each string with zero bytes carries its length, as in 4 + 3 + 2 = 9 for the first. The last case
// has 200 + 2 = 202 bytes of body, hence ca 01.
const send_case send_cases[] = {
    {"4 bytes", false, 1, "abc", std::string("\0\0\0\x05" "abc\x01\x01", 9)},
    {"4 bytes, function -2", false, -2, "", std::string("\0\0\0\x02\x02\x81", 6)},
    {"4 bytes, function 0", false, 0, "x", std::string("\0\0\0\x02x\0", 6)},
    {"vint", true, 0, "abc", std::string("\x04" "abc\0", 5)},
    {"vint, two-byte length", true, 1, std::string(200, 'p'), "\xca\x01" + std::string(200, 'p') + "\x01\x01"},
};

TEST_F(RptChannelTest, FramesSentPackets) {
  for (const send_case& c : send_cases) {
    SCOPED_TRACE(c.what);
    renew();
    if (c.vint_framing) channel->use_vint_framing();
    channel->send(c.function, netbuf::from_string(c.payload));
    // Length, payload and function field must go down in one send, not as separate pieces.
    EXPECT_EQ(below->sends.size(), 1u);
    EXPECT_EQ(hex(below->all_sent()), hex(c.wire));
  }
}

// Remembers the length of every part of what it is sent.
class part_recording_transport : public recording_transport {
public:
  void send(const netbuf& message) override {
    // Walks the buffer as it arrives, since the lengths of its parts are lost once it has become
    // text.
    for (netbuf::iterator it(message); it.valid(); it.next()) {
      const char* data = nullptr;
      int length = 0;
      it.get(data, length);
      parts.push_back(length);
    }
    // Its text may join the parts.
    recording_transport::send(message);
  }
  std::vector<int> parts;
};

// A group goes down in one send as the frames of its packets one after
// another. Small payloads are copied and reach the layer below in parts of
// at most 4 KiB, as their frames did one by one; a large one keeps its own
// part. The payloads' bytes may lie in several parts of their buffer.
TEST_F(RptChannelTest, AGroupIsItsPacketsFramesInOneSend) {
  // Six parts of 700, 797, 894, 991, 1088 and 1185 bytes, 5655 in all. The first slice below, 0 to
  // 1024, already crosses the border at 700, and the one from 2048 to 4248 touches three parts.
  std::string text;
  netbuf payload;
  for (int i = 0; i < 6; ++i) {
    const std::string part(700 + 97 * static_cast<size_t>(i), static_cast<char>('a' + i));
    text += part;
    payload.append(netbuf::from_string(part));
  }
  // Bytes that differ along the payload, so that a shared part taken from
  // the wrong offset shows.
  std::string large_text;
  // The pattern repeats every 23 bytes, so the slices from 5 and 7 begin with F and H and not with
  // the A of the start.
  for (int i = 0; i < 20000; ++i) large_text += static_cast<char>('A' + i % 23);
  const netbuf large = netbuf::from_string(large_text);
  const char tail[] = {2, 1, 2, 1};
  // Each entry gives function, payload, start, length, tail and tail length. The tail follows the
  // slice and precedes the function field, so the entry of length 0 with a tail of 3 is a packet
  // made of tail bytes only. The large payload is used whole, as a small slice of 100 bytes and as
  // a slice of 9000.
  const std::vector<rptChannel::part> group = {
      {1, &payload, 0, 1024, tail, 4},     {300, &payload, 1024, 1024, tail, 4}, {0, &payload, 2048, 2200, nullptr, 0},
      {-2, &payload, 4248, 0, tail, 3},    {1, &large, 0, 20000, tail, 4},       {1, &large, 5, 100, nullptr, 0},
      {0, &payload, 4248, 1, nullptr, 0},  {1, &large, 7, 9000, tail, 4},
  };
  for (const bool vint_framing : {false, true}) {
    SCOPED_TRACE(vint_framing ? "vint" : "4 bytes");
    above = object<recording_sink>(new recording_sink);
    // The fixture's transport does not record parts, so this test wires its own pair and has to
    // stop the channel itself at the end.
    const object<part_recording_transport> parts_below(new part_recording_transport);
    const object<rptChannel> grouped(new rptChannel(as<vexa::rptChannelSink>(above)));
    grouped->start(as<rptTransport>(parts_below));
    if (vint_framing) grouped->use_vint_framing();
    grouped->send(group);

    std::string expected;
    // Builds the same frames one by one from the plain texts, so the group must match single
    // packets byte for byte.
    for (const rptChannel::part& p : group) {
      const std::string bytes = (p.payload == &large ? large_text : text).substr(static_cast<size_t>(p.start),
                                                                              static_cast<size_t>(p.length)) +
                                std::string(p.tail ? p.tail : "", static_cast<size_t>(p.tail_length));
      expected += vint_framing ? framed_vint(p.function, bytes) : framed4(p.function, bytes);
    }
    ASSERT_EQ(parts_below->sends.size(), 1u);
    EXPECT_EQ(hex(parts_below->all_sent()), hex(expected));
    // The large payloads go down shared, as their own parts.
    EXPECT_EQ(std::count(parts_below->parts.begin(), parts_below->parts.end(), 20000), 1);
    // An exact 9000 also shows that the 4 tail bytes were not joined to the shared slice.
    EXPECT_EQ(std::count(parts_below->parts.begin(), parts_below->parts.end(), 9000), 1);
    EXPECT_TRUE(std::all_of(parts_below->parts.begin(), parts_below->parts.end(),
                            [](int length) { return length <= 4096 || length == 20000 || length == 9000; }));

    // A part that reaches past its payload is refused, and nothing goes down.
    const size_t sends = parts_below->sends.size();
    // 19990 + 11 = 20001 reaches one byte past the 20000 of the large payload, and the other one
    // starts before its payload.
    for (const rptChannel::part& outside : {rptChannel::part{1, &large, 19990, 11, nullptr, 0},
                                            rptChannel::part{1, &payload, -1, 10, nullptr, 0}}) {
      // A valid part stands in front, so the refusal has to come before any of the group is sent.
      EXPECT_THROW(grouped->send(std::vector<rptChannel::part>{group.front(), outside}), vexa::exception);
    }
    EXPECT_EQ(parts_below->sends.size(), sends);
    grouped->stop();
  }
}

TEST_F(RptChannelTest, OutputBeforeStartGoesAsOneBlock) {
  // The fixture's channel is already started; holding output back can only be seen on one that is
  // not.
  channel = object<rptChannel>(new rptChannel(as<vexa::rptChannelSink>(above)));
  channel->send(1, netbuf::from_string("a"));
  channel->send(netbuf::from_string("RAW"));
  channel->send(-2, netbuf::from_string("bc"));
  EXPECT_TRUE(below->sends.empty());

  channel->start(as<rptTransport>(below));
  below->set_sink(as<rptTransportSink>(channel));
  channel->send(0, netbuf());

  // The framed packets and the unframed RAW keep their order in one joined send; what is sent
  // after start goes down on its own.
  EXPECT_EQ(below->sends, (strings{framed4(1, "a") + "RAW" + framed4(-2, "bc"), framed4(0, "")}));
}

TEST_F(RptChannelTest, StopDisconnectsAndTellsTheSinkOnce) {
  vexa_testing::log_catcher log({"session rptChannel: "});
  // Three ends in a row, the last as if reported from below: only the first may disconnect, tell
  // the sink or write the log line.
  channel->stop();
  channel->stop();
  channel->broken();

  EXPECT_EQ(below->disconnects, 1);
  EXPECT_EQ(above->broken_count, 1);
  EXPECT_EQ(log.lines, strings{"session rptChannel: calling broken"});

  // A whole packet that arrives after the end is dropped, not passed up.
  channel->received(netbuf::from_string(framed4(1, "late")));
  EXPECT_TRUE(above->got.empty());
}

TEST_F(RptChannelTest, BrokenFromBelowStops) {
  below->deliver(framed4(1, "a"));
  // The transport is still told to disconnect, even though the report came from its side.
  channel->broken();
  EXPECT_EQ(below->disconnects, 1);
  EXPECT_EQ(above->broken_count, 1);
  EXPECT_EQ(above->got, (packets{{1, "a"}}));
}

TEST_F(RptChannelTest, SinkFailureStopsTheChannel) {
  // The throw ends the channel like a protocol error: the packet that caused it stays recorded,
  // and the second one of the same delivery is no longer passed up.
  above->on_packet = [](int32_t) { throw vexa::exception("refused"); };
  below->deliver(framed4(1, "a") + framed4(1, "b"));

  EXPECT_EQ(above->got, (packets{{1, "a"}}));
  EXPECT_EQ(above->broken_count, 1);
  EXPECT_EQ(below->disconnects, 1);
}

TEST_F(RptChannelTest, ProtocolErrorEndsBothSidesWithoutTheLibraryLock) {
  below->check_lock = true;
  above->check_lock = true;
  // One above the largest length allowed, so the end starts from within the delivery; both sides
  // then note whether the library lock was free.
  below->deliver(be32(0x1000000));
  EXPECT_EQ(below->disconnects, 1);
  EXPECT_EQ(above->broken_count, 1);
  EXPECT_TRUE(below->lock_free_at_disconnect);
  EXPECT_TRUE(above->lock_free_at_broken);
}

TEST_F(RptChannelTest, SinkMayStopTheChannelWhileItIsHeldOnlyBelow) {
  // A plain pointer, because a counted reference in the callback would keep the channel alive and
  // hide what is tested.
  rptChannel* const raw_channel = channel.get();
  above->on_packet = [raw_channel](int32_t) { raw_channel->stop(); };
  // From here the transport below holds the only reference, and lets go of
  // it when the channel stops in the middle of a delivery.
  channel = object<rptChannel>();
  below->deliver(framed4(1, "a") + framed4(1, "b"));

  EXPECT_EQ(above->got, (packets{{1, "a"}}));
  EXPECT_EQ(above->broken_count, 1);
  // An empty sink shows that the transport has really let go of the channel.
  EXPECT_FALSE(below->sink);
}

TEST_F(RptChannelTest, QueueEmptyReachesTheSink) {
  channel->queue_empty();
  EXPECT_EQ(above->queue_empties, 1);
  channel->stop();
  // After the end the call is no longer passed up, so the count stays at 1.
  channel->queue_empty();
  EXPECT_EQ(above->queue_empties, 1);
}

TEST_F(RptChannelTest, PausedChannelHoldsEverythingUntilResume) {
  struct Case {
    const char* what;
    strings deliveries;
    packets got;
    std::string raw;
    // Delivered after resume, and what has arrived in all after it.
    std::string later;
    packets got_after_later;
    std::string raw_after_later;
  };
  const Case cases[] = {
      {"packets",
       {framed4(1, "a"), framed4(-2, "b") + framed4(0, "")},
       {{1, "a"}, {-2, "b"}, {0, ""}},
       "",
       framed4(1, "next"),
       {{1, "a"}, {-2, "b"}, {0, ""}, {1, "next"}},
       ""},
      {"raw stream", {"RF", "B xyz"}, {}, "RFB xyz", "!", {}, "RFB xyz!"},
  };
  // Switched on ahead of renew, so the channels of the loop are built and started with it.
  const vexa_testing::flag_switch paused(k_paused_flag, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    renew();
    deliver_all(c.deliveries);
    EXPECT_TRUE(above->got.empty());
    EXPECT_TRUE(above->raw.empty());

    channel->resume();
    EXPECT_EQ(above->got, c.got);
    EXPECT_EQ(above->raw, c.raw);

    // A second resume must not hand out the held data again: the lists expected after it contain
    // the earlier packets once.
    channel->resume();
    below->deliver(c.later);
    EXPECT_EQ(above->got, c.got_after_later);
    EXPECT_EQ(above->raw, c.raw_after_later);
  }
}

TEST_F(RptChannelTest, ResumeWithoutPauseChangesNothing) {
  // The length 5 without its body leaves an unfinished packet waiting; resume must neither pass it
  // up nor take it for an error.
  below->deliver(framed4(1, "a") + be32(5));
  channel->resume();
  EXPECT_EQ(above->got, (packets{{1, "a"}}));
  EXPECT_EQ(above->broken_count, 0);
}

}  // namespace
