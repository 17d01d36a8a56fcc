/*
 * Tests that termination signals reach the installed callback and that it can be installed only
 * once. Each check runs in a child process that signals itself, and its exit code tells the parent
 * which path was taken.
 */
#include "base/system/on_terminate.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/core/exception.h"

namespace {

constexpr int called_on_own_thread = 7;
constexpr int called_on_signalled_thread = 8;
constexpr int never_called = 9;

pthread_t g_signalled_thread;

void exit_reporting_thread() {
  _exit(pthread_equal(pthread_self(), g_signalled_thread) ? called_on_signalled_thread : called_on_own_thread);
}

// Runs in the death test's child: installs, signals itself and waits for the
// callback to end the process.
[[noreturn]] void install_and_raise(int signal_number) {
  // Set before the installation, because the callback reads it from another thread.
  g_signalled_thread = pthread_self();
  vexa::on_terminate(&exit_reporting_thread, nullptr);
  // raise signals the calling thread, so a callback run directly in the signal handler would exit
  // with 8, not 7.
  raise(signal_number);
  // Keeps the process alive while the callback's thread ends it.
  std::this_thread::sleep_for(std::chrono::seconds(30));
  _exit(never_called);
}

TEST(OnTerminate, EachTerminationSignalCallsTheCallbackOnItsOwnThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    int signal_number;
  };
  const Case cases[] = {{"SIGHUP", SIGHUP}, {"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(install_and_raise(c.signal_number), testing::ExitedWithCode(called_on_own_thread), "");
  }
}

void exit_when_called() { _exit(called_on_own_thread); }

[[noreturn]] void install_twice() {
  vexa::on_terminate(&exit_when_called, nullptr);
  try {
    // If this call succeeds or throws another text, no signal is raised and the child ends with 9.
    vexa::on_terminate(&exit_when_called, nullptr);
  } catch (const vexa::exception& e) {
    // The first installation still works.
    if (e.description() == ":Error in 'on_terminate'") raise(SIGTERM);
  }
  std::this_thread::sleep_for(std::chrono::seconds(30));
  _exit(never_called);
}

TEST(OnTerminate, ASecondInstallationIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(install_twice(), testing::ExitedWithCode(called_on_own_thread), "");
}

}  // namespace
