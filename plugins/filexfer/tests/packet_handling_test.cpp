/*
 * Checks how a run's incoming packets are sorted out and turned into steps. The tests write real
 * wire packets, take off the envelope as the dispatcher would, and pass them to packet_handling,
 * which calls back into recording_steps; each call leaves a line of text, and the tests compare
 * those lines in order. The recorder also answers whether the run is blocked or finished, which
 * decides between delivering, holding back and dropping a packet. Held packets come out through
 * drain(). The last test covers the sink that swallows data packets and passes other calls on to
 * its run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "filexfer/packet_handling.h"
#include "filexfer/wire.h"
#include "support/engine_standins.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

// The run's steps, noted; blocked and finished are the test's to set.
class recording_steps final : public ft_impl::run_steps {
public:
  // Notes the size only, so the tests that receive headers check their number and place but not
  // this text.
  void file_header(const netbuf& packet) override { note("header " + std::to_string(packet.size())); }
  void data_chunk(const netbuf& packet) override {
    const std::string data = body_text(packet);
    note("chunk " + data);
    // Set from inside the call, so finished() turns true between this chunk and the next one
    // waiting, as when a run fails halfway through its queue.
    if (data == ends_run_at) finished_now = true;
  }
  void md5_answer(const netbuf& packet) override { note("md5 " + std::to_string(packet.size())); }
  void plain_ack() override { note("ack"); }
  void resume(int64_t offset) override { note("resume " + std::to_string(offset)); }
  void md5_request(int64_t length) override { note("md5 request " + std::to_string(length)); }
  void abort(int64_t reason, const netbuf& argument, bool remote) override {
    // The second number is the argument's size in bytes: "login" gives 7, its 5 characters and 2
    // bytes of length.
    note("abort " + std::to_string(reason) + " " + std::to_string(argument.size()) + (remote ? " remote" : " local"));
  }
  void set_paused(bool paused) override { note(paused ? "paused" : "going on"); }
  void set_limit(int64_t limit) override { note("limit " + std::to_string(limit)); }
  void publish_options() override { note("options"); }
  void count_received(int64_t bytes) override { note("counted " + std::to_string(bytes)); }
  bool blocked() override { return blocked_now; }
  bool finished() override { return finished_now; }
  // This text ends up in the log lines written after a packet that cannot be read.
  std::string status() override { return "running"; }

  std::vector<std::string> seen;
  bool blocked_now = false;
  bool finished_now = false;
  // A chunk of these bytes ends the run, as one failing its checks does.
  std::string ends_run_at;

private:
  void note(const std::string& text) { seen.push_back(text); }
  // Takes its own copy, because reading a chunk consumes the buffer and the step only has a const
  // reference.
  static std::string body_text(netbuf packet) {
    return ft::wire::read_data_chunk(std::move(packet), false).data.to_string();
  }
};

// A packet as the dispatcher hands it to the run: id and type taken off.
netbuf body(netbuf packet, int64_t& type) {
  // The packet reader is used with long long, which is a different type from int64_t on platforms
  // where that is long, so the value goes through t.
  long long t = 0;
  std::string id;
  // The type was pushed last and therefore comes off first, then the id. What remains in packet is
  // the body.
  vexa_packet<long long>::pop(packet, t);
  vexa_packet<std::string>::pop(packet, id);
  type = t;
  return packet;
}

class packet_handling_test : public ::testing::Test {
protected:
  void accept(const netbuf& packet) {
    int64_t type = 0;
    netbuf rest = body(packet, type);
    handling_.accept(type, rest);
  }
  // The handler under test counts bytes for received packets, which would put a "counted" line
  // among the steps of interest. rfind from position 0 compares the start of the line only.
  std::vector<std::string> seen_without_counts() {
    std::vector<std::string> out;
    for (const std::string& line : steps_.seen) {
      if (line.rfind("counted", 0) != 0) out.push_back(line);
    }
    return out;
  }

  recording_steps steps_;
  // Holds on to steps_, so it is declared after it and destroyed before it. "recv_7" is the prefix
  // of the log lines expected below.
  ft_impl::packet_handling handling_{steps_, "recv_7", true};
};

netbuf chunk_of(const std::string& data) {
  ft::wire::data_chunk chunk;
  chunk.data = netbuf::from_string(data);
  chunk.sequence = 0;
  return ft::wire::write_data_chunk(chunk, "7", false);
}

TEST_F(packet_handling_test, acknowledgements_go_to_their_handlers) {
  // A reason with no argument beneath it, which write_ack with an argument would not produce.
  netbuf bare_resume;
  vexa_packet<long long>::push(bare_resume, 20);
  ft::wire::push_envelope(bare_resume, "7", 3);
  netbuf bare_md5;
  vexa_packet<long long>::push(bare_md5, 21);
  ft::wire::push_envelope(bare_md5, "7", 3);
  // Has a bool where the offset should be, so reading a number from it fails.
  netbuf broken_offset;
  vexa_packet<bool>::push(broken_offset, true);
  vexa_packet<long long>::push(broken_offset, 20);
  ft::wire::push_envelope(broken_offset, "7", 3);
  struct Case {
    const char* name;
    netbuf packet;
    std::vector<std::string> seen;
  };
  // A resume offset is followed by the normal ack step, an MD5 request is not. A missing or
  // unreadable offset becomes -1, which skips the file. UINT64_MAX does not fit int64 and is held
  // at 9223372036854775807 instead of turning into -1, which would mean a skip.
  const Case cases[] = {
      {"plain", ft::wire::write_ack("7", 0), {"ack"}},
      {"resume at 300", ft::wire::write_ack("7", 20, ft::wire::offset_argument(300)), {"resume 300", "ack"}},
      {"skip the file", bare_resume, {"resume -1", "ack"}},
      {"an unreadable offset skips", broken_offset, {"resume -1", "ack"}},
      {"an offset past int64 stays past the file", ft::wire::write_ack("7", 20, ft::wire::offset_argument(UINT64_MAX)),
       {"resume 9223372036854775807", "ack"}},
      {"MD5 of 16384 bytes", ft::wire::write_ack("7", 21, ft::wire::offset_argument(16384)), {"md5 request 16384"}},
      {"MD5 of the whole file", bare_md5, {"md5 request -1"}},
      {"a stop with its text", ft::wire::write_ack("7", 7, ft::wire::text_argument("login")),
       {"abort 7 7 remote"}},
      {"end of transfer", ft::wire::write_ack("7", 3), {"abort 3 0 remote"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One handler serves the whole table. An abort step does not stop it here, because
    // finished_now stays false.
    steps_.seen.clear();
    accept(c.packet);
    EXPECT_EQ(seen_without_counts(), c.seen);
  }
}

TEST_F(packet_handling_test, options_set_pause_and_limit_and_publish_even_when_unknown) {
  // A well-formed option packet, value below name, whose name the handler does not know.
  netbuf unknown;
  vexa_packet<long long>::push(unknown, 5);
  vexa_packet<std::string>::push(unknown, "speed");
  ft::wire::push_envelope(unknown, "7", 4);
  for (const netbuf& packet : {ft::wire::write_pause("7", true), ft::wire::write_pause("7", false),
                               ft::wire::write_limit("7", 65536), unknown}) {
    accept(packet);
  }
  // Each packet ends in "options". The last one stands alone: the unknown name set nothing, but
  // the options were still published.
  EXPECT_EQ(seen_without_counts(), (std::vector<std::string>{"paused", "options", "going on", "options",
                                                             "limit 65536", "options", "options"}));
}

TEST_F(packet_handling_test, a_receiving_run_counts_every_packets_bytes) {
  int64_t type = 0;
  // Taken apart by hand to learn the size of the body, since the count leaves out the id and the
  // type.
  const netbuf rest = body(chunk_of("abcd"), type);
  handling_.accept(type, rest);
  // The count has to be the first line, ahead of the chunk's own step.
  EXPECT_EQ(steps_.seen.front(), "counted " + std::to_string(rest.size()));
}

TEST_F(packet_handling_test, chunks_wait_in_order_while_a_header_waits_for_its_file) {
  steps_.blocked_now = true;
  accept(ft::wire::write_file_header({true, "a", 3}, "7", false, true));
  accept(chunk_of("one"));
  accept(chunk_of("two"));
  // Neither the header nor the chunks have reached the run yet. They are held, in order, until
  // drain().
  EXPECT_TRUE(seen_without_counts().empty());
  // Clearing the flag calls nothing by itself; the run has to ask for its packets with drain().
  steps_.blocked_now = false;
  handling_.drain();
  // Entry 0 is the header, which comes out ahead of the chunks that belong to it.
  ASSERT_EQ(seen_without_counts().size(), 3u);
  EXPECT_EQ(seen_without_counts()[1], "chunk one");
  EXPECT_EQ(seen_without_counts()[2], "chunk two");
}

TEST_F(packet_handling_test, chunks_queued_behind_one_that_ends_the_run_are_dropped) {
  steps_.blocked_now = true;
  accept(ft::wire::write_file_header({true, "a", 3}, "7", false, true));
  accept(chunk_of("bad"));
  accept(chunk_of("after"));
  // Set after the packets are queued: the run is then ended by a chunk that drain() itself
  // delivers.
  steps_.ends_run_at = "bad";
  steps_.blocked_now = false;
  handling_.drain();
  // The header and "bad". Delivering "after" as well would make three.
  ASSERT_EQ(seen_without_counts().size(), 2u);
  EXPECT_EQ(seen_without_counts()[1], "chunk bad");
  // What waited behind it is gone, not kept for a later drain.
  steps_.finished_now = false;
  handling_.drain();
  EXPECT_EQ(seen_without_counts().size(), 2u);
}

TEST_F(packet_handling_test, a_finished_run_drops_its_packets) {
  steps_.finished_now = true;
  accept(chunk_of("late"));
  // Looks at the unfiltered list: a finished run does not even count the bytes.
  EXPECT_TRUE(steps_.seen.empty());
}

TEST_F(packet_handling_test, unknown_and_broken_packets_are_logged_and_the_run_goes_on) {
  vexa_testing::log_catcher log;
  netbuf type6;
  ft::wire::push_envelope(type6, "7", 6);
  accept(type6);
  // A single byte cannot hold a data chunk. It has no envelope either, so it goes straight to the
  // handler with type 2.
  netbuf truncated = netbuf::from_string(vexa_testing::raw({'T'}));
  handling_.accept(2, truncated);
  accept(chunk_of("after"));
  // The chunk sent after both bad packets still arrives, so an unreadable packet costs only
  // itself.
  EXPECT_EQ(seen_without_counts(), std::vector<std::string>{"chunk after"});
  EXPECT_EQ(log.snapshot(),
            (std::vector<std::string>{"recv_7 ft: packet unknown, type: 6",
                                      "recv_7 ft: packet exception: error parsing packet",
                                      "recv_7 ft: packet type: 2, size: 1", "recv_7 ft: packet ack reason: -1",
                                      "recv_7 ft: ft transfer status: running"}));
}

TEST(ignore_data_packets, drops_packets_and_forwards_the_rest) {
  // Declared before the run, which writes its lines here, so that it outlives it.
  engine_standins::notes seen;
  const vexa::refc_obj<ft::transfer_ifc> run(new engine_standins::recording_run(seen, "recv_7", true));
  ft_impl::ignore_data_packets sink(run);
  // Type 2 is a data packet and must leave no line, while the two calls after it show up in the
  // run's notes.
  sink.received(2, netbuf::from_string("late"));
  sink.saved_report(netbuf());
  sink.cancel();
  EXPECT_EQ(sink.key(), "recv_7");
  EXPECT_FALSE(sink.counts_as_network());
  EXPECT_EQ(seen.lines(), (std::vector<std::string>{"saved recv_7", "cancel recv_7"}));
}

}  // namespace
