#include "base/threads/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "base/log/errlog.h"
#include "base/system/process_control.h"
#include "base/threads/semaphore.h"
#include "testing/log_catcher.h"
#include "testing/support.h"
#include "testing/thread_start_failure.h"

namespace {

using vexa_testing::thrown_text;

class recording_thread : public vexa::thread {
public:
  recording_thread(bool delete_when_done, const std::string& name, int number,
                   std::atomic<int>* destroyed = nullptr)
      : vexa::thread(delete_when_done, name, number), destroyed_(destroyed) {}
  ~recording_thread() override {
    synchronize();
    if (destroyed_) ++*destroyed_;
  }

  vexa::semaphore release{100, 0};
  std::atomic<bool> ran{false};

protected:
  void run() override {
    release.wait();
    ran = true;
  }

private:
  std::atomic<int>* destroyed_;
};

TEST(Thread, Names) {
  recording_thread named(false, "worker", 3);
  recording_thread unnamed(false, "", 3);
  EXPECT_EQ(named.name(), "worker:3");
  EXPECT_EQ(unnamed.name(), "");
}

TEST(Thread, SynchronizeWaitsForRun) {
  recording_thread t(false, "sync", 1);
  t.detach();
  EXPECT_FALSE(t.ran);
  t.release.post();
  t.synchronize();
  EXPECT_TRUE(t.ran);
  t.synchronize();  // a finished thread returns at once
}

TEST(Thread, SecondDetachThrowsWithoutCountingAFailure) {
  recording_thread t(false, "twice", 1);
  t.detach();
  const int32_t failures = *vexa::thread_startup_error;
  EXPECT_EQ(thrown_text([&] { t.detach(); }), ":Error in 'detach'");
  EXPECT_EQ(*vexa::thread_startup_error, failures);
  t.release.post();
}

TEST(Thread, FailedCreationLogsCountsAndThrows) {
  recording_thread t(false, "doomed", 1);
  const int32_t failures = *vexa::thread_startup_error;
  vexa_testing::log_catcher log({"thread startup: "});
  std::string error;
  {
    const vexa_testing::thread_start_failure failure;
    error = thrown_text([&] { t.detach(); });
  }
  EXPECT_EQ(error, ":Error in 'detach'");
  EXPECT_EQ(*vexa::thread_startup_error, failures + 1);
  // No machine maps the stack that thread_start_failure asks for.
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "thread startup: pthread_create failed: " + vexa::safe_strerror(EAGAIN),
                           "thread startup: error count: " + std::to_string(failures + 1),
                       }));
  // Never started, so its destruction returns at once.
}

TEST(Thread, DeleteWhenDoneFreesItself) {
  std::atomic<int> destroyed{0};
  auto* t = new recording_thread(true, "", 0, &destroyed);
  t->detach();
  t->release.post();
  for (int i = 0; i < 1000 && destroyed == 0; ++i) usleep(5000);
  EXPECT_EQ(destroyed, 1);
}

// The stack a started thread runs on, as the system reports it.
class stack_reporting_thread : public vexa::thread {
public:
  stack_reporting_thread() : vexa::thread(false, "stack", 1) {}
  ~stack_reporting_thread() override { synchronize(); }

  size_t stack_size = 0;

protected:
  void run() override {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    pthread_attr_getstacksize(&attr, &stack_size);
    pthread_attr_destroy(&attr);
  }
};

size_t system_default_stack_size() {
  pthread_attr_t attr;
  size_t size = 0;
  pthread_attr_init(&attr);
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

TEST(Thread, StackSizeIsCappedAtTwoMegabytes) {
  struct Case {
    size_t system_default, expected;
  };
  const Case cases[] = {{8u << 20, 2u << 20}, {512u << 10, 512u << 10}, {2u << 20, 2u << 20}};
  for (const auto& c : cases) EXPECT_EQ(vexa::thread_stack_size_for(c.system_default), c.expected);

  stack_reporting_thread t;
  t.detach();
  t.synchronize();
  EXPECT_EQ(t.stack_size, std::min(system_default_stack_size(), size_t{2} << 20))
      << "system default " << system_default_stack_size();
}

TEST(ProcessControl, SignalDispositions) {
  vexa::disable_sigpipe();
  vexa::disable_sigchild();
  struct sigaction pipe_action {}, child_action {};
  sigaction(SIGPIPE, nullptr, &pipe_action);
  sigaction(SIGCHLD, nullptr, &child_action);
  EXPECT_EQ(pipe_action.sa_handler, SIG_IGN);
  EXPECT_NE(child_action.sa_handler, SIG_IGN);
  EXPECT_NE(child_action.sa_handler, SIG_DFL);
}

TEST(ProcessControlDeathTest, SilentTerminate) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(vexa::silent_terminate(true), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(vexa::silent_terminate(false), testing::KilledBySignal(SIGKILL), "");
}

}  // namespace
