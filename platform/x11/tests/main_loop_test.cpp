#include "platform_x11/main_loop.h"

#include <gtest/gtest.h>
// After gtest, whose names Xlib's macros would take.
#include <X11/Xlib.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/core/exception.h"
#include "base/tasks/runnable.h"
#include "x11_testing/x_servers.h"

namespace {

using platform_x11::main_loop;
using platform_x11::run_with_main_loop;

// Waits a generous while for a condition another thread makes true.
class signal {
public:
  void raise() {
    const std::lock_guard<std::mutex> hold(mutex_);
    raised_ = true;
    changed_.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(30), [&] { return raised_; });
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

TEST(MainLoop, WorkFromOtherThreadsRunsOnTheLoopThreadInOrder) {
  const std::thread::id loop_thread = std::this_thread::get_id();
  std::vector<int> order;
  run_with_main_loop([&] {
    EXPECT_FALSE(main_loop::get().on_loop_thread());
    for (int i = 0; i < 5; ++i) {
      main_loop::get().post([&order, i, loop_thread] {
        EXPECT_EQ(std::this_thread::get_id(), loop_thread);
        order.push_back(i);
      });
    }
    // Work posted from a task runs after it, before what was posted later.
    main_loop::get().post([&order] { main_loop::get().post([&order] { order.push_back(10); }); });
    int answer = 0;
    main_loop::get().run_sync([&] {
      EXPECT_TRUE(main_loop::get().on_loop_thread());
      // Nested sync work on the loop runs at once.
      main_loop::get().run_sync([&] { answer = 42; });
    });
    EXPECT_EQ(answer, 42);
    main_loop::get().run_sync([] {});
  });
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 10}));
}

TEST(MainLoop, SyncWorkRethrowsAndAFailedTaskDoesNotStopTheLoop) {
  run_with_main_loop([] {
    main_loop::get().post([] { throw vexa::exception("posted failure"); });
    try {
      main_loop::get().run_sync([] { throw vexa::exception("sync failure"); });
      ADD_FAILURE() << "nothing thrown";
    } catch (const vexa::exception& e) {
      EXPECT_STREQ(e.what(), "sync failure");
    }
    bool ran = false;
    main_loop::get().run_sync([&] { ran = true; });
    EXPECT_TRUE(ran);
  });
}

TEST(MainLoop, TheBodysFailureReachesTheCallerAfterTheLoopStopped) {
  EXPECT_THROW(run_with_main_loop([] { throw std::runtime_error("body"); }), std::runtime_error);
  // The loop runs again afterwards.
  bool ran = false;
  run_with_main_loop([&] { main_loop::get().run_sync([&] { ran = true; }); });
  EXPECT_TRUE(ran);
}

TEST(MainLoop, TimersRepeatUntilCancelled) {
  run_with_main_loop([] {
    std::atomic<int> ticks{0};
    signal third;
    // The tick reads the id on the loop thread.
    std::atomic<uint64_t> id{0};
    id = main_loop::get().add_timer(std::chrono::milliseconds(5), [&] {
      if (++ticks == 3) {
        main_loop::get().cancel_timer(id);
        third.raise();
      }
    });
    ASSERT_TRUE(third.wait());
    // A cancelled timer never ticks again: a later task sees the count
    // unchanged however long the loop ran meanwhile.
    signal later;
    main_loop::get().add_timer(std::chrono::milliseconds(50), [&] { later.raise(); });
    ASSERT_TRUE(later.wait());
    EXPECT_EQ(ticks.load(), 3);
  });
}

TEST(MainLoop, WithoutARunningLoopSyncWorkRunsOnTheCaller) {
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id ran_on;
  main_loop::get().run_sync([&] {
    EXPECT_TRUE(main_loop::get().on_loop_thread());
    ran_on = std::this_thread::get_id();
  });
  EXPECT_EQ(ran_on, caller);
  EXPECT_FALSE(main_loop::get().on_loop_thread());
}

TEST(MainLoop, TheExecutorRunsItsWorkOnTheLoopOnceAndFreesIt) {
  const auto token = std::make_shared<int>(0);
  const std::thread::id loop_thread = std::this_thread::get_id();
  run_with_main_loop([&] {
    const vexa::executor loop = main_loop::get().executor();
    loop.execute(vexa::runnable_of([token, loop_thread] {
      EXPECT_EQ(std::this_thread::get_id(), loop_thread);
      ++*token;
    }));
    main_loop::get().run_sync([] {});
  });
  EXPECT_EQ(*token, 1);
  EXPECT_EQ(token.use_count(), 1);
}

TEST(MainLoop, EventsOfAWatchedWindowReachItsHandler) {
  x11_testing::xvfb server("320x240x24");
  ASSERT_TRUE(server.ready()) << server.errors();
  ::setenv("DISPLAY", server.display().c_str(), 1);
  signal mapped;
  run_with_main_loop([&] {
    Window window = 0;
    main_loop::get().run_sync([&] {
      Display* display = main_loop::get().display();
      ASSERT_NE(display, nullptr);
      window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
      XSelectInput(display, window, StructureNotifyMask);
      main_loop::get().watch_window(window, [&mapped, window](const XEvent& event) {
        if (event.type != MapNotify) return;
        // A handler may unwatch its own window.
        main_loop::get().unwatch_window(window);
        mapped.raise();
      });
      XMapWindow(display, window);
    });
    EXPECT_TRUE(mapped.wait());
    main_loop::get().run_sync([&] { XDestroyWindow(main_loop::get().display(), window); });
  });
  ::unsetenv("DISPLAY");
}

}  // namespace
