// The plug-in downloader against a transport and a sink of the test's own:
// the commands it puts on the wire and what the sink hears for every answer
// of the server.

#include "vexa-rpt/session-mux/plugin_downloader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/net-buffers/packet.h"
#include "testing/support.h"

namespace {

using vexa::object;

// A command the downloader sent, its fields read back from the end.
struct sent_command {
  std::string command;
  std::string name;
  // Stays 0 for commands other than "download", which carry no offset.
  uint64_t offset = 0;
  bool operator==(const sent_command&) const = default;
};

// Lets a failed comparison print commands readably, as in "download p @40" or "cancel p".
std::ostream& operator<<(std::ostream& out, const sent_command& c) {
  out << c.command << " " << c.name;
  if (c.command == "download") out << " @" << c.offset;
  return out;
}

sent_command decode(const netbuf& message) {
  // Popping takes the fields off the buffer, so the work is done on a copy of the const message.
  // The command lies at the end and comes off first, then the name, then the offset of a download.
  netbuf fields(message);
  sent_command c;
  std::string raw;
  vexa_packet<std::string>::pop(fields, raw);
  // The command goes out with its terminating zero.
  EXPECT_FALSE(raw.empty());
  EXPECT_EQ(raw.back(), '\0');
  c.command = raw.substr(0, raw.size() - 1);
  vexa_packet<std::string>::pop(fields, c.name);
  if (c.command == "download") {
    unsigned long offset = 0;
    vexa_packet<unsigned long>::pop(fields, offset);
    c.offset = offset;
  }
  // Leftover bytes fail the test, so a field added to a command does not go unnoticed.
  EXPECT_EQ(fields.size(), 0) << c;
  return c;
}

class command_transport : public rptTransport {
public:
  // Decoded at once, so a malformed command is reported inside the call that sent it.
  void send(const netbuf& message) override { sent.push_back(decode(message)); }
  void disconnect() override {}
  // The sink is not kept: the tests play the server by calling the downloader's received() and
  // broken() themselves.
  void set_sink(const object<rptTransportSink>&) override {}
  void no_delay() override {}
  int64_t last_received() override { return 0; }
  void ioctl(const std::string&, std::string&) override {}

  std::vector<sent_command> sent;
};

class event_sink : public vexa::SRDownloaderSink {
public:
  void download_packet(const std::string& name, const netbuf& data) override {
    // Calls of different kinds become lines in one list, so a comparison also checks their order.
    // A piece is noted by name and size, as in "packet p 30".
    events.push_back("packet " + name + " " + std::to_string(data.size()));
    bytes += data.to_string();
  }
  void download_error(const std::string& name, const std::string& message) override {
    events.push_back("error " + name + " " + message);
  }
  void download_cancelled(const std::string& name) override { events.push_back("cancelled " + name); }
  void download_complete(const std::string& name) override { events.push_back("complete " + name); }

  std::vector<std::string> events;
  std::string bytes;
};

netbuf pkt(const std::string& name, const std::string& data) {
  netbuf message;
  // The answers are built back to front: data, then name, then the kind of answer, which the
  // reader takes off first.
  vexa_packet<netbuf>::push(message, netbuf::from_string(data));
  vexa_packet<std::string>::push(message, name);
  vexa_packet<std::string>::push(message, std::string("pkt"));
  return message;
}

netbuf error(const std::string& name, const std::string& text) {
  netbuf message;
  vexa_packet<std::string>::push(message, text);
  vexa_packet<std::string>::push(message, name);
  vexa_packet<std::string>::push(message, std::string("error"));
  return message;
}

netbuf complete(const std::string& name) {
  netbuf message;
  vexa_packet<std::string>::push(message, name);
  vexa_packet<std::string>::push(message, std::string("complete"));
  return message;
}

class plugin_downloader : public ::testing::Test {
protected:
  plugin_downloader() {
    // The three objects are member initialisers and exist before this body runs. No download has
    // been started yet, so sent() and events() begin empty.
    downloader->init(object<vexa::SRDownloaderSink>(sink.get()), object<rptTransport>(transport.get()));
  }

  std::vector<sent_command>& sent() { return transport->sent; }
  std::vector<std::string>& events() { return sink->events; }

  object<event_sink> sink{new event_sink()};
  object<command_transport> transport{new command_transport()};
  object<vexa::SRDownloader> downloader{new vexa::SRDownloader()};
};

// The zero offset matches what decode() leaves for a command without one.
sent_command cancel_of(const std::string& name) { return {"cancel", name, 0}; }
sent_command download_of(const std::string& name, uint64_t offset) { return {"download", name, offset}; }

TEST_F(plugin_downloader, a_download_delivers_exactly_the_announced_bytes_or_ends_with_the_size_error) {
  struct Case {
    const char* what;
    uint64_t size;
    uint64_t offset;
    std::vector<netbuf> answers;
    std::vector<std::string> events;
    // What follows the "cancel" and "download" that start the download.
    std::vector<sent_command> later_sent;
  };
  const std::string thirty(30, 'a');
  const std::string forty(40, 'b');
  // The announced size is that of the whole file, and the pieces must add up to size less offset.
  // Resumed at 40 of 100, 60 bytes are due: 30 + 30 completes, 30 + 40 overshoots and 30 alone
  // falls short. An overshoot sends a cancel to the server, a shortfall does not, since the server
  // has already finished.
  const Case cases[] = {
      {"resumed at 40, the rest in two pieces",
       100, 40, {pkt("p", thirty), pkt("p", thirty), complete("p")},
       {"packet p 30", "packet p 30", "complete p"}, {}},
      {"a piece beyond the size is not delivered and cancels; the later complete is ignored",
       100, 40, {pkt("p", thirty), pkt("p", forty), complete("p")},
       {"packet p 30", "error p Incorrect file size"}, {cancel_of("p")}},
      {"complete before the size is reached",
       100, 40, {pkt("p", thirty), complete("p")},
       {"packet p 30", "error p Incorrect file size"}, {}},
      {"nothing left to fetch",
       100, 100, {complete("p")}, {"complete p"}, {}},
      {"the server's error ends it; a later piece is refused",
       100, 0, {pkt("p", thirty), error("p", "read error"), pkt("p", thirty), complete("p")},
       {"packet p 30", "error p read error"}, {cancel_of("p")}},
      {"an empty piece changes nothing",
       30, 0, {pkt("p", ""), pkt("p", thirty), complete("p")},
       {"packet p 0", "packet p 30", "complete p"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one downloader. Each leaves "p" no longer running, so the next start reports
    // no "cancelled p".
    sent().clear();
    events().clear();
    downloader->download("p", c.size, c.offset);
    for (const netbuf& answer : c.answers) downloader->received(answer);
    EXPECT_EQ(events(), c.events);
    std::vector<sent_command> expected{cancel_of("p"), download_of("p", c.offset)};
    expected.insert(expected.end(), c.later_sent.begin(), c.later_sent.end());
    EXPECT_EQ(sent(), expected);
  }
}

TEST_F(plugin_downloader, every_download_is_preceded_by_a_cancel_and_a_restart_cancels_the_running_one) {
  downloader->download("alpha", 1000, 0);
  downloader->received(pkt("alpha", std::string(10, 'x')));
  downloader->download("alpha", 1000, 10);
  downloader->download("beta", 5, 0);
  EXPECT_EQ(sent(), (std::vector<sent_command>{cancel_of("alpha"), download_of("alpha", 0), cancel_of("alpha"),
                                               download_of("alpha", 10), cancel_of("beta"), download_of("beta", 0)}));
  // One event for three cancels sent: just the second start of alpha found a download running.
  EXPECT_EQ(events(), (std::vector<std::string>{"packet alpha 10", "cancelled alpha"}));

  // The restarted download expects the file's size less the new offset.
  downloader->received(pkt("alpha", std::string(990, 'y')));
  // 1000 - 10 = 990, so the single piece above completes the file. The ten bytes of the first run
  // do not count towards the restarted one.
  downloader->received(complete("alpha"));
  EXPECT_EQ(events().back(), "complete alpha");
}

TEST_F(plugin_downloader, a_size_below_the_offset_is_refused_before_anything_is_sent) {
  downloader->download("p", 100, 0);
  sent().clear();
  // The offset may equal the size, as in the case with nothing left to fetch, but not pass it: 11
  // of 10 throws. The refusal comes ahead of the cancel that a start otherwise sends, so the
  // running download of the same name survives.
  EXPECT_EQ(vexa_testing::thrown_text([&] { downloader->download("p", 10, 11); }), ":Error in 'download'");
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(events().empty());
  // The running download is untouched.
  downloader->received(pkt("p", std::string(100, 'z')));
  downloader->received(complete("p"));
  EXPECT_EQ(events(), (std::vector<std::string>{"packet p 100", "complete p"}));
}

TEST_F(plugin_downloader, cancel_tells_the_sink_only_of_a_running_download_and_always_tells_the_server) {
  downloader->download("p", 100, 0);
  sent().clear();
  downloader->cancel("p");
  // By now "p" is no longer running: the command goes out again but the sink hears nothing.
  downloader->cancel("p");
  downloader->cancel("never");
  EXPECT_EQ(events(), (std::vector<std::string>{"cancelled p"}));
  EXPECT_EQ(sent(), (std::vector<sent_command>{cancel_of("p"), cancel_of("p"), cancel_of("never")}));
}

TEST_F(plugin_downloader, answers_for_names_not_being_downloaded_are_refused_or_ignored) {
  downloader->received(pkt("stranger", "data"));
  downloader->received(error("stranger", "gone"));
  downloader->received(complete("stranger"));
  netbuf unknown;
  vexa_packet<std::string>::push(unknown, std::string("stranger"));
  vexa_packet<std::string>::push(unknown, std::string("progress"));
  downloader->received(unknown);
  EXPECT_TRUE(events().empty());
  // Of the four answers the stray piece alone draws a cancel; the error, the complete and the
  // unknown kind are passed over silently.
  EXPECT_EQ(sent(), (std::vector<sent_command>{cancel_of("stranger")}));
}

TEST_F(plugin_downloader, a_message_that_does_not_parse_throws_to_the_transport) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"a length beyond the message", std::string("pkt\x01\xff", 5)},
  };
  // A download is running, so the empty event list at the end also shows that a malformed message
  // does not end it with an error.
  downloader->download("p", 100, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(downloader->received(netbuf::from_string(c.bytes)), vexa::exception);
  }
  // Here the kind parses, but the name and the data that should follow are absent.
  netbuf cut;
  vexa_packet<std::string>::push(cut, std::string("pkt"));
  EXPECT_THROW(downloader->received(cut), vexa::exception);
  EXPECT_TRUE(events().empty());
}

TEST_F(plugin_downloader, losing_the_channel_ends_every_download_in_the_order_of_the_names) {
  downloader->download("zeta", 100, 0);
  downloader->download("mu", 100, 0);
  downloader->download("alpha", 100, 0);
  downloader->received(pkt("mu", "12345"));
  downloader->broken();
  // Started as zeta, mu, alpha but reported as alpha, mu, zeta.
  EXPECT_EQ(events(), (std::vector<std::string>{"packet mu 5", "error alpha Connection broken",
                                                "error mu Connection broken", "error zeta Connection broken"}));
  // Nothing is running any more.
  sent().clear();
  downloader->received(complete("zeta"));
  downloader->received(pkt("alpha", "x"));
  EXPECT_EQ(events().size(), 4u);
  // As for a name that was never started, the late complete is ignored and the late piece is
  // answered with a cancel.
  EXPECT_EQ(sent(), (std::vector<sent_command>{cancel_of("alpha")}));
}

}  // namespace
