// The library's executor is replaced, and the replaced one destroyed, while
// a camera thread posts to it, as the process's end does.

#include "capture/library.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "base/tasks/executor.h"
#include "base/tasks/runnable.h"
#include "testing/support.h"

namespace {

// Runs what it is handed at once and counts it.
class counting_executor {
public:
  void execute(const vexa::runnable& work) {
    ++handed;
    vexa::run_and_delete(work);
  }
  std::atomic<int64_t> handed{0};
};

TEST(library_executor, once_replaced_an_executor_is_handed_nothing_more_and_may_go) {
  std::atomic<bool> done{false};
  std::atomic<int64_t> ran{0};
  std::thread camera([&] {
    while (!done) Pelnor::library::post_or_run([&ran] { ++ran; });
  });
  // Until some work has run after the moment given.
  const auto more_ran = [&ran] {
    const int64_t before = ran;
    return vexa_testing::eventually([&] { return ran > before + 2; });
  };
  for (int round = 0; round < 500; ++round) {
    auto installed = std::make_unique<counting_executor>();
    Pelnor::library::set_executor(vexa::executor::of(installed.get()));
    ASSERT_TRUE(vexa_testing::eventually([&] { return installed->handed > 0; }));
    Pelnor::library::set_executor(vexa::executor());
    const int64_t at_replacement = installed->handed;
    ASSERT_TRUE(more_ran());
    ASSERT_EQ(installed->handed, at_replacement) << "round " << round;
    // A post still on its way would now touch a destroyed executor.
    installed.reset();
  }
  done = true;
  camera.join();
}

}  // namespace
