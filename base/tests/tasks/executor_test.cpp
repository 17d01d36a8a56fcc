#include "base/tasks/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "base/core/exception.h"
#include "base/tasks/piggyback_executor.h"
#include "base/tasks/queued_executor.h"
#include "base/threads/thread_pool.h"
#include "testing/test_executors.h"
#include "testing/thread_start_failure.h"

namespace {

using namespace std::chrono_literals;
using vexa_testing::refusing_target;
using vexa_testing::thread_start_failure;

constexpr auto bound = 10s;

// Counts what an executor does with one runnable.
struct call_counts {
  std::atomic<int> runs{0};
  std::atomic<int> dels{0};
  std::atomic<int> runs_seen_by_del{-1};
  bool throw_in_run = false;
  bool throw_in_del = false;
  std::counting_semaphore<> deleted{0};

  static void run(void* arg) {
    auto* c = static_cast<call_counts*>(arg);
    ++c->runs;
    if (c->throw_in_run) throw vexa::exception("run failed");
  }
  static void del(void* arg) {
    auto* c = static_cast<call_counts*>(arg);
    const bool fail = c->throw_in_del;
    c->runs_seen_by_del = c->runs.load();
    ++c->dels;
    // The test may free the counts as soon as it sees the release.
    c->deleted.release();
    if (fail) throw std::runtime_error("del failed");
  }
  vexa::runnable as_runnable() { return vexa::runnable{&run, &del, this}; }
};

// Records the order in which runnables run and whether two ever overlap.
struct order_log {
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::counting_semaphore<> done{0};
};

struct logged_step {
  order_log* log;
  int number;
  std::function<void()> during;

  void run() {
    if (log->inside.fetch_add(1) != 0) log->overlapped = true;
    // Gives a second runner the chance to overlap, should the executor
    // allow it.
    std::this_thread::yield();
    if (during) during();
    {
      std::lock_guard<std::mutex> lock(log->mutex);
      log->order.push_back(number);
    }
    log->inside.fetch_sub(1);
    log->done.release();
  }
};

vexa::runnable logged(order_log& log, int number, std::function<void()> during = {}) {
  return vexa::runnable_f<logged_step>(new logged_step{&log, number, std::move(during)});
}

class signalling_piggyback : public vexa::piggyback_executor {
public:
  std::atomic<int> wakes{0};

protected:
  void wake() override { ++wakes; }
};

// Drives one kind of executor through the contract test.
struct harness {
  virtual ~harness() = default;
  virtual vexa::executor get() = 0;
  // Lets an owner-driven executor do its work.
  virtual void drain() {}
};

struct immediate_harness : harness {
  vexa::executor get() override { return vexa::executor::immediate(); }
};

struct piggyback_harness : harness {
  signalling_piggyback piggyback;
  vexa::executor get() override { return piggyback.as_executor(); }
  void drain() override { piggyback.execute_tasks(); }
};

struct pool_harness : harness {
  vexa::thread_pool pool;
  explicit pool_harness(int max) : pool(max, 1000, 0) {}
  vexa::executor get() override { return pool.as_executor(); }
};

struct queued_over_immediate_harness : harness {
  vexa::queued_executor queue{vexa::executor::immediate()};
  vexa::executor get() override { return queue.as_executor(); }
};

struct queued_over_pool_harness : harness {
  vexa::thread_pool pool{4, 1000, 0};
  vexa::queued_executor queue{pool.as_executor()};
  vexa::executor get() override { return queue.as_executor(); }
};

struct refusing_harness : harness {
  refusing_target target;
  vexa::executor get() override { return vexa::executor::of(&target); }
};

struct queued_over_refusing_harness : harness {
  refusing_target target;
  vexa::queued_executor queue{vexa::executor::of(&target)};
  vexa::executor get() override { return queue.as_executor(); }
};

struct pool_without_threads_harness : harness {
  vexa::thread_pool pool{2, 1000, 0};
  thread_start_failure failure;
  vexa::executor get() override { return pool.as_executor(); }
};

TEST(Executor, EveryExecutorRunsAtMostOnceAndDeletesExactlyOnce) {
  struct Case {
    const char* name;
    int expected_runs;
    std::function<std::unique_ptr<harness>()> make;
  };
  const Case cases[] = {
      {"immediate", 1, [] { return std::make_unique<immediate_harness>(); }},
      {"piggyback", 1, [] { return std::make_unique<piggyback_harness>(); }},
      {"thread pool of 1", 1, [] { return std::make_unique<pool_harness>(1); }},
      {"thread pool of 3", 1, [] { return std::make_unique<pool_harness>(3); }},
      {"queued over immediate", 1, [] { return std::make_unique<queued_over_immediate_harness>(); }},
      {"queued over a pool", 1, [] { return std::make_unique<queued_over_pool_harness>(); }},
      {"object executor whose execute throws", 0, [] { return std::make_unique<refusing_harness>(); }},
      {"queued over a refusing target", 0, [] { return std::make_unique<queued_over_refusing_harness>(); }},
      {"thread pool that cannot start a worker", 0, [] { return std::make_unique<pool_without_threads_harness>(); }},
  };
  struct Runnable {
    const char* name;
    bool throw_in_run;
    bool throw_in_del;
  };
  const Runnable runnables[] = {
      {"plain", false, false},
      {"run throws", true, false},
      {"del throws", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = c.make();
    std::vector<std::unique_ptr<call_counts>> counts;
    for (const Runnable& r : runnables) {
      counts.push_back(std::make_unique<call_counts>());
      counts.back()->throw_in_run = r.throw_in_run;
      counts.back()->throw_in_del = r.throw_in_del;
      h->get().execute(counts.back()->as_runnable());
    }
    h->drain();
    for (size_t i = 0; i < counts.size(); ++i) {
      SCOPED_TRACE(runnables[i].name);
      call_counts& count = *counts[i];
      ASSERT_TRUE(count.deleted.try_acquire_for(bound));
      EXPECT_EQ(count.runs_seen_by_del, c.expected_runs) << "del must come after the run";
      EXPECT_EQ(count.runs, c.expected_runs);
      EXPECT_EQ(count.dels, 1);
    }
    h.reset();
    for (auto& count : counts) EXPECT_EQ(count->dels, 1);
  }
}

TEST(Executor, ImmediateFinishesBeforeReturningAndStillDeletesAfterAThrow) {
  const vexa::executor immediate = vexa::executor::immediate();
  EXPECT_EQ(immediate.context, nullptr);
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "run throws" : "run returns");
    call_counts count;
    count.throw_in_run = throws;
    immediate.execute(count.as_runnable());
    EXPECT_EQ(count.runs, 1);
    EXPECT_EQ(count.dels, 1);
    EXPECT_EQ(count.runs_seen_by_del, 1);
  }
}

TEST(PiggybackExecutor, ExecuteQueuesAndWakesTheOwner) {
  signalling_piggyback piggyback;
  call_counts count;
  piggyback.as_executor().execute(count.as_runnable());
  EXPECT_EQ(piggyback.wakes, 1);
  EXPECT_EQ(count.runs, 0) << "only the owner runs queued work";
  piggyback.execute_tasks();
  EXPECT_EQ(count.runs, 1);
  EXPECT_EQ(count.dels, 1);
  piggyback.execute_tasks();
  EXPECT_EQ(count.runs, 1);
}

TEST(PiggybackExecutor, AThrowingRunDoesNotStopTheRest) {
  signalling_piggyback piggyback;
  call_counts first, failing, last;
  failing.throw_in_run = true;
  for (call_counts* c : {&first, &failing, &last}) piggyback.execute(c->as_runnable());
  piggyback.execute_tasks();
  for (call_counts* c : {&first, &failing, &last}) {
    EXPECT_EQ(c->runs, 1);
    EXPECT_EQ(c->dels, 1);
  }
}

TEST(PiggybackExecutor, WorkQueuedWhileDrainingRunsInTheSameCallInOrder) {
  signalling_piggyback piggyback;
  order_log log;
  piggyback.execute(logged(log, 1, [&] {
    piggyback.execute(logged(log, 3));
    piggyback.execute(logged(log, 4));
  }));
  piggyback.execute(logged(log, 2));
  piggyback.execute_tasks();
  EXPECT_EQ(log.order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(PiggybackExecutor, DestructionDeletesWhatNeverRan) {
  call_counts count;
  {
    signalling_piggyback piggyback;
    piggyback.execute(count.as_runnable());
  }
  EXPECT_EQ(count.runs, 0);
  EXPECT_EQ(count.dels, 1);
}

TEST(QueuedExecutor, RunsStrictlyOneAfterAnotherInOrderOverFourThreads) {
  vexa::thread_pool pool(4, 1000, 0);
  vexa::queued_executor queue(pool.as_executor());
  order_log log;
  constexpr int count = 3;
  for (int i = 1; i <= count; ++i) queue.execute(logged(log, i));
  for (int i = 0; i < count; ++i) ASSERT_TRUE(log.done.try_acquire_for(bound));
  EXPECT_EQ(log.order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(log.overlapped);
}

TEST(QueuedExecutor, ManyProducersStillNeverOverlap) {
  vexa::thread_pool pool(4, 1000, 0);
  vexa::queued_executor queue(pool.as_executor());
  order_log log;
  constexpr int producers = 4;
  constexpr int per_producer = 50;
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < per_producer; ++i) queue.execute(logged(log, p * 1000 + i));
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < producers * per_producer; ++i) ASSERT_TRUE(log.done.try_acquire_for(bound));
  EXPECT_FALSE(log.overlapped);
  // Each producer's runnables keep their order.
  std::vector<int> last(producers, -1);
  for (const int n : log.order) {
    EXPECT_GT(n % 1000, last[n / 1000]);
    last[n / 1000] = n % 1000;
  }
}

TEST(QueuedExecutor, ARunnableQueuedFromInsideRunsAfterItByTheSameDrain) {
  struct Case {
    const char* name;
    std::function<vexa::executor()> target;
  };
  vexa::thread_pool pool(4, 1000, 0);
  signalling_piggyback piggyback;
  const Case cases[] = {
      {"over a pool", [&] { return pool.as_executor(); }},
      {"over a piggyback executor", [&] { return piggyback.as_executor(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa::queued_executor queue(c.target());
    order_log log;
    std::thread::id first_thread, second_thread;
    const int wakes_before = piggyback.wakes;
    queue.execute(logged(log, 1, [&] {
      first_thread = std::this_thread::get_id();
      queue.execute(logged(log, 2, [&] { second_thread = std::this_thread::get_id(); }));
      std::lock_guard<std::mutex> lock(log.mutex);
      EXPECT_TRUE(log.order.empty()) << "the inner runnable must wait for the outer one";
    }));
    piggyback.execute_tasks();
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(log.done.try_acquire_for(bound));
    EXPECT_EQ(log.order, (std::vector<int>{1, 2}));
    EXPECT_EQ(first_thread, second_thread);
    EXPECT_LE(piggyback.wakes - wakes_before, 1) << "one drain task serves both";
  }
}

TEST(QueuedExecutor, CopiesShareOneQueueThatOutlivesTheHandles) {
  signalling_piggyback piggyback;
  order_log log;
  {
    vexa::queued_executor queue(piggyback.as_executor());
    vexa::queued_executor copy = queue;
    queue.execute(logged(log, 1));
    copy.execute(logged(log, 2));
    vexa::queued_executor assigned(vexa::executor::immediate());
    assigned = copy;
    assigned.execute(logged(log, 3));
  }
  EXPECT_EQ(piggyback.wakes, 1);
  piggyback.execute_tasks();
  EXPECT_EQ(log.order, (std::vector<int>{1, 2, 3}));
}

TEST(QueuedExecutor, ARefusedDrainLeavesTheQueueUsable) {
  // The target refuses the first drain task only.
  struct refusing_once {
    bool refused = false;
    void execute(const vexa::runnable& r) {
      if (!refused) {
        refused = true;
        throw vexa::exception("refused");
      }
      vexa::executor::immediate().execute(r);
    }
  } target;
  vexa::queued_executor queue(vexa::executor::of(&target));
  call_counts lost, later;
  queue.execute(lost.as_runnable());
  EXPECT_EQ(lost.runs, 0);
  EXPECT_EQ(lost.dels, 1);
  queue.execute(later.as_runnable());
  EXPECT_EQ(later.runs, 1);
  EXPECT_EQ(later.dels, 1);
}

}  // namespace
