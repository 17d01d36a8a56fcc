#include "base/threads/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

#include "testing/thread_start_failure.h"
#include "testing/support.h"

namespace {

using namespace std::chrono_literals;
using vexa_testing::thread_start_failure;

constexpr auto bound = 10s;

// A runnable that reports its start, may block until released, and records
// its thread.
struct step {
  std::counting_semaphore<> started{0};
  std::counting_semaphore<> release{0};
  std::counting_semaphore<> deleted{0};
  std::atomic<int> runs{0};
  std::atomic<int> dels{0};
  std::atomic<bool> blocks{false};
  std::thread::id thread;

  static void run(void* arg) {
    auto* s = static_cast<step*>(arg);
    s->thread = std::this_thread::get_id();
    ++s->runs;
    s->started.release();
    if (s->blocks) s->release.acquire();
  }
  static void del(void* arg) {
    auto* s = static_cast<step*>(arg);
    ++s->dels;
    s->deleted.release();
  }
  vexa::runnable as_runnable() { return vexa::runnable{&run, &del, this}; }
};

using vexa_testing::eventually;

TEST(ThreadPool, StartsNoThreadUntilWorkArrives) {
  vexa::thread_pool pool(4, 1000, 0);
  EXPECT_EQ(pool.live_threads(), 0);
  step s;
  pool.execute(s.as_runnable());
  ASSERT_TRUE(s.deleted.try_acquire_for(bound));
  EXPECT_EQ(pool.live_threads(), 1);
  EXPECT_NE(s.thread, std::this_thread::get_id());
}

TEST(ThreadPool, WithMaximumOneTheSecondWaitsAndRunsOnTheSameWorker) {
  vexa::thread_pool pool(1, 1000, 0);
  step first, second;
  first.blocks = true;
  pool.execute(first.as_runnable());
  ASSERT_TRUE(first.started.try_acquire_for(bound));
  pool.execute(second.as_runnable());
  EXPECT_EQ(pool.live_threads(), 1);
  EXPECT_EQ(second.runs, 0) << "the only worker is busy";
  first.release.release();
  ASSERT_TRUE(second.deleted.try_acquire_for(bound));
  EXPECT_EQ(first.dels, 1);
  EXPECT_EQ(second.runs, 1);
  EXPECT_EQ(first.thread, second.thread);
}

TEST(ThreadPool, MaximumsBelowOneAreTakenAsOne) {
  for (const int max : {0, -5}) {
    SCOPED_TRACE(max);
    vexa::thread_pool pool(max, 1000, 0);
    step s;
    pool.execute(s.as_runnable());
    ASSERT_TRUE(s.deleted.try_acquire_for(bound));
    EXPECT_EQ(s.runs, 1);
  }
}

TEST(ThreadPool, GrowsToItsMaximumThenQueues) {
  constexpr int max = 3;
  vexa::thread_pool pool(max, 1000, 0);
  std::vector<step> busy(max);
  for (step& s : busy) {
    s.blocks = true;
    pool.execute(s.as_runnable());
  }
  // All of them run at the same time.
  for (step& s : busy) ASSERT_TRUE(s.started.try_acquire_for(bound));
  EXPECT_EQ(pool.live_threads(), max);
  step extra;
  pool.execute(extra.as_runnable());
  EXPECT_EQ(pool.live_threads(), max);
  EXPECT_EQ(extra.runs, 0);
  busy[1].release.release();
  ASSERT_TRUE(extra.deleted.try_acquire_for(bound));
  EXPECT_EQ(extra.thread, busy[1].thread);
  for (step& s : busy) s.release.release();
  for (step& s : busy) ASSERT_TRUE(s.deleted.try_acquire_for(bound));
}

TEST(ThreadPool, AnIdleWorkerGetsTheNextRunnable) {
  vexa::thread_pool pool(4, 10000, 0);
  step first, second;
  pool.execute(first.as_runnable());
  ASSERT_TRUE(first.deleted.try_acquire_for(bound));
  // The worker deletes the runnable before it counts as idle again.
  ASSERT_TRUE(eventually([&] { return pool.idle_threads() == 1; }));
  pool.execute(second.as_runnable());
  ASSERT_TRUE(second.deleted.try_acquire_for(bound));
  EXPECT_EQ(first.thread, second.thread);
  EXPECT_EQ(pool.live_threads(), 1);
}

TEST(ThreadPool, ShrinksToNoThreadsAfterTheIdleTimeAndStartsAgain) {
  vexa::thread_pool pool(4, 20, 0);
  std::vector<step> steps(3);
  for (step& s : steps) {
    s.blocks = true;
    pool.execute(s.as_runnable());
  }
  for (step& s : steps) ASSERT_TRUE(s.started.try_acquire_for(bound));
  EXPECT_EQ(pool.live_threads(), 3);
  for (step& s : steps) s.release.release();
  ASSERT_TRUE(eventually([&] { return pool.live_threads() == 0; }));

  step later;
  pool.execute(later.as_runnable());
  ASSERT_TRUE(later.deleted.try_acquire_for(bound));
  EXPECT_EQ(later.runs, 1);
  EXPECT_EQ(pool.live_threads(), 1);
}

TEST(ThreadPool, HandingOverAsTheIdleTimeEndsLosesNothing) {
  // With an idle time of 1 ms, hand-overs keep meeting workers that are
  // just timing out.
  vexa::thread_pool pool(2, 1, 0);
  constexpr int rounds = 300;
  for (int i = 0; i < rounds; ++i) {
    step s;
    pool.execute(s.as_runnable());
    ASSERT_TRUE(s.deleted.try_acquire_for(bound)) << "round " << i;
    ASSERT_EQ(s.runs, 1);
    if (i % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500 + 100 * (i % 10)));
  }
  ASSERT_TRUE(eventually([&] { return pool.live_threads() == 0; }));
}

// The only worker ends its runnable just as the next one arrives: whether
// the next one finds it busy or idle, it runs.
TEST(ThreadPool, ARunnableThatArrivesAsTheOnlyWorkerGoesIdleRuns) {
  vexa::thread_pool pool(1, 60000, 0);
  constexpr int rounds = 20000;
  for (int i = 0; i < rounds; ++i) {
    struct spinner {
      std::atomic<bool> go{false};
      std::counting_semaphore<> deleted{0};
      static void run(void* arg) {
        auto* s = static_cast<spinner*>(arg);
        while (!s->go.load()) {
        }
      }
      static void del(void* arg) { static_cast<spinner*>(arg)->deleted.release(); }
    } first;
    step next;
    pool.execute(vexa::runnable{&spinner::run, &spinner::del, &first});
    first.go.store(true);
    // A pause that varies from round to round sweeps the moment of the
    // second execute across the worker's way back to idle.
    for (std::atomic<int> pause = 0; pause.load() < i % 200 * 5;) ++pause;
    pool.execute(next.as_runnable());
    ASSERT_TRUE(next.deleted.try_acquire_for(bound)) << "round " << i;
    ASSERT_TRUE(first.deleted.try_acquire_for(bound));
    EXPECT_EQ(next.runs, 1);
  }
}

TEST(ThreadPool, WorkersOutliveThePoolObjectAndFinishItsQueue) {
  std::vector<step> steps(4);
  {
    vexa::thread_pool pool(1, 20, 0);
    steps[0].blocks = true;
    for (step& s : steps) pool.execute(s.as_runnable());
    ASSERT_TRUE(steps[0].started.try_acquire_for(bound));
  }
  steps[0].release.release();
  for (step& s : steps) {
    ASSERT_TRUE(s.deleted.try_acquire_for(bound));
    EXPECT_EQ(s.runs, 1);
  }
}

TEST(ThreadPool, CopiesShareOnePool) {
  vexa::thread_pool pool(1, 1000, 0);
  vexa::thread_pool copy = pool;
  step first, second;
  first.blocks = true;
  pool.execute(first.as_runnable());
  ASSERT_TRUE(first.started.try_acquire_for(bound));
  copy.execute(second.as_runnable());
  EXPECT_EQ(copy.live_threads(), 1);
  first.release.release();
  ASSERT_TRUE(second.deleted.try_acquire_for(bound));
  EXPECT_EQ(first.thread, second.thread);
}

TEST(ThreadPool, AWorkerThatCannotStart) {
  struct Case {
    const char* name;
    bool worker_alive;
    int expected_runs;
  };
  const Case cases[] = {
      {"with no worker alive the runnable is deleted unrun", false, 0},
      {"with a worker alive the runnable waits for it", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa::thread_pool pool(2, 1000, 0);
    step busy;
    busy.blocks = true;
    if (c.worker_alive) {
      pool.execute(busy.as_runnable());
      ASSERT_TRUE(busy.started.try_acquire_for(bound));
    }
    step s;
    {
      thread_start_failure failure;
      pool.execute(s.as_runnable());
    }
    EXPECT_EQ(pool.live_threads(), c.worker_alive ? 1 : 0);
    busy.release.release();
    ASSERT_TRUE(s.deleted.try_acquire_for(bound));
    EXPECT_EQ(s.runs, c.expected_runs);
    EXPECT_EQ(s.dels, 1);
    if (c.worker_alive) {
      EXPECT_EQ(s.thread, busy.thread);
    }
  }
}

}  // namespace
