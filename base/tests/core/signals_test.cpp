#include "base/core/signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/test_executors.h"

namespace {

using log_type = std::vector<std::string>;

// A receiver that writes its name and the value of every call to a shared log.
class receiver : public vexa::slotable_class {
public:
  receiver(log_type& log, std::string name) : log_(log), name_(std::move(name)) {}
  ~receiver() override { log_.push_back(name_ + " ended"); }

  void on_value(const int& value) {
    log_.push_back(name_ + ":" + std::to_string(value));
    if (on_call) on_call(value);
  }
  std::function<void(int)> on_call;

private:
  log_type& log_;
  std::string name_;
};

vexa::refc_obj<receiver> make(log_type& log, const char* name) {
  return vexa::refc_obj<receiver>(new receiver(log, name));
}

TEST(Signal1, EmissionCallsTheMostRecentConnectionFirst) {
  log_type log;
  auto a = make(log, "a");
  auto b = make(log, "b");
  auto c = make(log, "c");
  vexa::signal1<int> signal;
  signal.connect(a.raw(), &receiver::on_value);
  signal.connect(b.raw(), &receiver::on_value);
  signal.connect(c.raw(), &receiver::on_value);

  signal.emit(5);
  EXPECT_EQ(log, (log_type{"c:5", "b:5", "a:5"}));
}

TEST(Signal1, ReceiversAreHeldWeaklyAndDisconnectWhenTheyEnd) {
  log_type log;
  auto a = make(log, "a");
  auto b = make(log, "b");
  vexa::signal1<int> signal;
  signal.connect(a.raw(), &receiver::on_value);
  signal.connect(b.raw(), &receiver::on_value);
  EXPECT_EQ(b->refc_count(), 1) << "the connection holds no strong reference";

  b.reset();
  EXPECT_EQ(signal.connection_count(), 1u);
  signal.emit(1);
  EXPECT_EQ(log, (log_type{"b ended", "a:1"}));
}

TEST(Signal1, DisconnectRemovesEveryConnectionOfTheReceiver) {
  log_type log;
  auto a = make(log, "a");
  auto b = make(log, "b");
  vexa::signal1<int> signal;
  signal.connect(a.raw(), &receiver::on_value);
  signal.connect(b.raw(), &receiver::on_value);
  signal.connect(a.raw(), &receiver::on_value);

  signal.disconnect(a.raw());
  signal.emit(2);
  EXPECT_EQ(log, (log_type{"b:2"}));
  EXPECT_EQ(signal.connection_count(), 1u);
}

// Removals made by a receiver during an emission: the removed connections
// are not called later in that pass, the list keeps its order for the pass
// and they leave it once the pass is over.
TEST(Signal1, RemovalsDuringAnEmissionApplyAfterIt) {
  struct Case {
    const char* name;
    bool remove_all;
    log_type expected;
    size_t left;
  };
  const Case cases[] = {
      {"c removes a", false, {"c:3", "b:3"}, 2},
      {"c removes everything", true, {"c:3"}, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    log_type log;
    auto a = make(log, "a");
    auto b = make(log, "b");
    auto c = make(log, "c");
    vexa::signal1<int> signal;
    signal.connect(a.raw(), &receiver::on_value);
    signal.connect(b.raw(), &receiver::on_value);
    signal.connect(c.raw(), &receiver::on_value);
    c->on_call = [&](int) {
      if (k.remove_all) {
        signal.disconnect_all();
      } else {
        signal.disconnect(a.raw());
      }
    };
    signal.emit(3);
    EXPECT_EQ(log, k.expected);
    EXPECT_EQ(signal.connection_count(), k.left);
  }
}

TEST(Signal1, AConnectionMadeDuringAnEmissionIsCalledFromTheNextOne) {
  log_type log;
  auto a = make(log, "a");
  auto b = make(log, "b");
  vexa::signal1<int> signal;
  signal.connect(a.raw(), &receiver::on_value);
  a->on_call = [&](int value) {
    if (value == 1) signal.connect(b.raw(), &receiver::on_value);
    if (value == 1) signal.emit(2);  // a nested emission on the same thread
  };
  signal.emit(1);
  EXPECT_EQ(log, (log_type{"a:1", "b:2", "a:2"}));
}

TEST(Signal1, ACallPostedToAnExecutorRunsThereAndNotAfterDisconnect) {
  struct Case {
    const char* name;
    bool disconnect_before_run;
    log_type expected;
  };
  const Case cases[] = {
      {"delivered when the executor runs", false, {"a:4"}},
      {"dropped when disconnected first", true, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    log_type log;
    auto a = make(log, "a");
    vexa_testing::manual_executor executor;
    vexa::signal1<int> signal;
    signal.connect(a.raw(), &receiver::on_value, vexa::executor::of(&executor));
    signal.emit(4);
    EXPECT_TRUE(log.empty()) << "nothing runs on the emitting thread";
    if (k.disconnect_before_run) signal.disconnect(a.raw());
    executor.execute_tasks();
    EXPECT_EQ(log, k.expected);
  }
}

TEST(Signal1, AReceiverGoneBeforeItsPostedCallIsNotCalled) {
  log_type log;
  auto a = make(log, "a");
  vexa_testing::manual_executor executor;
  vexa::signal1<int> signal;
  signal.connect(a.raw(), &receiver::on_value, vexa::executor::of(&executor));
  signal.emit(6);
  a.reset();
  executor.execute_tasks();
  EXPECT_EQ(log, (log_type{"a ended"}));
}

TEST(Signal1, AnEndedSignalLeavesItsReceiversFree) {
  log_type log;
  auto a = make(log, "a");
  {
    vexa::signal1<int> signal;
    signal.connect(a.raw(), &receiver::on_value);
  }
  // The receiver's record of the signal went with it; ending the receiver
  // now must not reach the signal (the sanitizers see it if it does).
  a.reset();
  EXPECT_EQ(log, (log_type{"a ended"}));
}

// A receiver called on an executor thread while the test disconnects it
// from another: once disconnect has returned no call is running or starts.
TEST(Signal1, DisconnectWaitsForACallUnderWayOnAnotherThread) {
  std::mutex mutex;
  std::condition_variable changed;
  bool in_call = false;
  bool release_call = false;
  std::atomic<int> calls_after_disconnect{0};
  std::atomic<bool> disconnected{false};

  log_type log;
  auto a = make(log, "a");
  a->on_call = [&](int) {
    if (disconnected) ++calls_after_disconnect;
    std::unique_lock<std::mutex> lock(mutex);
    in_call = true;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::seconds(10), [&] { return release_call; });
  };
  vexa_testing::drained_executor executor;
  vexa::signal1<int> signal;
  signal.connect(a.raw(), &receiver::on_value, executor.as_executor());
  signal.emit(1);
  signal.emit(2);

  std::thread runner([&] { executor.run_until([&] { return disconnected.load(); }); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return in_call; }));
  }
  std::thread disconnecter([&] {
    signal.disconnect(a.raw());
    disconnected = true;
  });
  // The connection is cut once it has left the list; only then is the
  // running call let go, so the second call finds it cut.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (signal.connection_count() != 0 && std::chrono::steady_clock::now() < bound) std::this_thread::yield();
  EXPECT_FALSE(disconnected) << "disconnect returned while a call was under way";
  {
    std::lock_guard<std::mutex> lock(mutex);
    release_call = true;
    changed.notify_all();
  }
  disconnecter.join();
  runner.join();
  executor.execute_tasks();
  EXPECT_EQ(calls_after_disconnect, 0);
  EXPECT_EQ(log, (log_type{"a:1"})) << "the second call, posted before, never starts";
}

}  // namespace
