/*
 * Checks what a transport and its sink owe each other, using an in-memory pair of transports:
 * whole messages, a single break, and the positions of the virtual operations. Sinks and
 * transports write into one list of strings owned by the test, so the list shows what was called
 * and in which order, destructors included. It has to outlive the objects that write to it. The
 * slot check needs no objects, as it reads member pointers alone.
 */
#include "base/rpc/rpt_transport.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "testing/support.h"

namespace {

// Writes down every call, in order.
class recording_sink : public rptTransportSink {
public:
  explicit recording_sink(std::vector<std::string>* calls) : calls_(calls) {}
  ~recording_sink() override { calls_->push_back("sink gone"); }

  void received(const netbuf& message) override { calls_->push_back("received " + message.to_string()); }
  void broken() override { calls_->push_back("broken"); }
  void queue_empty() override { calls_->push_back("queue_empty"); }

private:
  std::vector<std::string>* calls_;
};

class named_sink : public recording_sink {
public:
  using recording_sink::recording_sink;
  std::string name() override { return "control channel"; }
};

// One end of an in-memory pair: what one end sends, the other end's sink
// receives whole; disconnecting breaks the other end.
class loop_transport : public rptTransport {
public:
  explicit loop_transport(std::vector<std::string>* calls) : calls_(calls) {}
  ~loop_transport() override { calls_->push_back("transport gone"); }

  // Links both directions with plain pointers; neither end owns the other or keeps it alive.
  static void link(loop_transport& a, loop_transport& b) {
    a.peer_ = &b;
    b.peer_ = &a;
  }

  // Delivery happens within the call: the peer's sink has seen the message before the sender's own
  // sink hears queue_empty. An end without a peer, or whose peer has no sink, throws instead.
  void send(const netbuf& message) override {
    if (!peer_ || !peer_->sink_) throw vexa::exception::function("send");
    peer_->sink_->received(message);
    if (sink_) sink_->queue_empty();
  }
  void disconnect() override {
    if (!peer_) return;
    // Both ends are unlinked before the peer's sink is told, so a disconnect made from within
    // broken() returns at once and a second one reports nothing. The local copy keeps the peer
    // reachable after peer_ is cleared.
    loop_transport* peer = peer_;
    peer_ = nullptr;
    peer->peer_ = nullptr;
    if (peer->sink_) peer->sink_->broken();
  }
  void set_sink(const vexa::object<rptTransportSink>& sink) override { sink_ = sink; }
  void no_delay() override {}
  int64_t last_received() override { return 0; }
  void ioctl(const std::string&, std::string&) override { throw vexa::exception::function("ioctl"); }

private:
  std::vector<std::string>* calls_;
  loop_transport* peer_ = nullptr;
  vexa::object<rptTransportSink> sink_;
};

TEST(rpt_transport, SinkNameIsEmptyUnlessTheSinkGivesOne) {
  std::vector<std::string> calls;
  const vexa::object<rptTransportSink> plain(new recording_sink(&calls));
  const vexa::object<rptTransportSink> named(new named_sink(&calls));
  EXPECT_EQ(plain->name(), "");
  EXPECT_EQ(named->name(), "control channel");
}

TEST(rpt_transport, MessagesArriveWholeAndABreakComesOnce) {
  // Declared outside the block because the destructors at its end still write to it.
  std::vector<std::string> calls;
  {
    const vexa::object<rptTransport> a(new loop_transport(&calls));
    const vexa::object<rptTransport> b(new loop_transport(&calls));
    loop_transport::link(static_cast<loop_transport&>(*a), static_cast<loop_transport&>(*b));
    a->set_sink(vexa::object<rptTransportSink>(new recording_sink(&calls)));
    b->set_sink(vexa::object<rptTransportSink>(new recording_sink(&calls)));

    netbuf message;
    // The length is passed because the text holds a zero byte: 3 bytes up to the line feed, 5, the
    // zero and 5 more make 14. Without it the string would end after "hello".
    message.append(std::string("12\nhello\0world", 14));
    a->send(message);
    a->disconnect();
    a->disconnect();
    EXPECT_EQ(vexa_testing::thrown_text([&] { b->send(message); }), ":Error in 'send'");
  }
  // b goes first, being declared last. Each transport logs its own end before its member sink_ is
  // released, which gives two pairs of "transport gone" and "sink gone".
  EXPECT_EQ(calls, (std::vector<std::string>{"received " + std::string("12\nhello\0world", 14), "queue_empty",
                                             "broken", "transport gone", "sink gone", "transport gone",
                                             "sink gone"}));
}

// On this platform's C++ ABI a pointer to a virtual member holds one more
// than the byte offset of its slot in the table of virtual operations.
template <class M>
std::ptrdiff_t slot_of(M member) {
  static_assert(sizeof(M) == 2 * sizeof(void*));
  struct {
    std::ptrdiff_t ptr;
    std::ptrdiff_t adjust;
  } raw;
  // With 8-byte pointers, slot 5 is stored as 5 * 8 + 1 = 41, and (41 - 1) / 8 gives 5 back.
  std::memcpy(&raw, &member, sizeof raw);
  EXPECT_EQ(raw.ptr % static_cast<std::ptrdiff_t>(sizeof(void*)), 1) << "not a virtual member";
  return (raw.ptr - 1) / static_cast<std::ptrdiff_t>(sizeof(void*));
}

// A class that adds one operation after the interface's own shows where the
// interface's table ends.
class extended_transport : public loop_transport {
public:
  using loop_transport::loop_transport;
  // loop_transport only overrides, so this operation gets the first slot after the interface's
  // own.
  virtual void added() {}
};
class extended_sink : public recording_sink {
public:
  using recording_sink::recording_sink;
  virtual void added() {}
};

TEST(rpt_transport, OperationsKeepTheirSlots) {
  struct Case {
    const char* name;
    std::ptrdiff_t slot;
    std::ptrdiff_t expected;
  };
  // The destructor pair takes slots 3 and 4 of the transport and 4 and 5 of
  // the sink: nothing else can sit there, and the tables end after them.
  const Case cases[] = {
      {"send", slot_of(&rptTransport::send), 0},
      {"disconnect", slot_of(&rptTransport::disconnect), 1},
      {"set_sink", slot_of(&rptTransport::set_sink), 2},
      {"no_delay", slot_of(&rptTransport::no_delay), 5},
      {"last_received", slot_of(&rptTransport::last_received), 6},
      {"ioctl", slot_of(&rptTransport::ioctl), 7},
      {"first operation after the transport's", slot_of(&extended_transport::added), 8},
      {"name", slot_of(&rptTransportSink::name), 0},
      {"received", slot_of(&rptTransportSink::received), 1},
      {"broken", slot_of(&rptTransportSink::broken), 2},
      {"queue_empty", slot_of(&rptTransportSink::queue_empty), 3},
      {"first operation after the sink's", slot_of(&extended_sink::added), 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.slot, c.expected);
  }
}

}  // namespace
