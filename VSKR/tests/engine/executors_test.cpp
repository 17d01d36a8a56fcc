#include "vskr/engine/executors.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/tasks/queued_executor.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/support.h"

namespace {

constexpr std::chrono::seconds k_bound{10};

vskr::thread_executor& of(const vexa::executor& executor) {
  return *static_cast<vskr::thread_executor*>(executor.context);
}

template <class F>
void post(const vexa::executor& executor, F work) {
  executor.execute(vexa::runnable_of(std::move(work)));
}

using vexa_testing::eventually;

TEST(ThreadExecutor, RunsEveryRunnableInOrderOnOneThreadOfItsOwn) {
  const vexa::executor executor = vskr::create_thread_executor();
  constexpr int k_count = 300;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::promise<void> done;
  for (int i = 0; i < k_count; ++i) {
    post(executor, [&, i] {
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
      // Posted from its own thread: runs after everything queued so far.
      if (i == k_count - 1) post(executor, [&] { done.set_value(); });
    });
  }
  ASSERT_EQ(done.get_future().wait_for(k_bound), std::future_status::ready);
  vskr::stop_thread_executor(executor);
  of(executor).synchronize();

  ASSERT_EQ(order.size(), size_t{k_count});
  for (int i = 0; i < k_count; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
  for (const std::thread::id& id : threads) EXPECT_EQ(id, threads.front());
  EXPECT_NE(threads.front(), std::this_thread::get_id());
}

TEST(ThreadExecutor, StopRunsWhatWasQueuedThenEndsTheThreadAndRefusesMore) {
  struct Case {
    const char* name;
    bool busy;  // stopped while a runnable runs, or while the thread sleeps
  };
  for (const Case& c : {Case{"busy", true}, Case{"idle", false}}) {
    SCOPED_TRACE(c.name);
    vexa_testing::log_catcher caught({"vskr_executor: ", "executor_test: "});
    static const vexa::errlog test_log("executor_test");
    const vexa::executor executor = vskr::create_thread_executor();
    std::promise<void> started;
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    post(executor, [&] {
      started.set_value();
      if (c.busy) opened.wait();
      test_log.log("ran 0");
    });
    ASSERT_EQ(started.get_future().wait_for(k_bound), std::future_status::ready);
    if (c.busy) {
      for (int i = 1; i <= 3; ++i) post(executor, [i] { test_log.log("ran " + std::to_string(i)); });
    }
    vskr::stop_thread_executor(executor);

    // Refused on both paths: the executor function deletes the runnable
    // without running it, the object itself throws.
    bool refused_ran = false;
    bool deleted = false;
    struct marker {
      bool* ran;
      bool* deleted;
      void run() { *ran = true; }
      ~marker() { *deleted = true; }
    };
    executor.execute(vexa::runnable_f<marker>(new marker{&refused_ran, &deleted}));
    EXPECT_FALSE(refused_ran);
    EXPECT_TRUE(deleted);
    try {
      of(executor).execute(vexa::runnable{});
      ADD_FAILURE() << "execute after stop was accepted";
    } catch (const vexa::exception& e) {
      EXPECT_EQ(e.description(), vexa::exception::function("execute").description());
    }

    gate.set_value();
    of(executor).synchronize();
    // The refusals come from this thread, maybe after the executor's own
    // thread has ended already; the runnables' lines are in order, and the
    // thread's last word comes after them.
    std::vector<std::string> ran;
    int refused = 0;
    int exiting = 0;
    for (const std::string& line : caught.lines) {
      if (line.rfind("executor_test: ", 0) == 0) {
        EXPECT_EQ(exiting, 0) << line;
        ran.push_back(line);
      }
      refused += line == "vskr_executor: not running any more";
      exiting += line == "vskr_executor: exiting";
    }
    std::vector<std::string> expected;
    for (int i = 0; i < (c.busy ? 4 : 1); ++i) expected.push_back("executor_test: ran " + std::to_string(i));
    EXPECT_EQ(ran, expected);
    EXPECT_EQ(refused, 2);
    EXPECT_EQ(exiting, 1);
  }
}

TEST(ThreadExecutor, LogsWhatARunnableThrowsAndRunsTheNextOne) {
  vexa_testing::log_catcher caught({"vskr_executor: "});
  const vexa::executor executor = vskr::create_thread_executor();
  std::atomic<int> deleted{0};
  struct counted {
    std::atomic<int>* deleted;
    int kind;
    void run() {
      if (kind == 0) throw vexa::exception("bad frame");
      if (kind == 1) throw 7;
    }
    ~counted() { ++*deleted; }
  };
  executor.execute(vexa::runnable_f<counted>(new counted{&deleted, 0}));
  executor.execute(vexa::runnable_f<counted>(new counted{&deleted, 1}));
  // A release that throws is dropped as well.
  executor.execute(vexa::runnable{[](void*) {}, [](void*) { throw vexa::exception("release"); }, nullptr});
  std::promise<void> done;
  post(executor, [&] { done.set_value(); });
  ASSERT_EQ(done.get_future().wait_for(k_bound), std::future_status::ready);
  vskr::stop_thread_executor(executor);
  of(executor).synchronize();

  EXPECT_EQ(deleted.load(), 2);
  EXPECT_EQ(caught.lines, (std::vector<std::string>{"vskr_executor: exc: bad frame", "vskr_executor: exc: na",
                                                    "vskr_executor: exiting"}));
}

TEST(DecoderPool, OnePoolRunsTheDecodersInParallelUpToTheHardwareThreads) {
  EXPECT_EQ(vskr::decoder_pool().context, vskr::decoder_pool().context);
  vexa::thread_pool& pool = vskr::decoder_thread_pool();

  // Two decoders, each serial on the shared pool: the first one's work can
  // only end once the second one's has run beside it.
  vexa::queued_executor first(vskr::decoder_pool());
  vexa::queued_executor second(vskr::decoder_pool());
  std::promise<void> second_ran;
  std::shared_future<void> second_done = second_ran.get_future().share();
  std::promise<bool> first_saw;
  post(first.as_executor(), [&] { first_saw.set_value(second_done.wait_for(k_bound) == std::future_status::ready); });
  post(second.as_executor(), [&] { second_ran.set_value(); });
  std::future<bool> saw = first_saw.get_future();
  ASSERT_EQ(saw.wait_for(k_bound * 2), std::future_status::ready);
  EXPECT_TRUE(saw.get());

  // One runnable past the cap waits for a thread instead of getting one.
  const int hardware = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<int> finished{0};
  for (int i = 0; i <= hardware; ++i) {
    post(vskr::decoder_pool(), [&] {
      opened.wait();
      ++finished;
    });
  }
  EXPECT_EQ(pool.live_threads(), hardware);
  gate.set_value();
  EXPECT_TRUE(eventually([&] { return finished.load() == hardware + 1; }));
}

TEST(DecoderPool, IdleThreadsEndAfterThreeSecondsOfTheClock) {
  vexa::thread_pool& pool = vskr::decoder_thread_pool();
  // Threads that an earlier case left idle wait out their three seconds on
  // the real clock, which stands still for them once a test clock is in.
  ASSERT_TRUE(eventually([&] { return pool.live_threads() == 0; }));
  vexa_testing::manual_clock clock;
  std::promise<void> ran;
  post(vskr::decoder_pool(), [&] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(k_bound), std::future_status::ready);
  ASSERT_TRUE(eventually([&] { return pool.live_threads() == 1 && pool.idle_threads() == 1; }));

  clock.advance(2999);
  EXPECT_EQ(pool.live_threads(), 1);
  clock.advance(1);
  // The thread shows as idle just before its wait reads the clock; one that
  // lost the processor there read it after the advances and waits three
  // seconds of the clock from then.
  if (!eventually([&] { return pool.live_threads() == 0; }, std::chrono::seconds(5))) clock.advance(3000);
  EXPECT_TRUE(eventually([&] { return pool.live_threads() == 0; }));
}

}  // namespace
