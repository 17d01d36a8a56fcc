#include "vexa-rpt/tcp/netmt_timeout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <semaphore>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/core/exception.h"
#include "base/core/refc.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/netmt_packet_handled.h"
#include "base/tasks/executor.h"
#include "base/tasks/piggyback_executor.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "testing/manual_clock.h"
#include "testing/test_executors.h"
#include "vexa-rpt/tcp/netmt.h"

namespace {

using namespace std::chrono_literals;
using outcomes = std::vector<std::string>;

constexpr auto bound = 10s;

class fake_transport : public vexa::i_netmt_transport {
public:
  void ioctl(const std::string&, std::string&) override {}
  void send(netbuf&, vexa::netmt_packet_handled&) override {}
  void disconnect() override { disconnects.fetch_add(1); }
  vexa::executor executor() override { return vexa::executor::immediate(); }

  std::atomic<int> disconnects{0};
};

class plain_sink : public vexa::i_netmt_sink {
public:
  void broken(const vexa::exception&) override {}
  void received(netbuf&, vexa::netmt_packet_handled&) override {}
  void queue_empty() override {}
};

// The user's end of an attempt: records every outcome that reaches it and
// answers accepted with its own sink.
class recording_connect_sink : public vexa::i_netmt_connect_sink {
public:
  explicit recording_connect_sink(std::string sink_name = {}) : sink_name_(std::move(sink_name)) {}

  const std::string& name() override { return sink_name_; }
  void failed(const vexa::exception& reason) override { record("failed: " + reason.description(), {}); }
  void accepted(const vexa::refc_obj<vexa::i_netmt_transport>& transport,
                vexa::refc_obj<vexa::i_netmt_sink>& sink) override {
    record("accepted", transport);
    sink = own_sink;
  }

  outcomes seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  vexa::refc_obj<vexa::i_netmt_transport> transport() {
    std::lock_guard<std::mutex> lock(mutex_);
    return transport_;
  }
  void rename(std::string sink_name) { sink_name_ = std::move(sink_name); }

  const vexa::refc_obj<vexa::i_netmt_sink> own_sink{new plain_sink};

private:
  void record(std::string what, const vexa::refc_obj<vexa::i_netmt_transport>& transport) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(std::move(what));
    transport_ = transport;
  }

  std::mutex mutex_;
  outcomes seen_;
  vexa::refc_obj<vexa::i_netmt_transport> transport_;
  std::string sink_name_;
};

// A stand-in for a TLS starter: a stage between the connection below and
// its own connect sink, whose handshake ends when the test says.
class fake_stage : public vexa::i_netmt_connect_sink {
public:
  explicit fake_stage(vexa::refc_obj<vexa::i_netmt_connect_sink> next) : next_(std::move(next)) {}

  void failed(const vexa::exception& reason) override { next_->failed(reason); }
  void accepted(const vexa::refc_obj<vexa::i_netmt_transport>& below, vexa::refc_obj<vexa::i_netmt_sink>&) override {
    below_ = below;
  }

  bool connected() const { return static_cast<bool>(below_); }
  void finish_handshake() {
    vexa::refc_obj<vexa::i_netmt_sink> sink;
    next_->accepted(layer, sink);
  }

  const vexa::refc_obj<fake_transport> layer{new fake_transport};

private:
  vexa::refc_obj<vexa::i_netmt_connect_sink> next_;
  vexa::refc_obj<vexa::i_netmt_transport> below_;
};

// A task that only marks how far the scheduler got.
struct sentinel {
  bool ran = false;
  static void run(void* arg) { static_cast<sentinel*>(arg)->ran = true; }
  static void del(void*) {}
};

class ConnectTimeout : public testing::Test {
protected:
  // Moves the clock to start + t and returns once everything due by then
  // has run on ex: due tasks leave the scheduler in order of due time and
  // of scheduling, so a sentinel due at the same time arrives after them.
  void pass_time_to(int64_t t) {
    sentinel mark;
    vexa::schedule_task_executor(start + t, vexa::stt_absolute, ex.as_executor(),
                                 vexa::runnable{&sentinel::run, &sentinel::del, &mark});
    clock.advance(std::max<int64_t>(0, start + t - clock.now()));
    ASSERT_TRUE(ex.run_until([&] { return mark.ran; }));
  }

  vexa::refc_obj<vexa::i_netmt_connect_sink> one_stage(const vexa::refc_obj<vexa::i_netmt_connect_sink>& sink,
                                                       int64_t timeout_ms) {
    return vexa::create_netmt_connect_timeout(ex.as_executor(), sink, timeout_ms);
  }

  // A two-stage time-out whose first stage has just delivered a
  // connection, so its clock runs from now.
  vexa::refc_obj<vexa::i_netmt_connect_sink> two_stage_started(const vexa::refc_obj<vexa::i_netmt_connect_sink>& sink,
                                                               int64_t timeout_ms) {
    vexa::refc_obj<vexa::i_netmt_connect_sink_frontend> frontend;
    auto timeout = vexa::create_netmt_connect_timeout_wrapped(frontend, ex.as_executor(), sink, timeout_ms);
    vexa::refc_obj<vexa::i_netmt_sink> unused;
    frontend->wrap(vexa::refc_obj<vexa::i_netmt_connect_sink>(new recording_connect_sink))
        ->accepted(vexa::refc_obj<vexa::i_netmt_transport>(new fake_transport), unused);
    return timeout;
  }

  struct form {
    const char* name;
    vexa::refc_obj<vexa::i_netmt_connect_sink> (ConnectTimeout::*arm)(
        const vexa::refc_obj<vexa::i_netmt_connect_sink>&, int64_t);
  };
  static constexpr form forms[] = {{"one stage", &ConnectTimeout::one_stage},
                                   {"two stage", &ConnectTimeout::two_stage_started}};

  vexa_testing::manual_clock clock;
  const int64_t start = clock.now();
  vexa_testing::drained_executor ex;
  const int32_t live_at_start = vexa::g_netmt_accept_connection_counter.load();
};

TEST_F(ConnectTimeout, FailsOnceAtItsTimeAndDisconnectsWhatArrivesLater) {
  int64_t at = 0;
  for (const form& f : forms) {
    SCOPED_TRACE(f.name);
    vexa::refc_obj<recording_connect_sink> inner(new recording_connect_sink);
    auto timeout = (this->*f.arm)(inner, 1000);
    ASSERT_NO_FATAL_FAILURE(pass_time_to(at + 999));
    EXPECT_EQ(inner->seen(), outcomes{}) << "not due yet";
    ASSERT_NO_FATAL_FAILURE(pass_time_to(at + 1000));
    EXPECT_EQ(inner->seen(), outcomes{"failed: connection timeout"});

    vexa::refc_obj<fake_transport> late(new fake_transport);
    vexa::refc_obj<vexa::i_netmt_sink> sink;
    timeout->accepted(late, sink);
    timeout->failed(vexa::exception("refused"));
    EXPECT_EQ(late->disconnects.load(), 1);
    EXPECT_FALSE(sink) << "nobody took the late connection";
    ASSERT_NO_FATAL_FAILURE(pass_time_to(at + 5000));
    EXPECT_EQ(inner->seen(), outcomes{"failed: connection timeout"});

    timeout.reset();
    EXPECT_EQ(vexa::g_netmt_accept_connection_counter.load(), live_at_start) << "the task let go of it";
    at += 5000;
  }
}

TEST_F(ConnectTimeout, AnOutcomeInTimeCancelsTheTask) {
  struct Case {
    const char* name;
    bool connects;
    outcomes expected;
  };
  const Case cases[] = {
      {"connected", true, {"accepted"}},
      {"refused", false, {"failed: refused"}},
  };
  int64_t at = 0;
  for (const form& f : forms) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(f.name) + ", " + c.name);
      vexa::refc_obj<recording_connect_sink> inner(new recording_connect_sink);
      auto timeout = (this->*f.arm)(inner, 1000);
      ASSERT_NO_FATAL_FAILURE(pass_time_to(at + 999));
      vexa::refc_obj<fake_transport> transport(new fake_transport);
      vexa::refc_obj<vexa::i_netmt_sink> sink;
      if (c.connects) {
        timeout->accepted(transport, sink);
        EXPECT_EQ(inner->transport().raw(), transport.raw());
        EXPECT_EQ(sink.raw(), inner->own_sink.raw()) << "the inner sink chose the transport's sink";
      } else {
        timeout->failed(vexa::exception("refused"));
      }
      timeout.reset();
      EXPECT_EQ(vexa::g_netmt_accept_connection_counter.load(), live_at_start)
          << "the cancelled task let go of it at once";
      ASSERT_NO_FATAL_FAILURE(pass_time_to(at + 5000));
      EXPECT_EQ(inner->seen(), c.expected);
      EXPECT_EQ(transport->disconnects.load(), 0);
      at += 5000;
    }
  }
}

TEST_F(ConnectTimeout, ATimeOfZeroOrLessIsDueAtOnce) {
  for (const int64_t timeout_ms : {int64_t{0}, int64_t{-500}}) {
    SCOPED_TRACE(timeout_ms);
    vexa::refc_obj<recording_connect_sink> inner(new recording_connect_sink);
    one_stage(inner, timeout_ms);
    ASSERT_TRUE(ex.run_until([&] { return !inner->seen().empty(); }));
    EXPECT_EQ(inner->seen(), outcomes{"failed: connection timeout"});
  }
}

// The relay connection's chain from the socket up: connect, a one-stage
// time-out, the first stage of a two-stage time-out, a TLS starter, the
// two-stage time-out, the user's sink. The one-stage clock covers the
// connect from the start; the two-stage clock starts at the connect and
// covers the handshake.
TEST_F(ConnectTimeout, TwoStageChainTimesTheConnectAndThenTheHandshake) {
  constexpr int64_t connect_ms = 1000;
  constexpr int64_t handshake_ms = 3000;
  constexpr int64_t never = -1;
  struct Case {
    const char* name;
    int64_t connect_at;
    int64_t handshake_done_at;
    const char* outcome;
    int64_t outcome_at;
    int tcp_disconnects;
    int tls_disconnects;
  };
  const Case cases[] = {
      {"slow connect", 1500, never, "failed: connection timeout", connect_ms, 1, 0},
      {"slow handshake", 800, 4300, "failed: connection timeout", 800 + handshake_ms, 0, 1},
      {"handshake outlasts the connect clock", 800, 3799, "accepted", 3799, 0, 0},
  };
  int64_t at = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa::refc_obj<recording_connect_sink> final_sink(new recording_connect_sink);
    vexa::refc_obj<vexa::i_netmt_connect_sink_frontend> frontend;
    auto tls_timeout = vexa::create_netmt_connect_timeout_wrapped(frontend, ex.as_executor(), final_sink, handshake_ms);
    vexa::refc_obj<fake_stage> tls(new fake_stage(tls_timeout));
    auto connect_sink = one_stage(frontend->wrap(tls), connect_ms);
    tls_timeout.reset();
    frontend.reset();

    vexa::refc_obj<fake_transport> tcp(new fake_transport);
    std::set<int64_t> times{c.connect_at, c.outcome_at - 1, c.outcome_at, 10000};
    if (c.handshake_done_at != never) times.insert(c.handshake_done_at);
    for (const int64_t t : times) {
      SCOPED_TRACE(t);
      ASSERT_NO_FATAL_FAILURE(pass_time_to(at + t));
      if (t == c.connect_at) {
        vexa::refc_obj<vexa::i_netmt_sink> sink;
        connect_sink->accepted(tcp, sink);
      }
      if (t == c.handshake_done_at && tls->connected()) tls->finish_handshake();
      EXPECT_EQ(final_sink->seen(), t < c.outcome_at ? outcomes{} : outcomes{c.outcome});
    }
    EXPECT_EQ(tcp->disconnects.load(), c.tcp_disconnects);
    EXPECT_EQ(tls->layer->disconnects.load(), c.tls_disconnects);
    connect_sink.reset();
    tls.reset();
    EXPECT_EQ(vexa::g_netmt_accept_connection_counter.load(), live_at_start);
    at += 10000;
  }
}

// A plug-in's scheduler hook that refuses every task, taking it over as
// the scheduler does.
void refuse_task(int64_t*, int64_t, int, vexa::executor::function_type, void*, void (*)(void*), void (*del)(void*),
                 void* arg) {
  del(arg);
  throw vexa::exception("no scheduler");
}

class scheduler_refuses {
public:
  scheduler_refuses() { vexa::x_schedule_task_executor2 = &refuse_task; }
  ~scheduler_refuses() { vexa::x_schedule_task_executor2 = nullptr; }
  scheduler_refuses(const scheduler_refuses&) = delete;
  scheduler_refuses& operator=(const scheduler_refuses&) = delete;
};

TEST(ConnectTimeoutClock, AOneStageClockThatCannotStartFailsTheCreation) {
  const int32_t live = vexa::g_netmt_accept_connection_counter.load();
  vexa::refc_obj<recording_connect_sink> inner(new recording_connect_sink);
  {
    scheduler_refuses refusing;
    EXPECT_THROW(vexa::create_netmt_connect_timeout(vexa::executor{}, inner, 1000), vexa::exception);
  }
  EXPECT_EQ(inner->seen(), outcomes{});
  EXPECT_EQ(vexa::g_netmt_accept_connection_counter.load(), live);
}

// The connection is there but nothing could time the next stage: the
// attempt fails rather than leaving the user's sink waiting for ever.
TEST(ConnectTimeoutClock, ATwoStageClockThatCannotStartFailsTheAttempt) {
  vexa::refc_obj<recording_connect_sink> final_sink(new recording_connect_sink);
  vexa::refc_obj<vexa::i_netmt_connect_sink_frontend> frontend;
  auto tls_timeout = vexa::create_netmt_connect_timeout_wrapped(frontend, vexa::executor{}, final_sink, 1000);
  auto first_stage = frontend->wrap(tls_timeout);
  vexa::refc_obj<fake_transport> tcp(new fake_transport);
  vexa::refc_obj<vexa::i_netmt_sink> sink;
  {
    scheduler_refuses refusing;
    first_stage->accepted(tcp, sink);
  }
  EXPECT_EQ(final_sink->seen(), outcomes{"failed: no scheduler"});
  EXPECT_EQ(tcp->disconnects.load(), 1);
  EXPECT_FALSE(sink);
}

// True once no connect sink of this module is left, which for the race
// below means the time-out task has run or was cancelled and let go of its
// time-out; false after the bound.
bool all_connect_sinks_gone(int32_t live_before) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  while (vexa::g_netmt_accept_connection_counter.load() != live_before) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ConnectTimeoutRace, TheTimeOutAndAnOutcomeOnTwoThreadsGiveOneOutcome) {
  const int32_t live = vexa::g_netmt_accept_connection_counter.load();
  int timed_out = 0;
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    const bool connects = i % 2 == 0;
    vexa::refc_obj<recording_connect_sink> inner(new recording_connect_sink);
    vexa::refc_obj<fake_transport> transport(new fake_transport);
    {
      // Due at once on the scheduler thread, while this thread delivers.
      auto timeout = vexa::create_netmt_connect_timeout(vexa::executor{}, inner, 0);
      // A growing head start for the scheduler, so that both sides win
      // some of the rounds.
      const auto deliver_at = std::chrono::steady_clock::now() + std::chrono::microseconds(10 * i);
      while (std::chrono::steady_clock::now() < deliver_at) {
      }
      vexa::refc_obj<vexa::i_netmt_sink> sink;
      if (connects) {
        timeout->accepted(transport, sink);
      } else {
        timeout->failed(vexa::exception("refused"));
      }
    }
    ASSERT_TRUE(all_connect_sinks_gone(live));
    const outcomes seen = inner->seen();
    ASSERT_EQ(seen.size(), 1u);
    if (seen[0] == "failed: connection timeout") {
      ++timed_out;
      EXPECT_EQ(transport->disconnects.load(), connects ? 1 : 0);
    } else {
      EXPECT_EQ(seen[0], connects ? "accepted" : "failed: refused");
      EXPECT_EQ(transport->disconnects.load(), 0);
    }
  }
  RecordProperty("timed_out", timed_out);
}

TEST(ConnectTimeoutNames, WrappersCopyTheNameWhenBuiltTheFilterAsksEachTime) {
  struct Case {
    const char* name;
    std::function<vexa::refc_obj<vexa::i_netmt_connect_sink>(const vexa::refc_obj<vexa::i_netmt_connect_sink>&)>
        wrap;
    bool follows_renames;
  };
  vexa::refc_obj<vexa::i_netmt_connect_sink_frontend> frontend;
  const Case cases[] = {
      {"two-stage time-out",
       [&](const auto& sink) { return vexa::create_netmt_connect_timeout_wrapped(frontend, {}, sink, 1000); }, false},
      {"first stage", [&](const auto& sink) { return frontend->wrap(sink); }, false},
      {"settings filter",
       [](const auto& sink) {
         struct no_settings : vexa::i_netmt_connection_settings {
           void apply(const vexa::refc_obj<vexa::i_netmt_transport>&) override {}
         };
         return vexa::i_netmt_connection_settings::create_netmt_connect_sink_filter(
             sink, vexa::refc_obj<vexa::i_netmt_connection_settings>(new no_settings));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa::refc_obj<recording_connect_sink> inner(new recording_connect_sink("attempt 1 "));
    auto wrapper = c.wrap(inner);
    EXPECT_EQ(wrapper->name(), "attempt 1 ");
    inner->rename("renamed ");
    EXPECT_EQ(wrapper->name(), c.follows_renames ? "renamed " : "attempt 1 ");
  }
}

class recording_settings : public vexa::i_netmt_connection_settings {
public:
  recording_settings(outcomes& log, bool throws) : log_(log), throws_(throws) {}
  void apply(const vexa::refc_obj<vexa::i_netmt_transport>&) override {
    log_.push_back("apply");
    if (throws_) throw vexa::exception("setsockopt failed");
  }

private:
  outcomes& log_;
  bool throws_;
};

// The inner sink's outcomes, written to the same log as the settings.
class logging_connect_sink : public vexa::i_netmt_connect_sink {
public:
  explicit logging_connect_sink(outcomes& log) : log_(log) {}
  void failed(const vexa::exception& reason) override { log_.push_back("failed: " + reason.description()); }
  void accepted(const vexa::refc_obj<vexa::i_netmt_transport>& transport,
                vexa::refc_obj<vexa::i_netmt_sink>& sink) override {
    log_.push_back("accepted");
    transport_ = transport;
    sink = own_sink;
  }

  const vexa::refc_obj<vexa::i_netmt_sink> own_sink{new plain_sink};
  vexa::refc_obj<vexa::i_netmt_transport> transport_;

private:
  outcomes& log_;
};

TEST(ConnectSinkFilter, WithoutSettingsItIsTheVerySink) {
  outcomes log;
  vexa::refc_obj<vexa::i_netmt_connect_sink> sink(new logging_connect_sink(log));
  auto filtered = vexa::i_netmt_connection_settings::create_netmt_connect_sink_filter(sink, {});
  EXPECT_EQ(filtered.raw(), sink.raw());
}

TEST(ConnectSinkFilter, AppliesTheSettingsBeforeHandingTheConnectionOn) {
  struct Case {
    const char* name;
    bool apply_throws;
  };
  const Case cases[] = {{"applied", false}, {"apply throws", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    outcomes log;
    vexa::refc_obj<logging_connect_sink> inner(new logging_connect_sink(log));
    auto filter = vexa::i_netmt_connection_settings::create_netmt_connect_sink_filter(
        inner, vexa::refc_obj<vexa::i_netmt_connection_settings>(new recording_settings(log, c.apply_throws)));
    ASSERT_NE(filter.raw(), inner.raw());
    vexa::refc_obj<fake_transport> transport(new fake_transport);
    vexa::refc_obj<vexa::i_netmt_sink> sink;
    filter->accepted(transport, sink);
    EXPECT_EQ(log, (outcomes{"apply", "accepted"}));
    EXPECT_EQ(inner->transport_.raw(), transport.raw());
    EXPECT_EQ(sink.raw(), inner->own_sink.raw());
  }
}

TEST(ConnectSinkFilter, AFailureGoesStraightToTheInnerSink) {
  outcomes log;
  auto filter = vexa::i_netmt_connection_settings::create_netmt_connect_sink_filter(
      vexa::refc_obj<vexa::i_netmt_connect_sink>(new logging_connect_sink(log)),
      vexa::refc_obj<vexa::i_netmt_connection_settings>(new recording_settings(log, false)));
  filter->failed(vexa::exception("refused"));
  EXPECT_EQ(log, outcomes{"failed: refused"});
}

using release_log = std::vector<std::string>;

class block_probe : public vexa::refc_obj_class {
public:
  explicit block_probe(release_log& log) : log_(log) {}
  ~block_probe() override { log_.push_back("released"); }

private:
  release_log& log_;
};

// A receiver that wants its calls on an executor of its own; it records
// them and keeps the handles it is given when told to.
class recording_executor_sink : public vexa::i_netmt_executor_sink {
public:
  vexa::executor executor() override { return target; }
  void broken(const vexa::exception& reason) override { calls.push_back("broken: " + reason.description()); }
  void received(netbuf& data, vexa::netmt_packet_handled& handled) override {
    calls.push_back("received: " + data.to_string());
    if (keep_handles) kept.push_back(std::move(handled));
    if (throws) throw vexa::exception("sink failed");
  }
  void queue_empty() override { calls.push_back("queue_empty"); }

  vexa::executor target;
  bool keep_handles = false;
  bool throws = false;
  outcomes calls;
  std::vector<vexa::netmt_packet_handled> kept;
};

class ForwardingSink : public testing::Test {
protected:
  ForwardingSink() { target->target = ex.as_executor(); }

  void receive(const std::string& bytes) {
    netbuf data = netbuf::from_string(bytes);
    vexa::netmt_packet_handled none;
    forwarder->received(data, none);
  }

  vexa_testing::manual_executor ex;
  vexa::refc_obj<recording_executor_sink> target{new recording_executor_sink};
  vexa::refc_obj<vexa::i_netmt_sink> forwarder = target->forward_to_executor();
};

TEST_F(ForwardingSink, CallsRunLaterOnTheTargetsExecutorInTheirOrder) {
  target->throws = true;
  receive("one");
  forwarder->queue_empty();
  receive("two");
  EXPECT_EQ(target->calls, outcomes{}) << "nothing runs on the transport's thread";
  ex.execute_tasks();
  forwarder->broken(vexa::exception("remote closed"));
  ex.execute_tasks();
  EXPECT_EQ(target->calls, (outcomes{"received: one", "queue_empty", "received: two", "broken: remote closed"}));
}

TEST_F(ForwardingSink, AfterBrokenItIgnoresEverythingAndLetsGoOfTheTarget) {
  forwarder->broken(vexa::exception("disconnect"));
  ex.execute_tasks();
  EXPECT_EQ(target->refc_count(), 1) << "only the test holds the target";
  netbuf data = netbuf::from_string("late");
  vexa::netmt_packet_handled none;
  forwarder->received(data, none);
  forwarder->queue_empty();
  forwarder->broken(vexa::exception("again"));
  ex.execute_tasks();
  EXPECT_EQ(target->calls, outcomes{"broken: disconnect"});
}

TEST_F(ForwardingSink, AReceivedBlockStaysUnhandledUntilTheTargetRanOrReleasedIt) {
  struct Case {
    const char* name;
    bool target_keeps_handle;
  };
  const Case cases[] = {{"target leaves the handle", false}, {"target keeps the handle", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    target->keep_handles = c.target_keeps_handle;
    release_log log;
    netbuf data = netbuf::from_string("block");
    vexa::netmt_packet_handled handled(vexa::refc_voidp::of(new block_probe(log)));
    forwarder->received(data, handled);
    EXPECT_EQ(data.size(), 0) << "the bytes travel with the call";
    EXPECT_TRUE(handled.empty()) << "so does the handle";
    EXPECT_EQ(log, release_log{});
    ex.execute_tasks();
    EXPECT_EQ(log, c.target_keeps_handle ? release_log{} : release_log{"released"});
    target->kept.clear();
    EXPECT_EQ(log, release_log{"released"});
  }
}

TEST_F(ForwardingSink, TheExecutorIsAskedForEveryCall) {
  vexa_testing::manual_executor other;
  receive("first");
  target->target = other.as_executor();
  receive("second");
  other.execute_tasks();
  EXPECT_EQ(target->calls, outcomes{"received: second"});
  ex.execute_tasks();
  EXPECT_EQ(target->calls, (outcomes{"received: second", "received: first"}));
}

}  // namespace
