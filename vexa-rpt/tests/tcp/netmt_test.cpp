/*
 * Tests the packet queue, the join of handles, the default methods of the transport and sink
 * interfaces, and the live-object counters of the adapters. Handle lifetimes are made visible by
 * probes that write their name to a log when destroyed, so a test drops references one by one and
 * compares the log with the order it expects. Each test declares its log before the queue, join
 * and handles that lead to probes, because destruction runs in reverse and a dying probe still
 * writes to the log. The small sink and transport classes implement just enough of their
 * interfaces to be instantiated or to record a call.
 */
#include "vexa-rpt/tcp/netmt.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/core/refc.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/netmt_packet_handled.h"
#include "vexa-rpt/tcp/netmt_timeout.h"

namespace {

// What a producer would learn: the names of the blocks whose last handle
// reference went, in the order it went.
using release_log = std::vector<std::string>;

// Stands in for a producer's block. It is reference counted, so its destructor runs when the last
// handle copy goes, and the log entry made there marks that moment.
class block_probe : public vexa::refc_obj_class {
public:
  block_probe(release_log& log, std::string name) : log_(log), name_(std::move(name)) {}
  ~block_probe() override { log_.push_back(name_); }

private:
  // Held by reference, so the log must outlive the probe; a probe destroyed after it would write
  // into a dead vector.
  release_log& log_;
  std::string name_;
};

// The returned handle is the sole owner of its probe. The name reaches the log once, however many
// copies of the handle were made, and only after the last of them is gone.
vexa::netmt_packet_handled handle_of(release_log& log, const std::string& name) {
  return vexa::netmt_packet_handled(vexa::refc_voidp::of(new block_probe(log, name)));
}

// A handle standing for a whole join, as a layer that merged blocks passes it on.
vexa::netmt_packet_handled handle_of(const vexa::refc_obj<vexa::i_netmt_join_packet_handled>& join) {
  // The handle takes a reference of its own beside the caller's, so the caller may reset join
  // first and the join object lives on until the last copy of this handle goes.
  return vexa::netmt_packet_handled(vexa::refc_voidp::of(join.raw()));
}

// Covers the chain from a merged handle to the join and on to the collected handles: nothing may
// be released while a single reference to the join is left.
TEST(NetmtJoin, ReleasesWhatItCollectedInOrderOnlyWhenItsLastReferenceGoes) {
  release_log log;
  auto join = vexa::i_netmt_join_packet_handled::create();
  for (const char* name : {"first", "second", "third"}) {
    vexa::netmt_packet_handled handled = handle_of(log, name);
    join->add(handled);
    EXPECT_TRUE(handled.empty()) << name << " was moved in";
  }
  // From here the join has three references: join, merged and copy. Two are dropped before the log
  // is checked for being empty, and dropping the third releases all the collected handles in the
  // order they were added.
  vexa::netmt_packet_handled merged = handle_of(join);
  vexa::netmt_packet_handled copy = merged;
  join.reset();
  merged.reset();
  EXPECT_TRUE(log.empty()) << "a copy of the merged handle is still held";
  copy.reset();
  EXPECT_EQ(log, (release_log{"first", "second", "third"}));
}

TEST(NetmtJoin, EmptyHandlesAreIgnoredAndAnEmptyJoinReleasesNothing) {
  release_log log;
  auto join = vexa::i_netmt_join_packet_handled::create();
  vexa::netmt_packet_handled none;
  join->add(none);
  // Never added to the join, so it shows that destroying the join releases nothing but what it
  // collected; its name appears only after its own reset.
  vexa::netmt_packet_handled held = handle_of(log, "outside");
  join.reset();
  EXPECT_TRUE(log.empty());
  held.reset();
  EXPECT_EQ(log, release_log{"outside"});
}

// One step on a queue: push (at_back or in front) a named block of `bytes`
// with or without a handle, or pop (from_back or front).
struct step {
  enum kind_t { push, pop } kind;
  bool back;
  // For a push this also names the probe behind the handle, so a release appears in the log under
  // the block's bytes.
  std::string bytes;   // pushed bytes, or the bytes the pop must return
  bool with_handle;    // a pushed handle, or whether the popped one is set
};

// Runs each case on a fresh queue and checks the byte count after every step. In "fifo" the count
// goes 1, 3, 2, 0: "a" and "bb" are pushed, then popped from the front in the same order.
TEST(NetmtQueue, PushAndPopAtBothEnds) {
  struct Case {
    const char* name;
    std::vector<step> steps;
  };
  const Case cases[] = {
      {"fifo", {{step::push, true, "a", true}, {step::push, true, "bb", false}, {step::pop, false, "a", true},
                {step::pop, false, "bb", false}}},
      {"lifo", {{step::push, true, "a", false}, {step::push, true, "bb", true}, {step::pop, true, "bb", true},
                {step::pop, true, "a", false}}},
      {"put back in front", {{step::push, true, "tail", true}, {step::push, false, "head", true},
                             {step::pop, false, "head", true}, {step::pop, false, "tail", true}}},
      {"front push popped from back", {{step::push, false, "x", false}, {step::push, false, "y", true},
                                       {step::pop, true, "x", false}, {step::pop, true, "y", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    release_log log;
    auto queue = vexa::i_netmt_queue::create();
    // The test's own running sum of the queued bytes. It also predicts has_packets, which works
    // because every block in the table has at least one byte; a case with an empty block would
    // need a separate count of blocks.
    int expected_bytes = 0;
    for (const step& s : c.steps) {
      SCOPED_TRACE(s.bytes);
      if (s.kind == step::push) {
        netbuf data = netbuf::from_string(s.bytes);
        vexa::netmt_packet_handled handled;
        if (s.with_handle) handled = handle_of(log, s.bytes);
        queue->push(data, handled, s.back);
        EXPECT_EQ(data.size(), 0) << "the bytes are taken out";
        EXPECT_TRUE(handled.empty()) << "the handle is taken out";
        expected_bytes += static_cast<int>(s.bytes.size());
      } else {
        // The pop gets arguments that are already filled, so that one which appended to the data
        // or kept the old handle would be noticed: popping "a" must give "a", not "stalea".
        netbuf data = netbuf::from_string("stale");
        vexa::netmt_packet_handled handled = handle_of(log, "stale");
        // The popped handle stays held until the end of this step, so its probe cannot add to the
        // log before the checks below. The one new entry they allow is therefore the stale
        // handle's.
        const size_t released_before = log.size();
        ASSERT_TRUE(queue->pop(data, handled, s.back));
        EXPECT_EQ(data.to_string(), s.bytes) << "the stale bytes are replaced";
        EXPECT_EQ(!handled.empty(), s.with_handle);
        // Asserted rather than expected, since calling back() on an empty log would be undefined.
        ASSERT_EQ(log.size(), released_before + 1);
        EXPECT_EQ(log.back(), "stale") << "the handle it held before is released";
        expected_bytes -= static_cast<int>(s.bytes.size());
      }
      EXPECT_EQ(queue->bytes(), expected_bytes);
      EXPECT_EQ(queue->has_packets(), expected_bytes > 0);
    }
  }
}

TEST(NetmtQueue, PopOnEmptyLeavesItsArgumentsAsTheyWere) {
  release_log log;
  auto queue = vexa::i_netmt_queue::create();
  netbuf data = netbuf::from_string("mine");
  vexa::netmt_packet_handled handled = handle_of(log, "mine");
  // Remembers the identity of the object, so that a handle swapped for another one is noticed even
  // if it looks alike.
  const void* object = handled.object();
  for (const bool from_back : {true, false}) {
    SCOPED_TRACE(from_back ? "from back" : "from front");
    EXPECT_FALSE(queue->pop(data, handled, from_back));
    EXPECT_EQ(data.to_string(), "mine");
    EXPECT_EQ(handled.object(), object);
    EXPECT_TRUE(log.empty());
  }
  EXPECT_EQ(queue->bytes(), 0);
  EXPECT_FALSE(queue->has_packets());
}

// The blocks are pushed as "middle", "last", then "first" in front, so the expected log follows
// their position in the queue and not the order of the pushes.
TEST(NetmtQueue, DestroyingItReleasesEntriesFrontToBack) {
  release_log log;
  auto queue = vexa::i_netmt_queue::create();
  for (const char* name : {"middle", "last"}) {
    netbuf data = netbuf::from_string(name);
    vexa::netmt_packet_handled handled = handle_of(log, name);
    queue->push(data, handled, true);
  }
  netbuf data = netbuf::from_string("first");
  vexa::netmt_packet_handled handled = handle_of(log, "first");
  queue->push(data, handled, false);
  queue.reset();
  EXPECT_EQ(log, (release_log{"first", "middle", "last"}));
}

// A sender that can write only part of a block puts the rest back in front
// with a copy of the handle: the block counts as handled once both parts
// are gone, not when the first part is.
TEST(NetmtQueue, ACutBlockIsHandledWhenBothPartsAreGone) {
  release_log log;
  auto queue = vexa::i_netmt_queue::create();
  netbuf data = netbuf::from_string("abcdef");
  vexa::netmt_packet_handled handled = handle_of(log, "block");
  queue->push(data, handled, true);

  ASSERT_TRUE(queue->pop(data, handled, false));
  // Takes four bytes from offset 2, so "abcdef" leaves "cdef" to be queued again, as if "ab" had
  // been written.
  netbuf rest(data, 2, 4);
  // Has to be a copy, because push empties the handle it is given. The queue then holds one
  // reference and handled keeps the other for the first part.
  vexa::netmt_packet_handled rest_handled = handled;
  queue->push(rest, rest_handled, false);
  data.clear();
  handled.reset();
  EXPECT_TRUE(log.empty()) << "the rest is still queued";
  EXPECT_EQ(queue->bytes(), 4);

  // The queue gives up its reference with this pop, so handled is the last one and its reset logs
  // "block". The single entry shows that the cut block is not reported once per part.
  ASSERT_TRUE(queue->pop(data, handled, false));
  EXPECT_EQ(data.to_string(), "cdef");
  handled.reset();
  EXPECT_EQ(log, release_log{"block"});
}

// A transport that records what its virtual send receives.
class recording_transport : public vexa::i_netmt_transport {
public:
  void ioctl(const std::string&, std::string&) override {}
  void send(netbuf& data, vexa::netmt_packet_handled& handled) override {
    sent.push_back(data.to_string());
    data.clear();
    // Notes only whether the handle was empty, so the recorder keeps no reference that would delay
    // a release.
    handles_empty.push_back(handled.empty());
  }
  void disconnect() override {}
  vexa::executor executor() override { return vexa::executor::immediate(); }

  std::vector<std::string> sent;
  std::vector<bool> handles_empty;
};

TEST(NetmtTransport, SendWithoutAHandlePassesAnEmptyOne) {
  vexa::refc_obj<recording_transport> transport(new recording_transport);
  netbuf data = netbuf::from_string("payload");
  // The call is qualified because the two-argument send of recording_transport hides the base's
  // one-argument overload. The base version still arrives at the recording override through the
  // virtual call.
  transport->vexa::i_netmt_transport::send(data);
  EXPECT_EQ(transport->sent, std::vector<std::string>{"payload"});
  EXPECT_EQ(transport->handles_empty, std::vector<bool>{true});
}

class unnamed_sink : public vexa::i_netmt_sink {
public:
  void broken(const vexa::exception&) override {}
  void received(netbuf&, vexa::netmt_packet_handled&) override {}
  void queue_empty() override {}
};

class unnamed_connect_sink : public vexa::i_netmt_connect_sink {
public:
  void failed(const vexa::exception&) override {}
  void accepted(const vexa::refc_obj<vexa::i_netmt_transport>&, vexa::refc_obj<vexa::i_netmt_sink>&) override {}
};

TEST(NetmtObjects, NamesAreTheSharedEmptyStringUnlessAnObjectSays) {
  vexa::refc_obj<unnamed_sink> sink(new unnamed_sink);
  vexa::refc_obj<unnamed_connect_sink> connect_sink(new unnamed_connect_sink);
  // Compares addresses, not contents: name() must return a reference to the shared string itself,
  // and an equal string stored elsewhere would fail.
  EXPECT_EQ(&sink->name(), &vexa::i_netmt_obj_base::g_empty_string);
  EXPECT_EQ(&connect_sink->name(), &vexa::i_netmt_obj_base::g_empty_string);
  EXPECT_TRUE(vexa::i_netmt_obj_base::g_empty_string.empty());
}

class unnamed_executor_sink : public vexa::i_netmt_executor_sink {
public:
  vexa::executor executor() override { return vexa::executor::immediate(); }
  void broken(const vexa::exception&) override {}
  void received(netbuf&, vexa::netmt_packet_handled&) override {}
  void queue_empty() override {}
};

class no_settings : public vexa::i_netmt_connection_settings {
public:
  void apply(const vexa::refc_obj<vexa::i_netmt_transport>&) override {}
};

// Each adapter counts itself while it lives; what it wraps is the test's
// own and does not count.
TEST(NetmtCounters, AdaptersCountWhileTheyLive) {
  struct Case {
    const char* name;
    std::atomic<int32_t>& counter;
    // The rise expected while the result of make is held: 2 for the two-stage time-out, where the
    // time-out and the wrapped first stage count separately, and 1 for the others.
    int32_t while_alive;
    // Builds the adapters and returns what keeps them alive.
    std::function<std::vector<vexa::refc_obj<vexa::refc_obj_class>>()> make;
  };
  // The lambdas below capture this by reference, so it has to stay in scope until the loop over
  // the cases is done.
  const vexa::refc_obj<vexa::i_netmt_connect_sink> user(new unnamed_connect_sink);
  const Case cases[] = {
      {"connect time-out", vexa::g_netmt_accept_connection_counter, 1,
       [&] {
         auto timeout = vexa::create_netmt_connect_timeout(vexa::executor::immediate(), user, 3600000);
         // An outcome cancels the clock, whose task holds the time-out too.
         timeout->failed(vexa::exception("refused"));
         return std::vector<vexa::refc_obj<vexa::refc_obj_class>>{timeout};
       }},
      {"two-stage time-out and its first stage", vexa::g_netmt_accept_connection_counter, 2,
       [&] {
         vexa::refc_obj<vexa::i_netmt_connect_sink_frontend> frontend;
         auto timeout = vexa::create_netmt_connect_timeout_wrapped(frontend, vexa::executor::immediate(), user, 1000);
         // Kept in the returned vector along with the time-out, so that both are certain to be
         // alive when the counter is read.
         auto first_stage = frontend->wrap(user);
         return std::vector<vexa::refc_obj<vexa::refc_obj_class>>{timeout, first_stage};
       }},
      {"settings filter", vexa::g_netmt_accept_connection_counter, 1,
       [&] {
         return std::vector<vexa::refc_obj<vexa::refc_obj_class>>{
             vexa::i_netmt_connection_settings::create_netmt_connect_sink_filter(
                 user, vexa::refc_obj<vexa::i_netmt_connection_settings>(new no_settings))};
       }},
      {"forwarding sink", vexa::g_netmt_sink_counter, 1,
       [] {
         vexa::refc_obj<vexa::i_netmt_executor_sink> target(new unnamed_executor_sink);
         return std::vector<vexa::refc_obj<vexa::refc_obj_class>>{target->forward_to_executor()};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counters are global to the program, so the checks use the difference from this value
    // instead of assuming a start at zero.
    const int32_t before = c.counter.load();
    auto alive = c.make();
    EXPECT_EQ(c.counter.load(), before + c.while_alive);
    // Drops the references the test holds. The counter returns to its old value only if nothing
    // else keeps an adapter alive, so this also catches a leaked reference.
    alive.clear();
    EXPECT_EQ(c.counter.load(), before);
  }
}

}  // namespace
