#include "daemon/exit_watch.h"

#include <gtest/gtest.h>
#include <linux/sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>

#include "daemon_testing/parked_child.h"
#include "platform/process_exit_watch.h"
#include "testing/log_catcher.h"

namespace {

// Far below the watcher's own 300-second wait, so a report that waited for
// that limit instead of the exit fails here.
constexpr int64_t exit_bound_ms = 60 * 1000;

using daemon_testing::parked_child;

// A pid that belonged to a child of ours and is free now.
pid_t ended_pid() {
  parked_child child;
  pid_t pid = child.pid();
  child.release();
  child.reap();
  return pid;
}

// The child side of the kernel's own fork, which runs none of the C
// library's fork handlers: only raw system calls from here on. The child
// that got the wanted number stays until a signal ends it.
[[noreturn]] __attribute__((no_sanitize("address", "thread", "undefined"))) void park_or_exit(pid_t wanted) {
  if (syscall(SYS_getpid) == wanted) {
    for (;;) syscall(SYS_pause);
  }
  for (;;) syscall(SYS_exit_group, 0);
}

// A running child of ours that was given pid again; -1 when the number
// did not come back (another process on the machine may hold it). Where
// the test may choose the number (root), the kernel is asked for it;
// otherwise children are started until the numbers come round to it again,
// within two rounds of the number space.
pid_t child_with_pid(pid_t pid) {
  clone_args args{};
  args.exit_signal = SIGCHLD;
  args.set_tid = reinterpret_cast<uintptr_t>(&pid);
  args.set_tid_size = 1;
  pid_t child = static_cast<pid_t>(syscall(SYS_clone3, &args, sizeof args));
  if (child == 0) park_or_exit(pid);
  if (child == pid) return child;
  if (child == -1 && errno == EEXIST) return -1;
  long pid_max = 32768;
  std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
  for (long attempt = 0; attempt < 2 * pid_max; ++attempt) {
    child = static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, 0));
    if (child == 0) park_or_exit(pid);
    if (child == -1) return -1;
    if (child == pid) return child;
    waitpid(child, nullptr, 0);
  }
  return -1;
}

TEST(exit_watch, pid_that_does_not_exist_throws_and_leaves_nothing) {
  pid_t gone = ended_pid();
  size_t before = platform::process_exit_watch::instance().pending();
  try {
    daemon_impl::watch_exit(gone);
    FAIL() << "watching a pid that is gone must throw";
  } catch (const vexa::exception& failure) {
    std::string text = failure.description();
    EXPECT_NE(text.find("'pidfd_open'"), std::string::npos) << text;
    EXPECT_NE(text.find("'init'"), std::string::npos) << text;
  }
  EXPECT_EQ(platform::process_exit_watch::instance().pending(), before);
}

TEST(exit_watch, exit_is_reported_within_one_wait) {
  struct exit_case {
    const char* name;
    bool ended_before_watch;  // a zombie when watched
    bool kill_through_watch;
  };
  const exit_case cases[] = {
      {"ends while watched", false, false},
      {"already ended, not yet reaped", true, false},
      {"killed through the watch", false, true},
  };
  for (const exit_case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::log_catcher log({"notify: "});
    parked_child child;
    pid_t pid = child.pid();
    if (c.ended_before_watch) {
      child.release();
      // A zombie has ended; waitid with WNOWAIT leaves it unreaped.
      siginfo_t info{};
      ASSERT_EQ(waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
    }
    daemon_impl::exit_watch watch = daemon_impl::watch_exit(pid);
    if (c.kill_through_watch)
      watch.kill();
    else
      child.release();
    ASSERT_TRUE(watch.exited().wait(exit_bound_ms, false));
    EXPECT_EQ(watch.exited().get(), 0);
    int status = child.reap();
    if (c.kill_through_watch) {
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), SIGKILL);
    } else {
      ASSERT_TRUE(WIFEXITED(status));
    }
    EXPECT_EQ(log.snapshot(), std::vector<std::string>{"notify: process " + std::to_string(pid) + " exited"});
  }
}

TEST(exit_watch, stop_after_the_number_was_reused_hits_nobody) {
  parked_child first;
  pid_t pid = first.pid();
  daemon_impl::exit_watch watch = daemon_impl::watch_exit(pid);
  first.release();
  ASSERT_TRUE(watch.exited().wait(exit_bound_ms, false));
  first.reap();

  pid_t second = child_with_pid(pid);
  if (second == -1) GTEST_SKIP() << "pid " << pid << " was not given out again within two rounds of the pid space";
  watch.kill();
  // Had the kill reached the new process, its pending SIGKILL would end it
  // before this SIGTERM could.
  ASSERT_EQ(kill(second, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(second, &status, 0), second);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

}  // namespace
