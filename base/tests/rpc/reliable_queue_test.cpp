/*
 * Exercises rqueue from both ends: payloads go in through push_by_user and leave as framed bytes
 * through pop_for_network, and bytes fed to push_by_network come out as payloads through
 * pop_for_user. Helpers build the expected frames by hand, so the wire format is checked against
 * literal bytes as well as by a round trip. Payload memory and tokens write their names into
 * vectors when they end, which makes release after confirmation, and its order, visible. A manual
 * clock drives the time-based reports. The last part joins two queues by a lossy link and checks
 * that scripted and random disconnects still give in-order, exactly-once delivery.
 */
#include "base/rpc/reliable_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "base/core/refc.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/netmt_packet_handled.h"
#include "base/net-buffers/packet.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/support.h"

namespace {

using vexa::netmt_packet_handled;
using vexa::rqueue;
using vexa_testing::hex;
using vexa_testing::raw;
using vexa_testing::thrown_text_or_none;

std::string bytes_of(const netbuf& buffer) { return buffer.to_string(); }

// An object behind a token that records its own end under its name.
class named_object : public vexa::refc_obj_class {
public:
  named_object(std::vector<std::string>& ended, std::string name) : ended_(ended), name_(std::move(name)) {}
  ~named_object() override { ended_.push_back(name_); }
  const std::string& name() const { return name_; }

private:
  std::vector<std::string>& ended_;
  std::string name_;
};

// The token takes over the new object, so its name lands in ended when the last token sharing it
// goes away. The vector has to outlive the token.
netmt_packet_handled make_token(std::vector<std::string>& ended, const std::string& name) {
  return netmt_packet_handled(vexa::refc_voidp::of(new named_object(ended, name)));
}

// The downcast is unchecked, so this is valid for tokens whose object is a named_object, as
// make_token builds them. An empty token yields an empty name, which tests use to mean that no
// token came along.
std::string name_of(const netmt_packet_handled& token) {
  if (token.empty()) return "";
  return static_cast<named_object*>(static_cast<vexa::refc_obj_class*>(token.object()))->name();
}

// A payload in memory of its own, so that the test sees when the last
// buffer sharing it lets go.
struct tracked_memory {
  std::vector<std::string>* freed;
  std::string name;
  char* data;

  // Runs as the buffer's release callback. The name is recorded before the record that holds it is
  // deleted, and both the bytes and the record go here, so a second call would be a double delete.
  // It writes through freed, so that vector must still exist when the last buffer lets go.
  static void release(void* argument) {
    auto* memory = static_cast<tracked_memory*>(argument);
    memory->freed->push_back(memory->name);
    delete[] memory->data;
    delete memory;
  }
};

// The payload text doubles as the name in freed, so tests compare freed directly with the payloads
// they pushed.
netbuf tracked_payload(std::vector<std::string>& freed, const std::string& text) {
  auto* memory = new tracked_memory{&freed, text, new char[text.size() + 1]};
  std::memcpy(memory->data, text.data(), text.size());
  netbuf payload;
  payload.append_raw(memory->data, static_cast<int>(text.size()), false, &tracked_memory::release, memory, false);
  return payload;
}

// A data frame is a vint of the payload size plus one, followed by the payload. The added one
// keeps the first byte from being zero, since zero introduces a control frame: an empty payload
// becomes 01 and "hi" becomes 03 68 69.
std::string data_frame(const std::string& payload) {
  netbuf frame = netbuf::from_string(payload);
  vexa::vint_push(frame, payload.size() + 1, false);
  return frame.to_string();
}

// The received state as the peer reports it.
std::string report_frame(unsigned state) {
  netbuf body;
  vexa_packet<unsigned long long>::push(body, state);
  vexa_packet<int>::push(body, 0);
  vexa::vint_push(body, static_cast<uint64_t>(body.size()), false);
  vexa::vint_push(body, 0, false);
  return body.to_string();
}

// The peer asks for a state report.
const std::string k_request_frame = raw({0x00, 0x03, 0x00, 0x01, 0x01});

const char k_received_ok_error[] = ":Error in 'received_ok'";
const char k_too_long_error[] = ":Error in 'push_by_network' frame too long";
const char k_parse_error[] = "error parsing packet";
const char k_too_big_error[] = "number too big to be stored in native variable";

class reliable_queue_test : public testing::Test {
protected:
  // What the queue's user and network layer would do, one call each.
  void push(const std::string& payload, const std::string& token_name = "") {
    // The queue takes both the packet and the token, hence the checks below that the caller's
    // copies are left empty.
    netbuf packet = tracked_payload(freed_, payload);
    netmt_packet_handled token;
    if (!token_name.empty()) token = make_token(ended_, token_name);
    queue_.push_by_user(packet, token);
    EXPECT_TRUE(packet.empty());
    EXPECT_TRUE(token.empty());
  }

  // The bytes of the next pop_for_network and the name of the token that
  // came with them; "none" when there was nothing to send.
  std::string send(std::string* token_name = nullptr) {
    // Both outputs start out filled, so a pop that failed to overwrite them would show up as
    // "stale". The stale token also ends when the pop replaces it, which is why "stale" appears in
    // ended_ in several expectations.
    netbuf out = netbuf::from_string("stale");
    netmt_packet_handled token = make_token(ended_, "stale");
    // With nothing to send, token_name stays as the caller had it.
    if (!queue_.pop_for_network(out, token)) return "none";
    if (token_name) *token_name = name_of(token);
    return bytes_of(out);
  }

  // Simulates one network read. The bytes may hold several frames or just part of one, and a
  // single token covers the whole read.
  void feed(const std::string& bytes, const std::string& token_name = "") {
    netbuf data = netbuf::from_string(bytes);
    netmt_packet_handled token;
    if (!token_name.empty()) token = make_token(ended_, token_name);
    queue_.push_by_network(data, token);
    EXPECT_TRUE(data.empty());
    EXPECT_TRUE(token.empty());
  }

  // Drains the packets that are complete so far. A token is dropped when the next one replaces it
  // or when this method returns, so ended_ is up to date afterwards.
  std::vector<std::string> delivered(std::vector<std::string>* token_names = nullptr) {
    std::vector<std::string> payloads;
    netbuf out;
    netmt_packet_handled token;
    while (queue_.pop_for_user(out, token)) {
      payloads.push_back(bytes_of(out));
      if (token_names) token_names->push_back(name_of(token));
    }
    return payloads;
  }

  // Members are built in declaration order, so the manual clock is in place before queue_ exists
  // and outlasts it.
  vexa_testing::manual_clock clock_;
  // Declared before the queue, which records into them while it ends.
  std::vector<std::string> freed_;
  std::vector<std::string> ended_;
  rqueue queue_{false, vexa::default_rqueue_api};
};

// The sizes sit around the growth of the vint header: 126 gives 127, the last one-byte value, and
// 127 gives 128, the first that needs two bytes. 70000 gives 70001, which is 4 * 16384 + 34 * 128
// + 113 and so f1 a2 04.
TEST_F(reliable_queue_test, frames_data_packets_and_reads_them_back) {
  struct Case {
    std::string payload;
    std::string header;
  };
  const Case cases[] = {
      {"", "01"},
      {"hi", "03"},
      {std::string(126, 'x'), "7f"},
      {std::string(127, 'x'), "80 01"},
      {std::string(200, 'y'), "c9 01"},
      {std::string(70000, 'z'), "f1 a2 04"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload.size());
    rqueue sender(false, vexa::default_rqueue_api);
    netbuf packet = netbuf::from_string(c.payload);
    netmt_packet_handled token;
    sender.push_by_user(packet, token);
    netbuf frame;
    ASSERT_TRUE(sender.pop_for_network(frame, token));
    const std::string bytes = bytes_of(frame);
    // Hex text with a space between bytes takes 3n - 1 characters for n bytes, so "80 01" with 5
    // characters means 2 bytes.
    const size_t header_size = (c.header.size() + 1) / 3;
    EXPECT_EQ(hex(bytes.substr(0, header_size)), c.header);
    EXPECT_EQ(bytes.substr(header_size), c.payload);

    rqueue receiver(false, vexa::default_rqueue_api);
    // The very buffer and token that came out of the sender go into the receiver, so the frame is
    // read back without a detour through a string.
    receiver.push_by_network(frame, token);
    netbuf out;
    ASSERT_TRUE(receiver.pop_for_user(out, token));
    EXPECT_EQ(bytes_of(out), c.payload);
    EXPECT_EQ(receiver.received_state(), 1u);
    EXPECT_FALSE(receiver.pop_for_user(out, token));
  }
  push("hi");
  EXPECT_EQ(hex(send()), "03 68 69");
}

TEST_F(reliable_queue_test, state_reports_carry_the_received_count) {
  struct Case {
    int received;
    std::string report;
  };
  const Case cases[] = {
      {0, "00 02 00 00"},
      {1, "00 03 01 01 00"},
      {5, "00 03 05 01 00"},
      {300, "00 04 2c 01 02 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.received);
    rqueue receiver(false, vexa::default_rqueue_api);
    netbuf data;
    // A lone 01 is a complete data frame with an empty payload, so each appended byte raises the
    // received count by one.
    for (int i = 0; i < c.received; ++i) data.append('\x01');
    netmt_packet_handled token;
    receiver.push_by_network(data, token);
    EXPECT_EQ(receiver.received_state(), static_cast<uint64_t>(c.received));

    netbuf out = netbuf::from_string("old");
    // With false the old content of the buffer is replaced; with true, below, the report is
    // appended after it.
    receiver.flush_packet(out, false);
    EXPECT_EQ(hex(bytes_of(out)), c.report);
    out = netbuf::from_string("ab");
    receiver.flush_packet(out, true);
    EXPECT_EQ(hex(bytes_of(out)), "61 62 " + c.report);
  }
}

TEST_F(reliable_queue_test, three_pushed_two_sent_one_confirmed_then_reconnect) {
  push("one", "t1");
  push("two", "t2");
  push("three", "t3");
  std::string token;
  EXPECT_EQ(send(&token), data_frame("one"));
  EXPECT_EQ(token, "t1");
  EXPECT_EQ(send(&token), data_frame("two"));
  EXPECT_EQ(token, "t2");
  // Popping t1 replaces the first stale token, and t1 itself ends when send() returns. The queue
  // thus hands the token away on the first send and keeps no reference, while freed_ shows that it
  // does keep the payload for a resend.
  EXPECT_EQ(ended_, (std::vector<std::string>{"stale", "t1", "stale", "t2"}));
  EXPECT_TRUE(freed_.empty());

  queue_.received_ok(1, false);
  EXPECT_EQ(freed_, std::vector<std::string>{"one"});

  // One packet is confirmed and two were sent, so the send position goes back from 2 to 1 and
  // "two" leaves again. Its token already went out with the first send; "three" was never sent and
  // still has its own.
  queue_.reconnected(1);
  EXPECT_EQ(send(&token), data_frame("two"));
  EXPECT_EQ(token, "") << "a resend carries no token";
  EXPECT_EQ(send(&token), data_frame("three"));
  EXPECT_EQ(token, "t3");
  EXPECT_EQ(send(), "none");

  queue_.received_ok(3, false);
  EXPECT_EQ(freed_, (std::vector<std::string>{"one", "two", "three"}));
}

// The valid states run from what is already confirmed to what has been sent, here 1 to 2. State 3
// is queued but unsent, and 0 would take back a confirmation. A rejected state changes nothing,
// not even with rewind set: the next frame is still "c". A valid state with rewind moves the send
// position to that state, so after 1 the next frame is "b".
TEST_F(reliable_queue_test, confirmations_release_resend_or_are_rejected) {
  // Three queued, two sent, the first confirmed.
  struct Case {
    uint64_t state;
    bool rewind;
    std::string error;
    std::vector<std::string> freed;
    std::string next;
  };
  const Case cases[] = {
      {1, false, "", {"a"}, "c"},
      {2, false, "", {"a", "b"}, "c"},
      {1, true, "", {"a"}, "b"},
      {2, true, "", {"a", "b"}, "c"},
      {3, false, k_received_ok_error, {"a"}, "c"},
      {3, true, k_received_ok_error, {"a"}, "c"},
      {0, false, k_received_ok_error, {"a"}, "c"},
      {0, true, k_received_ok_error, {"a"}, "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.state << (c.rewind ? " rewind" : ""));
    std::vector<std::string> freed;
    rqueue queue(false, vexa::default_rqueue_api);
    for (const char* payload : {"a", "b", "c"}) {
      netbuf packet = tracked_payload(freed, payload);
      netmt_packet_handled token;
      queue.push_by_user(packet, token);
    }
    netbuf out;
    netmt_packet_handled token;
    ASSERT_TRUE(queue.pop_for_network(out, token));
    ASSERT_TRUE(queue.pop_for_network(out, token));
    // The popped frame shares memory with the queued payload. If out kept it, confirming "b" would
    // not free it and the expected list would be wrong.
    out.clear();
    queue.received_ok(1, false);

    if (c.error.empty()) {
      queue.received_ok(c.state, c.rewind);
    } else {
      EXPECT_EQ(thrown_text_or_none([&] { queue.received_ok(c.state, c.rewind); }), c.error);
    }
    EXPECT_EQ(freed, c.freed);
    ASSERT_TRUE(queue.pop_for_network(out, token));
    EXPECT_EQ(bytes_of(out), data_frame(c.next));
  }
}

// Repeating the current confirmation is legal, both as a plain report and in a reconnect, because
// the lower bound is inclusive. State 2 fails as just one packet was ever sent.
TEST_F(reliable_queue_test, confirming_everything_again_is_accepted) {
  push("a");
  send();
  queue_.received_ok(1, false);
  queue_.received_ok(1, false);
  queue_.reconnected(1);
  EXPECT_EQ(send(), "none");
  EXPECT_EQ(thrown_text_or_none([&] { queue_.reconnected(2); }), k_received_ok_error);
}

TEST_F(reliable_queue_test, incoming_stream_split_anywhere_delivers_each_packet_once) {
  const std::string big(200, 'b');
  struct Frame {
    std::string bytes;
    std::string payload;  // "-" for a control frame
  };
  // The mix covers an empty payload, a two-byte header, which for 200 bytes is c9 01, and three
  // kinds of control frames, among them kind 7, which is skipped. Each of them also gets cut in
  // the middle by some split.
  const std::vector<Frame> frames = {
      {data_frame("hi"), "hi"},  {report_frame(0), "-"}, {data_frame(""), ""},
      {k_request_frame, "-"},    {data_frame(big), big}, {raw({0x00, 0x03, 0x00, 0x07, 0x01}), "-"},
      {data_frame("end"), "end"},
  };
  std::string stream;
  // Where each data frame ends, with its payload.
  std::vector<std::pair<size_t, std::string>> data_ends;
  for (const Frame& f : frames) {
    stream += f.bytes;
    if (f.payload != "-") data_ends.emplace_back(stream.size(), f.payload);
  }

  // Both ends are included, so the first or the second part may be empty, and pushing no bytes
  // must be harmless.
  for (size_t split = 0; split <= stream.size(); ++split) {
    SCOPED_TRACE(split);
    rqueue receiver(false, vexa::default_rqueue_api);
    std::vector<std::string> seen;
    auto feed_part = [&](const std::string& part) {
      netbuf data = netbuf::from_string(part);
      netmt_packet_handled token;
      receiver.push_by_network(data, token);
      netbuf out;
      while (receiver.pop_for_user(out, token)) seen.push_back(bytes_of(out));
    };
    feed_part(stream.substr(0, split));
    std::vector<std::string> complete;
    for (const auto& [end, payload] : data_ends)
      if (end <= split) complete.push_back(payload);
    EXPECT_EQ(seen, complete);

    feed_part(stream.substr(split));
    std::vector<std::string> all;
    for (const auto& [end, payload] : data_ends) all.push_back(payload);
    EXPECT_EQ(seen, all);
    // Four of the seven frames carry data. Control frames do not count, or the peer would confirm
    // packets that were never sent.
    EXPECT_EQ(receiver.received_state(), 4u);
  }

  rqueue receiver(false, vexa::default_rqueue_api);
  // Feeding single bytes makes the receiver stop and resume at every position of one stream, where
  // the loop above pauses once per run.
  for (char byte : stream) {
    netbuf data;
    data.append(byte);
    netmt_packet_handled token;
    receiver.push_by_network(data, token);
  }
  EXPECT_EQ(receiver.received_state(), 4u);
}

TEST_F(reliable_queue_test, split_data_frame_is_delivered_after_its_last_part) {
  // The header 04 announces three payload bytes and one has arrived, so nothing may be delivered
  // or counted yet. Counting early would confirm a packet that a lost link could still cut off.
  feed(raw({0x04, 0x61}));
  EXPECT_TRUE(delivered().empty());
  EXPECT_EQ(queue_.received_state(), 0u);
  feed(raw({0x62, 0x63}));
  EXPECT_EQ(delivered(), std::vector<std::string>{"abc"});
  EXPECT_EQ(queue_.received_state(), 1u);
}

TEST_F(reliable_queue_test, control_state_waits_for_the_whole_body) {
  push("a");
  push("b");
  send();
  send();
  // The control frame 00 03 01 01 00 arrives in four pieces. After the leading zero the queue must
  // remember that it is inside a control frame: the 03 taken as a data header would announce a
  // two-byte payload. The confirmation of "a" takes effect with the last byte, and the data frame
  // at the end shows that normal reading resumes.
  feed(raw({0x00}));
  feed(raw({0x03, 0x01}));
  EXPECT_TRUE(delivered().empty()) << "the body length must not read as a data frame";
  EXPECT_TRUE(freed_.empty());
  feed(raw({0x01}));
  EXPECT_TRUE(freed_.empty());
  feed(raw({0x00}));
  EXPECT_EQ(freed_, std::vector<std::string>{"a"});
  EXPECT_EQ(queue_.received_state(), 0u);
  feed(data_frame("z"));
  EXPECT_EQ(delivered(), std::vector<std::string>{"z"});
}

TEST_F(reliable_queue_test, empty_payload_is_delivered_and_counted) {
  feed(raw({0x01}));
  // Old content in the buffer tells a delivered empty payload apart from an output that was left
  // untouched.
  netbuf out = netbuf::from_string("stale");
  netmt_packet_handled token;
  ASSERT_TRUE(queue_.pop_for_user(out, token));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(queue_.received_state(), 1u);
  EXPECT_FALSE(queue_.pop_for_user(out, token));
}

// Both limits are exclusive: a report is due above 65536 bytes or after more than 5000 ms. The
// size counts payload, not headers, since 65536 bytes plus a three-byte header still send data
// alone. A limit that has passed just puts a report in front of outgoing data and sends nothing by
// itself. A request does produce a bare report, but after any waiting data, hence "D" before "R".
TEST_F(reliable_queue_test, reports_go_out_by_size_time_or_request) {
  // What the receiver has seen, then what it sends: "R" a report alone,
  // "R+D" a report in front of data, "D" data alone.
  struct Case {
    const char* name;
    int received_bytes;
    int64_t wait_ms;
    bool peer_asks;
    bool data_to_send;
    std::vector<std::string> sends;
  };
  const Case cases[] = {
      {"large amount", 70000, 0, false, true, {"R+D"}},
      {"just over the size limit", 65537, 0, false, true, {"R+D"}},
      {"at the size limit", 65536, 0, false, true, {"D"}},
      {"small amount", 100, 0, false, true, {"D"}},
      {"small amount at the time limit", 100, 5000, false, true, {"D"}},
      {"small amount after the time limit", 100, 5001, false, true, {"R+D"}},
      {"nothing received, long ago", 0, 60000, false, true, {"D"}},
      {"asked, nothing to send", 100, 0, true, false, {"R"}},
      {"asked, data first", 100, 0, true, true, {"D", "R"}},
      {"asked with nothing received", 0, 0, true, false, {}},
      {"not asked, nothing to send", 100, 60000, false, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rqueue queue(false, vexa::default_rqueue_api);
    netmt_packet_handled token;
    netbuf data = netbuf::from_string(data_frame(std::string(c.received_bytes, 'r')));
    // Zero bytes has to mean that no frame came at all, whereas data_frame of an empty string is a
    // packet that would count as received.
    if (c.received_bytes == 0) data.clear();
    if (c.peer_asks) data.append(k_request_frame);
    queue.push_by_network(data, token);
    clock_.advance(c.wait_ms);
    if (c.data_to_send) {
      netbuf packet = netbuf::from_string("d");
      queue.push_by_user(packet, token);
    }
    const unsigned state = c.received_bytes ? 1 : 0;
    std::vector<std::string> sends;
    netbuf out;
    // Draining until the pop fails also shows that a report is not repeated once it has gone out.
    while (queue.pop_for_network(out, token)) {
      const std::string bytes = bytes_of(out);
      if (bytes == report_frame(state) + data_frame("d"))
        sends.push_back("R+D");
      else if (bytes == data_frame("d"))
        sends.push_back("D");
      else if (bytes == report_frame(state))
        sends.push_back("R");
      else
        sends.push_back(hex(bytes));
    }
    EXPECT_EQ(sends, c.sends);
  }
}

// The report goes out at 4000 ms. At 8000 ms that is 4000 ms ago, so "d" goes alone; at 9001 ms it
// is 5001 ms ago and the report is due. "s" arrived just 1001 ms before that, so the time runs
// from the last report and not from the arrival of data.
TEST_F(reliable_queue_test, a_report_restarts_both_limits) {
  feed(data_frame(std::string(100, 'r')));
  clock_.advance(4000);
  netbuf out;
  queue_.flush_packet(out, false);
  clock_.advance(4000);
  feed(data_frame("s"));
  push("d");
  EXPECT_EQ(send(), data_frame("d")) << "8000 ms since the first data, but only 4000 since the report";
  clock_.advance(1001);
  push("e");
  EXPECT_EQ(send(), report_frame(2) + data_frame("e"));
}

TEST_F(reliable_queue_test, queue_reads_the_time_of_its_own_api) {
  // The fixture's manual clock is never advanced here, so the report in front of "d" can come only
  // from the 5001 ms added to this object's own time.
  struct fixed_api final : vexa::rqueue_api {
    int64_t now = 1000000;
    int64_t relative_time() override { return now; }
    [[noreturn]] void drop_dead() override { std::abort(); }
  };
  fixed_api api;
  rqueue queue(false, &api);
  netbuf data = netbuf::from_string(data_frame("r"));
  netmt_packet_handled token;
  queue.push_by_network(data, token);
  api.now += 5001;
  netbuf packet = netbuf::from_string("d");
  queue.push_by_user(packet, token);
  netbuf out;
  ASSERT_TRUE(queue.pop_for_network(out, token));
  EXPECT_EQ(bytes_of(out), report_frame(1) + data_frame("d"));
}

// A report of kind 0 confirms, kind 1 asks for a report, and kind 7 passes without effect. The
// error cases include an empty body, a kind with no state before it, a number whose count of 5
// exceeds the bytes left, and a five-byte number that does not fit the kind. Those throw without
// freeing a payload.
TEST_F(reliable_queue_test, peer_control_frames) {
  // Two packets queued and sent before each input.
  struct Case {
    std::string input;
    std::string error;
    std::vector<std::string> freed;
    bool report_requested;
  };
  const Case cases[] = {
      {report_frame(1), "", {"a"}, false},
      {report_frame(2), "", {"a", "b"}, false},
      {report_frame(3), k_received_ok_error, {}, false},
      {k_request_frame, "", {}, true},
      {raw({0x00, 0x02, 0x01, 0x01}), "", {}, true},
      {raw({0x00, 0x04, 0x01, 0x01, 0x07, 0x01}), "", {}, false},
      {raw({0x00, 0x04, 0x01, 0x01, 0x01, 0x81}), "", {}, false},
      {raw({0x00, 0x00}), k_parse_error, {}, false},
      {raw({0x00, 0x01, 0x00}), k_parse_error, {}, false},
      {raw({0x00, 0x02, 0x00, 0x05}), k_parse_error, {}, false},
      {raw({0x00, 0x06, 0xff, 0xff, 0xff, 0xff, 0xff, 0x05}), k_too_big_error, {}, false},
      {raw({0x00, 0x03, 0x01, 0xff, 0x00}), k_parse_error, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.input));
    std::vector<std::string> freed;
    rqueue queue(false, vexa::default_rqueue_api);
    netmt_packet_handled token;
    for (const char* payload : {"a", "b"}) {
      netbuf packet = tracked_payload(freed, payload);
      queue.push_by_user(packet, token);
    }
    netbuf out;
    ASSERT_TRUE(queue.pop_for_network(out, token));
    ASSERT_TRUE(queue.pop_for_network(out, token));
    // Lets go of the payload shared with the last popped frame, so that freed reflects the queue
    // alone.
    out.clear();

    // One received byte, so that a request has something to answer.
    netbuf data = netbuf::from_string(data_frame("x") + c.input);
    EXPECT_EQ(thrown_text_or_none([&] { queue.push_by_network(data, token); }), c.error.empty() ? "no exception" : c.error);
    EXPECT_EQ(freed, c.freed);
    // Both packets have been sent already, so a frame can come out here only if the input asked
    // for a report. This also shows that a failed control frame does not cause a resend.
    EXPECT_EQ(queue.pop_for_network(out, token), c.report_requested);
    if (c.report_requested) {
      EXPECT_EQ(bytes_of(out), report_frame(1));
    }
    ASSERT_TRUE(queue.pop_for_user(out, token)) << "frames before a bad one are processed";
    EXPECT_EQ(bytes_of(out), "x");
  }
}

// The cap applies to the announced length as soon as the header is complete, before the body
// arrives. Data headers carry the size plus one, so 16777217 is still accepted and 16777218 is
// not; control headers carry the plain body length, so their last accepted value is 16777216. A
// header that is itself incomplete, such as a lone 80, just waits. Eleven vint bytes fail in the
// vint reader instead.
TEST_F(reliable_queue_test, frame_lengths_are_capped_before_anything_waits_for_them) {
  struct Case {
    std::string input;
    std::string error;
  };
  const Case cases[] = {
      // 16777217: a payload of exactly 16 MiB, waited for.
      {raw({0x81, 0x80, 0x80, 0x08}), "no exception"},
      {raw({0x82, 0x80, 0x80, 0x08}), k_too_long_error},
      {raw({0x00, 0x80, 0x80, 0x80, 0x08}), "no exception"},
      {raw({0x00, 0x81, 0x80, 0x80, 0x08}), k_too_long_error},
      {raw({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}), k_too_long_error},
      {raw({0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}), k_too_long_error},
      {raw({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), ":Error in 'vint_read_front'"},
      {raw({0x80}), "no exception"},
      {raw({0x00, 0x80}), "no exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.input));
    rqueue queue(false, vexa::default_rqueue_api);
    netmt_packet_handled token;
    netbuf data = netbuf::from_string(data_frame("ok") + c.input);
    EXPECT_EQ(thrown_text_or_none([&] { queue.push_by_network(data, token); }), c.error);
    netbuf out;
    ASSERT_TRUE(queue.pop_for_user(out, token));
    EXPECT_EQ(bytes_of(out), "ok");
    if (c.error != "no exception") {
      // After an error the offending header stays unread at the front. Later input is therefore
      // not delivered, and another push reports the same error.
      netbuf more = netbuf::from_string(data_frame("later"));
      EXPECT_EQ(thrown_text_or_none([&] { queue.push_by_network(more, token); }), c.error) << "the bad frame stays in the way";
      EXPECT_FALSE(queue.pop_for_user(out, token));
    }
  }
}

// The sending side keeps to the same cap as the receiving side, so a queue cannot emit a data
// frame that its peer would reject.
TEST_F(reliable_queue_test, user_payloads_above_the_frame_cap_are_refused) {
  struct Case {
    int size;
    bool accepted;
  };
  const Case cases[] = {{rqueue::k_max_frame_length, true}, {rqueue::k_max_frame_length + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    rqueue queue(false, vexa::default_rqueue_api);
    netbuf packet;
    packet.allocate_back(c.size);
    netmt_packet_handled token = make_token(ended_, "big");
    if (c.accepted) {
      queue.push_by_user(packet, token);
      EXPECT_TRUE(token.empty());
      netbuf out;
      ASSERT_TRUE(queue.pop_for_network(out, token));
      // The header holds the size plus one, and for a payload at the cap that vint takes four
      // bytes.
      EXPECT_EQ(out.size(), c.size + 4);
    } else {
      // The refusal comes before anything is taken: the packet and the token still belong to the
      // caller, and the queue has nothing to send.
      EXPECT_EQ(thrown_text_or_none([&] { queue.push_by_user(packet, token); }), ":Error in 'push_by_user'");
      EXPECT_EQ(packet.size(), c.size);
      EXPECT_EQ(name_of(token), "big");
      netbuf out;
      EXPECT_FALSE(queue.pop_for_network(out, token));
    }
  }
}

TEST_F(reliable_queue_test, tokens_are_handed_on_with_their_packets) {
  // The read ends with 02, the header of a one-byte payload that has not come yet. That packet is
  // finished by the next read and so carries net2, the token of the read that completed it, not
  // the one that began it.
  feed(data_frame("a") + data_frame("b") + raw({0x02}), "net1");
  EXPECT_TRUE(ended_.empty()) << "both packets still hold the delivered token";
  feed(raw({0x63}), "net2");
  std::vector<std::string> tokens;
  EXPECT_EQ(delivered(&tokens), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(tokens, (std::vector<std::string>{"net1", "net1", "net2"}));
  // net1 is shared by "a" and "b" and ends when the token of "c" replaces it; net2 ends when
  // delivered() returns.
  EXPECT_EQ(ended_, (std::vector<std::string>{"net1", "net2"}));

  feed(k_request_frame, "net3");
  EXPECT_EQ(ended_, (std::vector<std::string>{"net1", "net2", "net3"})) << "a frame without data keeps no token";
}

TEST_F(reliable_queue_test, a_bare_report_clears_the_callers_token) {
  feed(data_frame("a") + k_request_frame);
  // Starts with a value that no token has, so the empty name below proves that send() really got a
  // frame and that its token was empty. The stale token in send() ended because the pop cleared
  // it.
  std::string token = "unchanged";
  EXPECT_EQ(send(&token), report_frame(1));
  EXPECT_EQ(token, "");
  EXPECT_EQ(ended_, std::vector<std::string>{"stale"});
  EXPECT_EQ(send(), "none");
}

// A request is judged when it arrives. With a received count of zero there is nothing to report,
// and it is not kept for later, so data that comes afterwards does not trigger an answer; a new
// request does.
TEST_F(reliable_queue_test, a_request_with_nothing_received_is_forgotten) {
  feed(k_request_frame);
  feed(data_frame("a"));
  EXPECT_EQ(send(), "none") << "the request came before there was anything to report";
  feed(k_request_frame);
  EXPECT_EQ(send(), report_frame(1));
}

TEST_F(reliable_queue_test, unconfirmed_packets_and_tokens_end_with_the_queue) {
  std::vector<std::string> freed;
  std::vector<std::string> ended;
  {
    // The inner scope ends the queue while it still holds an unsent payload, its token and the
    // token of an unread packet. The two vectors live outside it because they are written during
    // that destruction.
    rqueue queue(false, vexa::default_rqueue_api);
    netbuf packet = tracked_payload(freed, "kept");
    netmt_packet_handled token = make_token(ended, "user");
    queue.push_by_user(packet, token);
    netbuf data = netbuf::from_string(data_frame("unread"));
    token = make_token(ended, "net");
    queue.push_by_network(data, token);
    EXPECT_TRUE(freed.empty());
    EXPECT_TRUE(ended.empty());
  }
  EXPECT_EQ(freed, std::vector<std::string>{"kept"});
  // Sorted because the test does not depend on which of the two tokens the queue releases first.
  std::sort(ended.begin(), ended.end());
  EXPECT_EQ(ended, (std::vector<std::string>{"net", "user"}));
}

// The unread bytes belong to the old connection, where the peer was cut off in the middle of a
// frame, and the new one starts at a frame boundary. If 05 61 62 were kept, the two bytes of the
// "z" frame would complete a false payload; if 00 were kept, its 02 would be read as a control
// body length. The complete packet "r", not yet popped, must survive.
TEST_F(reliable_queue_test, reconnect_drops_unread_input_and_logs_the_states) {
  struct Case {
    std::string unread;
    bool log;
  };
  const Case cases[] = {
      {raw({0x05, 0x61, 0x62}), true},
      {raw({0x00}), true},
      {raw({0x00, 0x03, 0x01}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.unread));
    rqueue queue(false, vexa::default_rqueue_api);
    netmt_packet_handled token;
    for (const char* payload : {"a", "b", "c"}) {
      netbuf packet = netbuf::from_string(payload);
      queue.push_by_user(packet, token);
    }
    netbuf out;
    queue.pop_for_network(out, token);
    queue.pop_for_network(out, token);
    netbuf data = netbuf::from_string(data_frame("r") + c.unread);
    queue.push_by_network(data, token);

    std::vector<std::string> logged;
    rqueue::g_log = c.log;
    {
      vexa_testing::log_catcher log;
      queue.reconnected(1);
      logged = log.snapshot();
    }
    // g_log is shared by every rqueue, so it has to be turned on again before the next case or
    // test.
    rqueue::g_log = true;
    if (c.log) {
      const std::string line =
          "Reconnect queue: new state for sent = 1, old sent = 2, last in buffer = 3, received = 1";
      EXPECT_EQ(logged, std::vector<std::string>{line});
    } else {
      EXPECT_TRUE(logged.empty());
    }

    data = netbuf::from_string(data_frame("z"));
    queue.push_by_network(data, token);
    ASSERT_TRUE(queue.pop_for_user(out, token));
    EXPECT_EQ(bytes_of(out), "r");
    ASSERT_TRUE(queue.pop_for_user(out, token));
    EXPECT_EQ(bytes_of(out), "z");
    EXPECT_EQ(queue.received_state(), 2u);
    // reconnected(1) moved the send position back from 2 to 1, so "b" is sent again before "c"
    // goes out for the first time.
    ASSERT_TRUE(queue.pop_for_network(out, token));
    EXPECT_EQ(bytes_of(out), data_frame("b"));
  }
}

// Here the reconnect at 4000 ms restarts the time limit just as a report would, since the
// handshake tells the peer the received count. At 8000 ms "d" goes alone; at 9001 ms, 5001 ms
// after the reconnect, the report covers both packets.
TEST_F(reliable_queue_test, reconnect_restarts_the_report_clock) {
  feed(data_frame("r"));
  clock_.advance(4000);
  queue_.reconnected(0);
  clock_.advance(4000);
  feed(data_frame("s"));
  push("d");
  EXPECT_EQ(send(), data_frame("d"));
  clock_.advance(1001);
  push("e");
  EXPECT_EQ(send(), report_frame(2) + data_frame("e"));
}

// Two queues joined by a link that can lose what is in flight. Each side's
// owner writes whatever its queue gives, delivers bytes in pieces of any
// size, and after a disconnect exchanges the received states in the
// reconnect handshake.
class link_pair {
public:
  struct side {
    rqueue queue{false, vexa::default_rqueue_api};
    std::deque<char> in_flight;  // towards the other side
    std::vector<std::string> sent;
    std::vector<std::string> received;
    std::vector<std::string> freed;
  };

  side& a() { return a_; }
  side& b() { return b_; }

  void send(side& from, const std::string& payload) {
    netbuf packet = tracked_payload(from.freed, payload);
    netmt_packet_handled token;
    from.queue.push_by_user(packet, token);
    from.sent.push_back(payload);
  }

  // Empties the queue's sendable frames into in_flight. The queue still keeps the payloads, so
  // clearing in_flight loses the bytes but not the packets.
  void write(side& from) {
    netbuf out;
    netmt_packet_handled token;
    while (from.queue.pop_for_network(out, token)) {
      const std::string bytes = bytes_of(out);
      from.in_flight.insert(from.in_flight.end(), bytes.begin(), bytes.end());
    }
  }

  // Forces a report whatever the limits say, as an owner may do at any time.
  void write_report(side& from) {
    netbuf out;
    from.queue.flush_packet(out, false);
    const std::string bytes = bytes_of(out);
    from.in_flight.insert(from.in_flight.end(), bytes.begin(), bytes.end());
  }

  // Moves up to count bytes from the sender's in_flight to the other side, cutting frames wherever
  // count falls. A count larger than what is there means everything. Complete packets are popped
  // at once, so received shows what the user has seen by then.
  void deliver(side& from, size_t count) {
    side& to = &from == &a_ ? b_ : a_;
    count = std::min(count, from.in_flight.size());
    std::string bytes(from.in_flight.begin(), from.in_flight.begin() + static_cast<long>(count));
    from.in_flight.erase(from.in_flight.begin(), from.in_flight.begin() + static_cast<long>(count));
    netbuf data = netbuf::from_string(bytes);
    netmt_packet_handled token;
    to.queue.push_by_network(data, token);
    netbuf out;
    while (to.queue.pop_for_user(out, token)) to.received.push_back(bytes_of(out));
  }

  // The bytes in flight are dropped in both directions before the handshake. Had they stayed, the
  // other side would get them and then the resent frames too. Each queue gets the count its peer
  // has received, which confirms the packets up to there and sends the rest again.
  void reconnect() {
    a_.in_flight.clear();
    b_.in_flight.clear();
    const uint64_t a_state = a_.queue.received_state();
    const uint64_t b_state = b_.queue.received_state();
    a_.queue.reconnected(b_state);
    b_.queue.reconnected(a_state);
  }

  // Everything written and delivered, reports included, until both sides
  // are quiet.
  void settle() {
    // In the first round a sends its data, then b sends its own data and a report confirming a's.
    // a's report in the second round confirms b's data, which leaves nothing new for the third.
    for (int round = 0; round < 3; ++round) {
      for (side* s : {&a_, &b_}) {
        write(*s);
        write_report(*s);
        deliver(*s, s->in_flight.size());
      }
    }
  }

private:
  side a_;
  side b_;
};

class reliable_queue_link_test : public testing::Test {
protected:
  // The random test reconnects hundreds of times and each would log a line. TearDown restores the
  // shared flag for the tests that follow.
  void SetUp() override { rqueue::g_log = false; }
  void TearDown() override { rqueue::g_log = true; }

  vexa_testing::manual_clock clock_;
  link_pair link_;
};

TEST_F(reliable_queue_link_test, scripted_disconnects_deliver_in_order_exactly_once) {
  auto& a = link_.a();
  auto& b = link_.b();
  for (const char* m : {"m1", "m2", "m3"}) link_.send(a, m);
  link_.write(a);
  // The frame of "m1" takes three bytes, so four bytes also bring the header of "m2". That
  // leftover header must be forgotten in the reconnect, or the resent "m2" would be misread.
  link_.deliver(a, data_frame("m1").size() + 1);  // m1 and the header of m2
  link_.reconnect();                              // the rest is lost
  EXPECT_EQ(b.received, std::vector<std::string>{"m1"});
  EXPECT_EQ(a.freed, std::vector<std::string>{"m1"}) << "the handshake confirms what arrived";

  link_.send(b, "r1");
  link_.write(a);
  link_.write(b);
  // a writes "m2" and "m3" again, three bytes each, and exactly the first frame gets through.
  link_.deliver(a, 3);  // m2 again, complete this time
  link_.deliver(b, 100);
  link_.reconnect();  // m3 lost again
  EXPECT_EQ(b.received, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(a.received, std::vector<std::string>{"r1"});
  EXPECT_EQ(a.freed, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(b.freed, std::vector<std::string>{"r1"});

  link_.send(a, "m4");
  link_.write(a);
  link_.reconnect();  // nothing arrived: m3 and m4 go again
  link_.write(a);
  link_.deliver(a, 1000);
  EXPECT_EQ(b.received, (std::vector<std::string>{"m1", "m2", "m3", "m4"}));
  // b has "m3" and "m4", but no report or handshake has told a, so a must still hold both.
  EXPECT_EQ(a.freed, (std::vector<std::string>{"m1", "m2"}));

  // An acknowledgement without a reconnect.
  link_.write_report(b);
  link_.deliver(b, 1000);
  EXPECT_EQ(a.freed, (std::vector<std::string>{"m1", "m2", "m3", "m4"}));

  // A report lost with the link; the handshake confirms instead, and
  // nothing is repeated.
  link_.send(a, "m5");
  link_.write(a);
  link_.deliver(a, 1000);
  link_.write_report(b);
  link_.reconnect();
  // The handshake confirmed "m5", so writing again must produce no bytes; anything in flight here
  // would be a duplicate.
  link_.write(a);
  EXPECT_TRUE(a.in_flight.empty());
  EXPECT_EQ(b.received, (std::vector<std::string>{"m1", "m2", "m3", "m4", "m5"}));
  EXPECT_EQ(a.freed, (std::vector<std::string>{"m1", "m2", "m3", "m4", "m5"}));
  EXPECT_EQ(a.received, std::vector<std::string>{"r1"});
}

TEST_F(reliable_queue_link_test, random_drops_reconnects_and_acks_keep_order) {
  // A fixed seed repeats the same run with a given standard library. The distributions may differ
  // between libraries, so the checks rely on properties and not on a particular sequence.
  std::mt19937 random(20240517);
  auto& a = link_.a();
  auto& b = link_.b();
  int next = 0;
  for (int step = 0; step < 4000; ++step) {
    // Out of 100 steps about 30 send, 20 write, 30 deliver, 8 report, 5 move the clock and 7
    // reconnect.
    const int action = std::uniform_int_distribution<int>(0, 99)(random);
    auto& side = std::uniform_int_distribution<int>(0, 1)(random) ? a : b;
    if (action < 30) {
      // Each payload starts with a fresh number, so a repeated, lost or swapped packet differs
      // from its expected place. The padding of 0 to 300 dots gives headers of both one and two
      // bytes.
      std::string payload = std::to_string(next++);
      payload.append(std::uniform_int_distribution<size_t>(0, 300)(random), '.');
      link_.send(side, payload);
    } else if (action < 50) {
      link_.write(side);
    } else if (action < 80) {
      link_.deliver(side, std::uniform_int_distribution<size_t>(0, 400)(random));
    } else if (action < 88) {
      link_.write_report(side);
    } else if (action < 93) {
      clock_.advance(std::uniform_int_distribution<int>(0, 3000)(random));
    } else {
      link_.reconnect();
    }
    for (auto* s : {&a, &b}) {
      // At every step the received list must be a prefix of what the other side sent. The length
      // is checked first because the loop below indexes sent with positions from received.
      ASSERT_LE(s->received.size(), (s == &a ? b : a).sent.size());
      for (size_t i = 0; i < s->received.size(); ++i)
        ASSERT_EQ(s->received[i], (s == &a ? b : a).sent[i]) << "step " << step;
    }
  }
  // The last step may leave a frame cut in half or unsent packets. The reconnect puts both sides
  // back on a frame boundary, and settle then delivers and confirms what remains.
  link_.reconnect();
  link_.settle();
  EXPECT_EQ(b.received, a.sent);
  EXPECT_EQ(a.received, b.sent);
  EXPECT_EQ(a.freed, a.sent) << "every packet of a confirmed and released once, in order";
  EXPECT_EQ(b.freed, b.sent);
  // Guards against a run that passes because hardly anything was sent; about 600 payloads per side
  // are expected from 4000 steps.
  EXPECT_GT(a.sent.size(), 100u);
  EXPECT_GT(b.sent.size(), 100u);
}

}  // namespace
