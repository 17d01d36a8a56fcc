#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/tasks/fut.h"
#include "base/tasks/queued_executor.h"
#include "base/tasks/task.h"
#include "base/tasks/timed_task.h"
#include "talk/executors.h"
#include "testing/flag_switch.h"

// Where the talk components run: one thread of their own, or a serial
// queue on the scheduler pool with the video handlers' work held until the
// video library has started.

namespace {

constexpr char k_deadlock_fix[] = "2019-12-12 QUORLUMVAR-5424 fix deadlock in talk video";

// Notes the order work ran in and on which threads.
struct trail {
  std::mutex mutex;
  std::vector<int> order;
  std::set<std::thread::id> threads;

  vexa::fut<int> post(const vexa::executor& ex, int number) {
    return vexa::start_call(ex, [this, number] {
      const std::lock_guard<std::mutex> hold(mutex);
      order.push_back(number);
      threads.insert(std::this_thread::get_id());
      return number;
    });
  }
};

TEST(single_thread_executor, runs_everything_posted_in_order_on_one_thread_of_its_own) {
  vexa::single_thread_executor executor("talk_test");
  trail seen;
  vexa::fut<int> last;
  for (int i = 0; i < 50; ++i) last = seen.post(executor.as_executor(), i);
  ASSERT_TRUE(last.wait(30000, true));
  std::vector<int> expected;
  for (int i = 0; i < 50; ++i) expected.push_back(i);
  EXPECT_EQ(seen.order, expected);
  ASSERT_EQ(seen.threads.size(), 1u);
  EXPECT_NE(*seen.threads.begin(), std::this_thread::get_id());
}

TEST(init_executor, holds_work_until_its_start_completes_then_keeps_the_order) {
  vexa::queued_executor target(vexa::scheduler_pool());
  vexa::fut<bool> started;
  int starts = 0;
  vexa::init_executor held(target.as_executor(), [&] {
    ++starts;
    return started;
  });
  trail seen;
  std::vector<vexa::fut<int>> done;
  for (int i = 0; i < 3; ++i) done.push_back(seen.post(held.as_executor(), i));
  EXPECT_EQ(starts, 1) << "the start runs on the first post only";
  EXPECT_FALSE(held.opened());
  for (const auto& d : done) EXPECT_EQ(d.status(), vexa::fut_pending);
  started.set(true);
  ASSERT_TRUE(done.back().wait(30000, true));
  EXPECT_TRUE(held.opened());
  const vexa::fut<int> later = seen.post(held.as_executor(), 3);
  ASSERT_TRUE(later.wait(30000, true));
  EXPECT_EQ(seen.order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(starts, 1);
}

TEST(init_executor, a_failed_start_keeps_the_work_from_running) {
  vexa::queued_executor target(vexa::scheduler_pool());
  vexa::fut<bool> started;
  trail seen;
  vexa::fut<int> work;
  {
    vexa::init_executor held(target.as_executor(), [&] { return started; });
    work = seen.post(held.as_executor(), 1);
    started.set_exception(vexa::exception("no video library"));
    EXPECT_FALSE(held.opened());
  }
  // Deleted unrun with the executor: the work's future ends without a value.
  EXPECT_NE(work.status(), vexa::fut_set);
  EXPECT_TRUE(seen.order.empty());
}

TEST(talk_executors, the_deadlock_fix_flag_picks_one_thread_or_the_pool_queue) {
  struct Case {
    bool fix;
    // Whether kinds 0 and 3 share one executor.
    bool kinds_share;
  };
  const Case cases[] = {{false, true}, {true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fix);
    const vexa_testing::flag_switch flag(k_deadlock_fix, c.fix);
    const vexa::executor control = talk::get_executor(talk::call_control_work);
    const vexa::executor audio = talk::get_executor(talk::audio_work);
    const vexa::executor video = talk::get_executor(talk::video_handler_work);
    EXPECT_EQ(control.context, audio.context) << "call control and audio work share one order";
    EXPECT_EQ(control.context == video.context, c.kinds_share);
    // The video library has nothing to start yet, so its work runs too.
    trail seen;
    seen.post(video, 2);
    ASSERT_TRUE(seen.post(control, 1).wait(30000, true));
    ASSERT_TRUE(vexa::start_call(video, [] { return 0; }).wait(30000, true));
    EXPECT_EQ(seen.order.size(), 2u);
  }
}

}  // namespace
