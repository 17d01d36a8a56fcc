#include "platform_x11/serial_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "base/core/exception.h"
#include "base/tasks/runnable.h"

namespace {

TEST(SerialQueue, RunsTasksInOrderOnItsOwnThreadAndFinishesThemBeforeItEnds) {
  std::vector<int> order;
  std::thread::id queue_thread;
  {
    platform_x11::serial_queue queue("capture test");
    queue.run_sync([&] { queue_thread = std::this_thread::get_id(); });
    EXPECT_NE(queue_thread, std::this_thread::get_id());
    for (int i = 0; i < 50; ++i) {
      queue.executor().execute(vexa::runnable_of([&order, &queue_thread, i] {
        EXPECT_EQ(std::this_thread::get_id(), queue_thread);
        order.push_back(i);
      }));
    }
  }
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(SerialQueue, SyncWorkRethrowsAndTheQueueGoesOn) {
  platform_x11::serial_queue queue("capture test");
  EXPECT_THROW(queue.run_sync([] { throw vexa::exception("failed"); }), vexa::exception);
  const auto token = std::make_shared<int>(0);
  queue.executor().execute(vexa::runnable_of([token] { throw vexa::exception("posted failure"); }));
  bool ran = false;
  queue.run_sync([&] { ran = true; });
  EXPECT_TRUE(ran);
  // The failed task's work was freed all the same.
  EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
