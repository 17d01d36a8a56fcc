#include "vexa-rpt/tcp/socket_event_listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/net_test_support.h"
#include "base/threads/semaphore.h"
#include "testing/log_catcher.h"

namespace {

using vexa::i_socket_event_listener;
using vexa::refc_obj;

constexpr int64_t k_generous_ms = 20000;

// A receiver whose reactions the test supplies; it counts its calls.
class test_sink : public i_socket_event_listener::i_sink {
public:
  std::function<void()> on_event;
  std::function<void(const vexa::exception&)> on_stopped;
  std::atomic<int> events{0};

  void socket_event() override {
    ++events;
    if (on_event) on_event();
  }
  void listener_stopped(const vexa::exception& reason) override {
    if (on_stopped) on_stopped(reason);
  }
};

// A pipe whose ends close with it.
struct pipe_pair {
  int read_end = -1;
  int write_end = -1;
  pipe_pair() {
    int ends[2];
    EXPECT_EQ(0, ::pipe(ends));
    read_end = ends[0];
    write_end = ends[1];
    vexa::fd_utils::set_nonblocking(read_end, true);
  }
  ~pipe_pair() {
    close_write();
    ::close(read_end);
  }
  pipe_pair(const pipe_pair&) = delete;
  pipe_pair& operator=(const pipe_pair&) = delete;

  void fill() { ASSERT_EQ(1, ::write(write_end, "x", 1)); }
  void drain() {
    char block[64];
    while (::read(read_end, block, sizeof block) > 0) {
    }
  }
  void close_write() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
};

// Runs fn on the event thread and waits for it.
void run_on(const refc_obj<i_socket_event_listener>& listener, std::function<void()> fn) {
  net_test::run_on(vexa::executor::of(listener.get()), std::move(fn));
}

// Posts fn without waiting.
void post(const refc_obj<i_socket_event_listener>& listener, std::function<void()> fn) {
  struct call {
    std::function<void()> fn;
    void run() { fn(); }
  };
  listener->execute(vexa::runnable_f<call>(new call{std::move(fn)}));
}

class event_listener_test : public ::testing::Test {
protected:
  refc_obj<i_socket_event_listener> listener = i_socket_event_listener::create();
  pipe_pair probe;
  refc_obj<test_sink> probe_sink;
  refc_obj<i_socket_event_listener::i_registration> probe_registration;
  vexa::semaphore probe_called{1, 0};

  refc_obj<i_socket_event_listener::i_registration> listen(const refc_obj<test_sink>& sink, int descriptor,
                                                           int mode) {
    refc_obj<i_socket_event_listener::i_registration> result;
    run_on(listener, [&] { result = listener->listen(refc_obj<i_socket_event_listener::i_sink>(sink), descriptor, mode); });
    return result;
  }
  // Registrations are released on the event thread only.
  void release(refc_obj<i_socket_event_listener::i_registration>& registration) {
    run_on(listener, [&] { registration.reset(); });
  }
  // Returns after a poll that began after the call, and after every
  // receiver of that pass: a probe descriptor is made ready and its call
  // awaited, then one task runs behind the pass.
  void full_pass() {
    if (!probe_registration) {
      probe_sink = refc_obj<test_sink>(new test_sink);
      probe_sink->on_event = [this] {
        probe.drain();
        probe_called.post();
      };
      probe_registration = listen(probe_sink, probe.read_end, 0);
    }
    probe.fill();
    ASSERT_TRUE(probe_called.wait_ms(k_generous_ms));
    run_on(listener, [] {});
  }
  void TearDown() override {
    if (probe_registration) release(probe_registration);
  }

  // Keeps the event thread busy until the returned gate is opened, so that
  // everything made ready meanwhile shows up in one pass.
  std::shared_ptr<vexa::semaphore> hold_thread() {
    auto gate = std::make_shared<vexa::semaphore>(1, 0);
    vexa::semaphore holding(1, 0);
    post(listener, [gate, &holding] {
      holding.post();
      gate->wait();
    });
    EXPECT_TRUE(holding.wait_ms(k_generous_ms));
    return gate;
  }
};

TEST_F(event_listener_test, tasks_from_another_thread_run_in_posting_order) {
  std::vector<int> order;
  vexa::semaphore done(1, 0);
  for (int i = 0; i < 1000; ++i)
    post(listener, [&order, &done, i] {
      order.push_back(i);
      if (i == 999) done.post();
    });
  ASSERT_TRUE(done.wait_ms(k_generous_ms));
  ASSERT_EQ(1000u, order.size());
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(i, order[static_cast<size_t>(i)]);
}

// Both receivers of one pass are called before the task that the first of
// them posts, and over many passes each of them is sometimes first.
TEST_F(event_listener_test, receivers_ready_together_are_served_in_one_pass_in_varying_order) {
  pipe_pair a, b;
  std::vector<std::string> log;
  auto sink_a = refc_obj<test_sink>(new test_sink);
  auto sink_b = refc_obj<test_sink>(new test_sink);
  vexa::semaphore pass_done(1, 0);
  auto on = [&](const char* who, pipe_pair& p) {
    return [&, who] {
      p.drain();
      if (log.empty() || log.back() == "task") {
        post(listener, [&] {
          log.push_back("task");
          pass_done.post();
        });
      }
      log.push_back(who);
    };
  };
  sink_a->on_event = on("a", a);
  sink_b->on_event = on("b", b);
  auto reg_a = listen(sink_a, a.read_end, 0);
  auto reg_b = listen(sink_b, b.read_end, 0);

  int a_first = 0;
  const int passes = 200;
  for (int pass = 0; pass < passes; ++pass) {
    log.clear();
    auto gate = hold_thread();
    a.fill();
    b.fill();
    gate->post();
    ASSERT_TRUE(pass_done.wait_ms(k_generous_ms));
    run_on(listener, [] {});
    ASSERT_EQ(3u, log.size());
    EXPECT_EQ("task", log[2]);
    EXPECT_NE(log[0], log[1]);
    if (log[0] == "a") ++a_first;
  }
  EXPECT_GT(a_first, 0);
  EXPECT_LT(a_first, passes);
  release(reg_a);
  release(reg_b);
}

TEST_F(event_listener_test, registration_released_during_a_pass_gets_no_event) {
  pipe_pair a, b;
  auto sink_a = refc_obj<test_sink>(new test_sink);
  auto sink_b = refc_obj<test_sink>(new test_sink);
  refc_obj<i_socket_event_listener::i_registration> reg_a, reg_b;
  sink_a->on_event = [&] { reg_b.reset(); };
  sink_b->on_event = [&] { reg_a.reset(); };
  reg_a = listen(sink_a, a.read_end, 0);
  reg_b = listen(sink_b, b.read_end, 0);

  auto gate = hold_thread();
  a.fill();
  b.fill();
  gate->post();
  // Neither pipe is drained: the survivor is called on every pass, the
  // released one never again.
  full_pass();
  full_pass();
  run_on(listener, [&] {
    EXPECT_EQ(1, (sink_a->events > 0) + (sink_b->events > 0));
    reg_a.reset();
    reg_b.reset();
  });
}

TEST_F(event_listener_test, descriptor_moved_into_a_freed_place_keeps_its_events) {
  pipe_pair a, b, c;
  auto sink_a = refc_obj<test_sink>(new test_sink);
  auto sink_b = refc_obj<test_sink>(new test_sink);
  auto sink_c = refc_obj<test_sink>(new test_sink);
  vexa::semaphore c_called(1, 0);
  sink_c->on_event = [&] {
    c.drain();
    c_called.post();
  };
  sink_b->on_event = [&] { b.drain(); };
  auto reg_a = listen(sink_a, a.read_end, 0);
  auto reg_b = listen(sink_b, b.read_end, 0);
  auto reg_c = listen(sink_c, c.read_end, 0);
  release(reg_a);

  c.fill();
  ASSERT_TRUE(c_called.wait_ms(k_generous_ms));
  a.fill();
  full_pass();
  EXPECT_EQ(0, sink_a->events.load());
  EXPECT_EQ(0, sink_b->events.load());
  release(reg_b);
  release(reg_c);
}

TEST_F(event_listener_test, listening_twice_throws_until_the_registration_is_released) {
  pipe_pair a;
  auto sink = refc_obj<test_sink>(new test_sink);
  auto first = listen(sink, a.read_end, 0);
  std::string error;
  run_on(listener, [&] {
    try {
      listener->listen(refc_obj<i_socket_event_listener::i_sink>(sink), a.read_end, 0);
    } catch (const vexa::exception& e) {
      error = e.description();
    }
  });
  EXPECT_EQ(":Error in 'listen'", error);
  release(first);
  auto second = listen(sink, a.read_end, 0);
  EXPECT_TRUE(second);
  release(second);
}

TEST_F(event_listener_test, errors_only_mode_wakes_on_hang_up_not_on_data) {
  pipe_pair a;
  auto sink = refc_obj<test_sink>(new test_sink);
  vexa::semaphore hung_up(1, 0);
  refc_obj<i_socket_event_listener::i_registration> reg;
  sink->on_event = [&] {
    reg.reset();
    hung_up.post();
  };
  reg = listen(sink, a.read_end, 3);
  a.fill();
  full_pass();
  EXPECT_EQ(0, sink->events.load());
  a.close_write();
  ASSERT_TRUE(hung_up.wait_ms(k_generous_ms));
  EXPECT_EQ(1, sink->events.load());
}

TEST_F(event_listener_test, set_mode_switches_between_reading_and_errors_only) {
  pipe_pair a;
  auto sink = refc_obj<test_sink>(new test_sink);
  vexa::semaphore read(1, 0);
  sink->on_event = [&] {
    a.drain();
    read.post();
  };
  auto reg = listen(sink, a.read_end, 3);
  a.fill();
  full_pass();
  EXPECT_EQ(0, sink->events.load());
  run_on(listener, [&] { reg->set_mode(0); });
  ASSERT_TRUE(read.wait_ms(k_generous_ms));
  release(reg);
}

std::atomic<bool> g_poll_fails{false};

int poll_or_fail(pollfd* entries, unsigned long count, int timeout_ms) {
  if (g_poll_fails.load()) {
    errno = EINVAL;
    return -1;
  }
  return ::poll(entries, count, timeout_ms);
}

TEST(event_listener_poll_failure, stops_every_receiver_and_logs_the_error) {
  refc_obj<i_socket_event_listener> listener = i_socket_event_listener::create(&poll_or_fail);
  pipe_pair pipes[4];
  std::vector<refc_obj<test_sink>> sinks;
  std::vector<refc_obj<i_socket_event_listener::i_registration>> registrations;
  vexa::semaphore stopped(10, 0);
  std::mutex reasons_mutex;
  std::vector<std::string> reasons;
  for (pipe_pair& p : pipes) {
    auto sink = refc_obj<test_sink>(new test_sink);
    sink->on_stopped = [&](const vexa::exception& reason) {
      std::lock_guard<std::mutex> lock(reasons_mutex);
      reasons.push_back(reason.description());
      stopped.post();
    };
    sinks.push_back(sink);
    run_on(listener, [&] {
      registrations.push_back(listener->listen(refc_obj<i_socket_event_listener::i_sink>(sink), p.read_end, 0));
    });
  }

  vexa_testing::log_catcher caught({"socket: "});
  g_poll_fails = true;
  post(listener, [] {});
  bool all_stopped = true;
  for (size_t i = 0; i < sinks.size(); ++i) all_stopped = stopped.wait_ms(k_generous_ms) && all_stopped;
  g_poll_fails = false;
  ASSERT_TRUE(all_stopped);

  const std::string expected = ":Error from 'poll' (called in 'run'): 22, Invalid argument";
  ASSERT_EQ(4u, reasons.size());
  for (const std::string& reason : reasons) EXPECT_EQ(expected, reason);
  ASSERT_EQ(1u, caught.lines.size());
  EXPECT_EQ("socket: event thread ends: " + expected, caught.lines[0]);

  // Once the thread has ended, what is posted is deleted at once, unrun.
  // Until then a task may still be run by the thread's last pass, so post
  // until the end shows; the counters outlive every task.
  struct counters {
    std::atomic<int> runs{0}, deletes{0};
  };
  struct counted {
    std::shared_ptr<counters> seen;
    void run() { ++seen->runs; }
    ~counted() { ++seen->deletes; }
  };
  bool deleted_unrun_at_once = false;
  for (int i = 0; i < 1000 && !deleted_unrun_at_once; ++i) {
    auto seen = std::make_shared<counters>();
    listener->execute(vexa::runnable_f<counted>(new counted{seen}));
    deleted_unrun_at_once = seen->deletes.load() == 1 && seen->runs.load() == 0;
    if (!deleted_unrun_at_once) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(deleted_unrun_at_once);
  // The registrations outlive the thread and may be released anywhere now.
  registrations.clear();
}

TEST(event_listener_fd_utils, set_nonblocking_switches_both_ways_and_reports_bad_descriptors) {
  pipe_pair p;
  vexa::fd_utils::set_nonblocking(p.write_end, true);
  EXPECT_NE(0, ::fcntl(p.write_end, F_GETFL) & O_NONBLOCK);
  vexa::fd_utils::set_nonblocking(p.write_end, false);
  EXPECT_EQ(0, ::fcntl(p.write_end, F_GETFL) & O_NONBLOCK);
  try {
    vexa::fd_utils::set_nonblocking(-1, true);
    ADD_FAILURE() << "no exception";
  } catch (const vexa::exception& e) {
    EXPECT_EQ(":Error from 'ioctl_FIONBIO' (called in 'set_nonblocking'): 9, Bad file descriptor",
              std::string(e.description()));
  }
}

}  // namespace
