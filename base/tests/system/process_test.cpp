#include "base/system/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/core/exception.h"
#include "base/core/xstd.h"
#include "base/log/errlog.h"
#include "platform/console_user.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"
#include "testing/test_executors.h"

extern char** environ;

namespace {

using vexa::process;
using vexa_testing::thrown_text;

const char* const k_wait_flag = "2020-02-04 LIB-1076 wait for child process in process immediate";

std::string failure(const char* name) { return vexa::exception::function(name).description(); }

std::string sh(const std::string& script, int64_t* status = nullptr, int64_t timeout = 0) {
  return process::system_immediate("sh", {"-c", script}, status, timeout);
}

// Waits (generously) for a file that a detached program writes by renaming
// it into place, and returns its content.
std::string await_file(const std::string& path) {
  for (int i = 0; i < 400 && ::access(path.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  return ::access(path.c_str(), F_OK) == 0 ? vexa_testing::read_file(path) : "(never written)";
}

std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> lines;
  for (const std::string& line : xstd::split("\n", text)) lines.insert(line);
  return lines;
}

// The content of a file under /proc, or nothing once its process is gone.
std::string proc_file(const std::string& path) {
  std::string content;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return content;
  char piece[4096];
  for (ssize_t got; (got = ::read(fd, piece, sizeof piece)) > 0;) content.append(piece, static_cast<size_t>(got));
  ::close(fd);
  return content;
}

// The command lines of this process's children that are still there
// (zombies included), reaping those that have ended.
std::vector<std::string> remaining_children() {
  std::vector<std::string> children;
  const std::string own = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = proc_file("/proc/" + name + "/stat");
    const size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) continue;
    // The fields after the command name, which may hold blanks itself.
    std::istringstream fields(stat.substr(name_end + 1));
    std::string state, parent;
    if (!(fields >> state >> parent) || parent != own) continue;
    const pid_t pid = std::stoi(name);
    if (::waitpid(pid, nullptr, WNOHANG) == pid) continue;
    std::string cmdline = proc_file("/proc/" + name + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    children.push_back(name + ": " + cmdline);
  }
  return children;
}

// Every process a test starts must be gone by the end of the test program:
// one left behind holds the test runner's output pipe until it ends by
// itself. The program adopts the orphans of its children, so that those are
// found too, and gives them a generous while to end.
class no_process_left_behind : public testing::Environment {
public:
  void SetUp() override { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  void TearDown() override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<std::string> left = remaining_children();
    while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      left = remaining_children();
    }
    for (const std::string& child : left) {
      ADD_FAILURE() << "left behind: " << child;
      const pid_t pid = std::stoi(child);
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

[[maybe_unused]] testing::Environment* const g_no_process_left_behind =
    testing::AddGlobalTestEnvironment(new no_process_left_behind);

TEST(ProcessSystem, ReturnsExitCodeOrMinusTheSignal) {
  struct Case {
    const char* what;
    std::string command;
    std::vector<std::string> arguments;
    int expected;
  };
  const Case cases[] = {
      {"false", "false", {}, 1},
      {"true", "true", {}, 0},
      {"exit code", "sh", {"-c", "exit 7"}, 7},
      {"exit code 255", "sh", {"-c", "exit 255"}, 255},
      {"SIGTERM", "sh", {"-c", "kill -TERM $$"}, -15},
      {"SIGSEGV", "sh", {"-c", "kill -SEGV $$"}, -11},
      // This process ignores SIGPIPE; its children must not.
      {"SIGPIPE", "sh", {"-c", "kill -PIPE $$"}, -13},
      {"missing program dies by SIGKILL", "no-such-program-for-this-test", {}, -9},
      {"path to a missing file", "/nonexistent/tool", {}, -9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(process::system(c.command, c.arguments, 5), c.expected);
  }
}

TEST(ProcessSystem, ChildRunningPastTheTimeOutIsKilledAndThrows) {
  vexa_testing::temp_folder folder;
  const std::string pid_file = folder.file("pid");
  // The shell becomes the sleep, so that the kill reaches what runs.
  const std::string script = "echo $$ > " + pid_file + ".tmp; mv " + pid_file + ".tmp " + pid_file + "; exec sleep 30";
  EXPECT_EQ(thrown_text([&] { process::system("sh", {"-c", script}, 2); }), failure("system"));
  // Killed and reaped before system returned.
  const std::string pid = await_file(pid_file);
  ASSERT_NE(pid, "(never written)");
  EXPECT_NE(::kill(std::stoi(pid), 0), 0);
}

TEST(ProcessSystem, DetachedRunReturnsZeroAtOnceAndRunsInASessionOfItsOwn) {
  vexa_testing::temp_folder folder;
  const std::string go = folder.file("go");
  const std::string out = folder.file("out");
  // The program waits for the test, which only gets on once system returned.
  const std::string script = "i=0; while [ ! -e " + go + " ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done; " +
                             "exec > " + out + ".tmp; ls /proc/$$/fd; cut -d' ' -f6 /proc/$$/stat; echo $$; " +
                             "exec >&-; mv " + out + ".tmp " + out;
  ASSERT_EQ(process::system("sh", {"-c", script}, -1), 0);
  vexa_testing::write_file(go, "");
  const std::vector<std::string> lines = xstd::split("\n", await_file(out));
  ASSERT_GE(lines.size(), 2u);
  // A new session whose leader was the middle process, not this one's.
  EXPECT_NE(lines[lines.size() - 2], std::to_string(::getsid(0)));
  EXPECT_NE(lines[lines.size() - 2], lines.back()) << "the program is not the session leader";
  const std::set<std::string> fds(lines.begin(), lines.end() - 2);
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
}

TEST(ProcessImmediate, ReturnsAllStandardOutput) {
  EXPECT_EQ(process::system_immediate("echo", {"hi"}), "hi\n");
  EXPECT_EQ(process::system_immediate("printf", {"%s|", "two words", "*", "$HOME"}), "two words|*|$HOME|");
  EXPECT_EQ(sh("echo out; echo err >&2"), "out\n");
  const std::string big = process::system_immediate("head", {"-c", "100000", "/dev/zero"});
  EXPECT_EQ(big, std::string(100000, '\0'));
}

TEST(ProcessImmediate, WithoutTheFlagStatusIsKnownOnlyWhenTheChildHadEnded) {
  vexa_testing::flag_switch off(k_wait_flag, false);
  struct Case {
    const char* what;
    const char* script;
    int64_t expected;
  };
  const Case cases[] = {
      // A background subshell holds the output open well past the exit.
      {"ended before end of output", "echo a; (sleep 1) & exit 3", 3},
      {"still running at end of output", "exec >&-; exec sleep 5", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int64_t status = 99;
    sh(c.script, &status);
    EXPECT_EQ(status, c.expected);
  }
  EXPECT_EQ(sh("echo a; exit 3", nullptr), "a\n");
}

TEST(ProcessImmediate, WithTheFlagTheInputIsClosedAndTheChildWaitedFor) {
  vexa_testing::flag_switch on(k_wait_flag, true);
  int64_t status = 99;
  EXPECT_EQ(process::system_immediate("cat", {}, &status, 0), "");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(sh("echo x; exec >&-; sleep 1; exit 4", &status), "x\n");
  EXPECT_EQ(status, 4);
  EXPECT_EQ(thrown_text([] { sh("exec >&-; exec sleep 30", nullptr, 1); }), failure("system_immediate"));
}

// Children are started while other threads keep taking the allocator's
// locks and the log's: a child that ran this process's code before exec
// could find one of them held for good and never run its program.
TEST(ProcessImmediate, ChildrenStartWhileOtherThreadsHoldLocks) {
  vexa_testing::log_catcher log{{"process_lock_test: "}};
  const vexa::errlog channel("process_lock_test");
  std::atomic<bool> stop{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < 3; ++i) {
    busy.emplace_back([&stop, i] {
      while (!stop.load()) {
        std::vector<std::unique_ptr<char[]>> blocks;
        for (int n = 1; n < 64; ++n) blocks.emplace_back(new char[static_cast<size_t>(n * (i + 1) * 16)]);
      }
    });
  }
  busy.emplace_back([&stop, &channel] {
    while (!stop.load()) channel.log("busy");
  });
  // A child that does not write within the read's time-out is killed and
  // the read throws, which bounds the wait for one that hangs.
  int echoed = 0;
  std::string failures;
  for (int i = 0; i < 300; ++i) {
    try {
      echoed += process::system_immediate("echo", {"x"}, nullptr, 20) == "x\n";
    } catch (const vexa::exception& e) {
      failures = e.description();
    }
  }
  stop = true;
  for (std::thread& t : busy) t.join();
  EXPECT_EQ(echoed, 300) << failures;
}

TEST(ProcessRead, SilentChildPastTheTimeOutIsKilledAndReadThrows) {
  process child("sleep", {"30"});
  std::string text;
  EXPECT_EQ(thrown_text([&] { child.read(&process::string_reader, &text, 2); }), failure("read"));
  EXPECT_EQ(child.pid(), -1);
  EXPECT_EQ(child.exit_status(), -9);
  EXPECT_EQ(text, "");
}

TEST(ProcessRead, ChildDiesOfSigpipeThoughThisProcessIgnoresIt) {
  process child("sh", {"-c", "kill -PIPE $$; echo survived"});
  std::string text;
  while (child.read(&process::string_reader, &text, 10)) {
  }
  EXPECT_EQ(text, "");
  int64_t status = 0;
  EXPECT_TRUE(child.wait(30, &status));
  EXPECT_EQ(status, -13);
}

TEST(ProcessRead, CrashedChildEndsOutputNormally) {
  process child("sh", {"-c", "echo a; kill -SEGV $$"});
  std::string text;
  while (child.read(&process::string_reader, &text, 10)) {
  }
  EXPECT_EQ(text, "a\n");
  int64_t status = 0;
  EXPECT_TRUE(child.wait(30, &status));
  EXPECT_EQ(status, -11);
  EXPECT_TRUE(child.done());
}

TEST(ProcessWrite, InputReachesTheChildUntilClosed) {
  process child("cat", {});
  child.write("hello ", 6);
  child.write("", 0);
  child.write("world", 5);
  child.close_write();
  EXPECT_EQ(thrown_text([&] { child.write("x", 1); }), failure("write"));
  child.write("", 0);
  std::string text;
  while (child.read(&process::string_reader, &text, 0)) {
  }
  EXPECT_EQ(text, "hello world");
}

TEST(ProcessWrite, WriteToAChildThatClosedItsInputThrows) {
  process child("sh", {"-c", "exec <&-; echo closed; exec sleep 30"});
  std::string text;
  ASSERT_TRUE(child.read(&process::string_reader, &text, 10));
  const std::string block(1 << 20, 'x');
  EXPECT_EQ(thrown_text([&] { child.write(block.data(), block.size()); }), failure("write"));
}

TEST(ProcessLife, KillDoneAndWait) {
  process child("sleep", {"30"});
  EXPECT_FALSE(child.done());
  int64_t status = 12345;
  EXPECT_FALSE(child.wait(1, &status));
  EXPECT_EQ(status, 12345);
  const int pid = child.pid();
  child.kill(42);
  EXPECT_EQ(child.pid(), -1);
  EXPECT_EQ(child.exit_status(), 42);
  EXPECT_NE(::kill(pid, 0), 0) << "killed and reaped";
  child.kill(7);
  EXPECT_EQ(child.exit_status(), 42);
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(child.wait(0, &status));
  EXPECT_EQ(status, 42);
}

TEST(ProcessLife, StoppedChildHasNotEnded) {
  process::options opts;
  opts.use_mutex = true;
  process child("sh", {"-c", "kill -STOP $$; exit 5"}, opts);
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WSTOPPED | WNOWAIT), 0);
  EXPECT_FALSE(child.done());
  ::kill(child.pid(), SIGCONT);
  int64_t status = 0;
  EXPECT_TRUE(child.wait(30, &status));
  EXPECT_EQ(status, 5);
}

TEST(ProcessLife, DestructorKillsARunningChild) {
  int pid = -1;
  {
    process child("sleep", {"30"});
    pid = child.pid();
    ASSERT_EQ(::kill(pid, 0), 0);
  }
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(ProcessLife, DetachedChildOutlivesItsHandleAndEndsByItself) {
  int pid = -1;
  {
    process child("sh", {"-c", "read line; exit 3"});
    child.detach();
    pid = child.pid();
    EXPECT_FALSE(child.done()) << "a detached child is still asked about";
  }
  // The handle closed the child's input on its way out; the child saw the
  // end and left with its own code.
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

// Gone, or a zombie that nobody has reaped yet.
bool has_ended(int pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = vexa_testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t name_end = stat.rfind(") ");
  return name_end != std::string::npos && stat.compare(name_end + 2, 1, "Z") == 0;
}

bool wait_ended(int pid) {
  for (int i = 0; i < 800; ++i) {
    if (has_ended(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

TEST(ProcessLife, OwnProcessGroupEndsWithTheHandleTakingWhatTheChildStarted) {
  for (const bool own_group : {true, false}) {
    SCOPED_TRACE(own_group ? "own group" : "shared group");
    int grandchild = -1;
    {
      process::options opts;
      opts.own_process_group = own_group;
      process child("sh", {"-c", "sleep 3600 > /dev/null & echo $!"}, opts);
      const int leader = child.pid();
      std::string text;
      while (child.read(&process::string_reader, &text, 0)) {
      }
      grandchild = std::stoi(text);
      // The child itself has ended and is reaped; what it started lives on.
      ASSERT_TRUE(child.wait(20, nullptr));
      ASSERT_EQ(::kill(grandchild, 0), 0);
      EXPECT_EQ(::getpgid(grandchild), own_group ? leader : ::getpgrp());
    }
    if (own_group) {
      EXPECT_TRUE(wait_ended(grandchild));
    } else {
      EXPECT_EQ(::kill(grandchild, 0), 0) << "the handle reached beyond its own child";
      ::kill(grandchild, SIGKILL);
    }
  }
}

TEST(ProcessRead, ClosedOutputIsRefusedAndAChildWritingThereGetsThePipeSignal) {
  process child("sh", {"-c", "read line; echo late"});
  child.close_read();
  child.close_read();
  std::string text;
  EXPECT_EQ(thrown_text([&] { child.read(&process::string_reader, &text, 0); }), failure("read"));
  child.close_write();
  int64_t status = 0;
  EXPECT_TRUE(child.wait(30, &status));
  EXPECT_EQ(status, -SIGPIPE);
}

// The descriptors a child has open, as its shell lists them.
class ProcessDescriptors : public testing::Test {
protected:
  ProcessDescriptors() {
    // Inheritable descriptors of this process that no child may get.
    open_file_ = ::open("/dev/null", O_RDONLY);
    duplicate_ = ::dup(1);
  }
  ~ProcessDescriptors() override {
    ::close(open_file_);
    ::close(duplicate_);
  }

  static std::string listing(process& child) {
    std::string text;
    while (child.read(&process::string_reader, &text, 10)) {
    }
    return text;
  }

  int open_file_;
  int duplicate_;
};

TEST_F(ProcessDescriptors, ChildHasOnlyItsStandardDescriptors) {
  process child("sh", {"-c", "ls /proc/$$/fd"});
  EXPECT_EQ(lines_of(listing(child)), (std::set<std::string>{"0", "1", "2"}));
}

TEST_F(ProcessDescriptors, KeptDescriptorsStayOpenEvenWhenCloseOnExec) {
  int extra[2];
  ASSERT_EQ(::pipe2(extra, O_CLOEXEC), 0);
  const std::set<int> keep{extra[1], open_file_};
  process::options opts;
  opts.keep_fds = &keep;
  // Through /proc, because dash cannot redirect to descriptors above 9, and
  // the runtime's event threads hold the low numbers.
  process child("sh", {"-c", "echo kept > /proc/self/fd/" + std::to_string(extra[1]) + "; ls /proc/$$/fd"}, opts);
  EXPECT_EQ(lines_of(listing(child)),
            (std::set<std::string>{"0", "1", "2", std::to_string(extra[1]), std::to_string(open_file_)}));
  ::close(extra[1]);
  char got[16] = {};
  EXPECT_EQ(::read(extra[0], got, sizeof got), 5);
  EXPECT_EQ(std::string(got), "kept\n");
  ::close(extra[0]);
}

TEST(ProcessStandardDescriptors, ParentWithoutStandardInputAndOutputStillWiresTheChild) {
  // A process whose descriptors 0 and 1 are closed gets its pipes on those
  // numbers; the child must still find input on 0 and output on 1. Run in
  // a forked helper, which reports through its exit code.
  const pid_t helper = ::fork();
  ASSERT_NE(helper, -1);
  if (helper == 0) {
    ::close(0);
    ::close(1);
    int code = 1;
    try {
      process child("cat", {});
      child.write("through", 7);
      child.close_write();
      std::string text;
      while (child.read(&process::string_reader, &text, 10)) {
      }
      code = text == "through" ? 0 : 2;
    } catch (...) {
      code = 3;
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(helper, &status, 0), helper);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

class ProcessFolders : public testing::Test {
protected:
  ProcessFolders() {
    ::mkdir(tools_.c_str(), 0755);
    ::mkdir(work_.c_str(), 0755);
    vexa_testing::write_file(tool_, "#!/bin/sh\npwd\necho \"$0\"\n");
    ::chmod(tool_.c_str(), 0755);
  }

  vexa_testing::temp_folder folder_;
  const std::string tools_ = folder_.file("tools");
  const std::string work_ = folder_.file("work");
  const std::string tool_ = tools_ + "/tool";
};

TEST_F(ProcessFolders, WorkdirAndExeDirChangeFolderAndArgumentZero) {
  struct Case {
    const char* what;
    bool run_in_exe_dir;
    const std::string* workdir;
    std::string expected;
  };
  const Case cases[] = {
      {"workdir", false, &work_, work_ + "\n" + tool_ + "\n"},
      {"exe dir", true, nullptr, tools_ + "\n./tool\n"},
      {"workdir wins", true, &work_, work_ + "\n" + tool_ + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    process::options opts;
    opts.run_in_exe_dir = c.run_in_exe_dir;
    opts.workdir = c.workdir;
    process child(tool_, {}, opts);
    std::string text;
    while (child.read(&process::string_reader, &text, 10)) {
    }
    EXPECT_EQ(text, c.expected);
  }
}

TEST_F(ProcessFolders, FolderThatCannotBeEnteredKillsTheChild) {
  const std::string missing = folder_.file("missing");
  process::options opts;
  opts.workdir = &missing;
  process child(tool_, {}, opts);
  std::string text;
  EXPECT_FALSE(child.read(&process::string_reader, &text, 10));
  int64_t status = 0;
  EXPECT_TRUE(child.wait(30, &status));
  EXPECT_EQ(status, -9);
}

// A capture that records what it is given, into a log the test keeps.
struct capture_log {
  std::vector<int> pids;
  std::string bytes;
  std::vector<std::string> pieces;
  bool deleted = false;
};

class recording_capture : public process::capture_output {
public:
  explicit recording_capture(capture_log& log, bool throws = false) : log_(log), throws_(throws) {}
  ~recording_capture() override { log_.deleted = true; }
  void output(const char* bytes, size_t length) override {
    log_.bytes.append(bytes, length);
    log_.pieces.emplace_back(bytes, length);
    if (throws_) throw vexa::exception("capture refuses");
  }
  void pid(int child) override {
    log_.pids.push_back(child);
    if (throws_) throw vexa::exception("capture refuses");
  }

private:
  capture_log& log_;
  bool throws_;
};

TEST(ProcessCapture, OutputAndErrorGoToTheirCapturesOnTheirExecutors) {
  vexa_testing::manual_executor out_queue, err_queue;
  capture_log out, err;
  process::options opts;
  opts.out_executor = vexa::executor::of(&out_queue);
  opts.out_capture = std::make_unique<recording_capture>(out);
  opts.err_executor = vexa::executor::of(&err_queue);
  opts.err_capture = std::make_unique<recording_capture>(err, true);
  process child("sh", {"-c", "echo to-out; echo to-err >&2; head -c 20000 /dev/zero >&2"}, opts);
  EXPECT_EQ(opts.out_capture, nullptr);
  EXPECT_EQ(opts.err_capture, nullptr);
  std::string text;
  EXPECT_EQ(thrown_text([&] { child.read(&process::string_reader, &text, 0); }), failure("read"));

  out_queue.execute_tasks();
  err_queue.execute_tasks();
  EXPECT_EQ(out.pids, std::vector<int>{child.pid()});
  EXPECT_EQ(out.bytes, "to-out\n");
  EXPECT_TRUE(out.deleted);
  // Every piece reaches a capture that throws on each call.
  EXPECT_EQ(err.pids, std::vector<int>{child.pid()});
  EXPECT_EQ(err.bytes, "to-err\n" + std::string(20000, '\0'));
  EXPECT_TRUE(err.deleted);
  for (const std::string& piece : err.pieces) EXPECT_LE(piece.size(), 8192u);
}

TEST(ProcessCapture, CaptureWithoutExecutorIsRefusedAndStaysWithTheCaller) {
  struct Case {
    const char* what;
    bool on_err;
  };
  for (const Case& c : {Case{"output", false}, Case{"error", true}}) {
    SCOPED_TRACE(c.what);
    capture_log log;
    process::options opts;
    (c.on_err ? opts.err_capture : opts.out_capture) = std::make_unique<recording_capture>(log);
    EXPECT_EQ(thrown_text([&] { process child("true", {}, opts); }), failure("init_"));
    EXPECT_NE(c.on_err ? opts.err_capture : opts.out_capture, nullptr);
    EXPECT_FALSE(log.deleted);
  }
}

TEST(ProcessCaptureLines, CutsPiecesIntoLines) {
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"line split over pieces, rest at the end", {"a", "b", "\r", "\n", "c"}, {"ab", "c"}},
      {"empty lines too", {"x\r\n\r\n\ny\n"}, {"x", "", "", "y"}},
      {"carriage return only at the end", {"a\rb\n"}, {"a\rb"}},
      {"unfinished line loses its carriage return", {"tail\r"}, {"tail"}},
      {"a lone carriage return is nothing", {"\r"}, {}},
      {"empty pieces", {"", ""}, {}},
      {"no trailing rest", {"one\ntwo\n"}, {"one", "two"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    capture_log log;
    {
      process::capture_output_lines lines(std::make_unique<recording_capture>(log));
      for (const std::string& piece : c.pieces) lines.output(piece.data(), piece.size());
    }
    EXPECT_EQ(log.pieces, c.lines);
    EXPECT_TRUE(log.deleted);
  }
}

TEST(ProcessCaptureLines, InnerExceptionsAreSwallowedAndPidPassedOn) {
  capture_log log;
  {
    process::capture_output_lines lines(std::make_unique<recording_capture>(log, true));
    lines.pid(77);
    lines.output("a\nb\nc", 5);
  }
  EXPECT_EQ(log.pids, std::vector<int>{77});
  EXPECT_EQ(log.pieces, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(ProcessCaptureLines, LinesOfARealChildThroughAnExecutor) {
  vexa_testing::manual_executor queue;
  capture_log log;
  process::options opts;
  opts.out_executor = vexa::executor::of(&queue);
  opts.out_capture =
      std::make_unique<process::capture_output_lines>(std::make_unique<recording_capture>(log));
  process child("printf", {"one\r\ntwo\n\nthree"}, opts);
  queue.execute_tasks();
  EXPECT_EQ(log.pids, std::vector<int>{child.pid()});
  EXPECT_EQ(log.pieces, (std::vector<std::string>{"one", "two", "", "three"}));
}

TEST(ProcessEnvironment, EntriesSplitAtTheFirstEquals) {
  char a[] = "A=b=c";
  char bare[] = "BARE";
  char empty[] = "EMPTY=";
  char first[] = "D=1";
  char second[] = "D=2";
  char* entries[] = {a, bare, empty, first, second, nullptr};
  char** saved = environ;
  environ = entries;
  const auto env = vexa::get_environment();
  environ = saved;
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"A", "b=c"}, {"BARE", ""}, {"EMPTY", ""}, {"D", "2"}}));
  EXPECT_EQ(vexa::get_environment().at("PATH"), std::getenv("PATH"));
}

TEST(ProcessMaxFds, IsTheDescriptorTableSize) { EXPECT_EQ(vexa::get_max_fds(), ::getdtablesize()); }

// Stub openers first on PATH, each recording its arguments (one a line)
// into a file of the test's own.
class Opening : public testing::Test {
protected:
  Opening() : saved_path_(std::getenv("PATH")) {
    ::mkdir(stubs_.c_str(), 0755);
    for (const char* tool : {"xdg-open", "sudo"}) {
      vexa_testing::write_file(stubs_ + "/" + tool, std::string("#!/bin/sh\nprintf '%s\\n' \"$@\" > ") +
                                                        record(tool) + ".tmp\nmv " + record(tool) + ".tmp " +
                                                        record(tool) + "\n");
      ::chmod((stubs_ + "/" + tool).c_str(), 0755);
    }
    ::setenv("PATH", (stubs_ + ":" + saved_path_).c_str(), 1);
    ::setenv("QUOR_TEST_PRIVATE", "private-value", 1);
  }
  ~Opening() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv("QUOR_TEST_PRIVATE");
  }

  std::string record(const std::string& tool) const { return folder_.file(tool + ".args"); }
  std::vector<std::string> recorded(const std::string& tool) const {
    return xstd::split("\n", await_file(record(tool)));
  }
  bool ran(const std::string& tool) const { return ::access(record(tool).c_str(), F_OK) == 0; }
  void remove_stub(const std::string& tool) { ::unlink((stubs_ + "/" + tool).c_str()); }

  static bool mentions_environment(const std::vector<std::string>& lines) {
    for (const std::string& line : lines)
      if (line.find("private-value") != std::string::npos) return true;
    return false;
  }

  vexa_testing::temp_folder folder_;
  const std::string stubs_ = folder_.file("bin");
  std::string saved_path_;
  const platform::console_user carol_{501, "carol", ":5", "/run/user/501"};
};

TEST_F(Opening, GenericOpenRunsXdgOpenWithTheTarget) {
  vexa::generic_open("https://example.test/a b?c=d&e");
  EXPECT_EQ(recorded("xdg-open"), std::vector<std::string>{"https://example.test/a b?c=d&e"});
}

TEST_F(Opening, TargetsThatLookLikeOptionsAreRefused) {
  platform::console_user_override user(carol_);
  EXPECT_EQ(thrown_text([] { vexa::generic_open("--help"); }), failure("generic_open"));
  EXPECT_EQ(thrown_text([] { vexa::generic_open_ex("-x", true); }), failure("generic_open_ex"));
  EXPECT_EQ(thrown_text([] { vexa::generic_open_ex("-", false); }), failure("generic_open_ex"));
  // Refused before anything is started.
  EXPECT_FALSE(ran("xdg-open"));
  EXPECT_FALSE(ran("sudo"));
}

TEST_F(Opening, AsRootOpensAsTheConsoleUserThroughSudo) {
  platform::console_user_override user(carol_);
  vexa_testing::log_catcher log{{"generic_open_ex: "}};
  vexa::generic_open_ex("file:///home/carol/report.pdf", true);
  EXPECT_EQ(recorded("sudo"),
            (std::vector<std::string>{"-u", "#501", "-H", "--", "env", "DISPLAY=:5", "XDG_RUNTIME_DIR=/run/user/501",
                                      "xdg-open", "file:///home/carol/report.pdf"}));
  EXPECT_EQ(log.lines, std::vector<std::string>{"generic_open_ex: using: " + stubs_ + "/sudo"});
  EXPECT_FALSE(ran("xdg-open"));
}

TEST_F(Opening, WithoutTheRootAnswerTheRealUserIdDecides) {
  platform::console_user_override user(carol_);
  vexa::generic_open_ex("https://example.test/");
  EXPECT_EQ(recorded(::getuid() == 0 ? "sudo" : "xdg-open").back(), "https://example.test/");
}

TEST_F(Opening, ConsoleUserWithoutDisplayOrRuntimeFolderGetsNoAssignments) {
  platform::console_user_override user(platform::console_user{1000, "dave", "", ""});
  vexa::generic_open_ex("https://example.test/", true);
  EXPECT_EQ(recorded("sudo"),
            (std::vector<std::string>{"-u", "#1000", "-H", "--", "env", "xdg-open", "https://example.test/"}));
}

TEST_F(Opening, WithoutConsoleUserOrSudoOrAsNonRootOpensThroughEnv) {
  struct Case {
    const char* what;
    std::optional<platform::console_user> user;
    bool root;
    bool has_sudo;
    std::vector<std::string> log;
  };
  const std::string using_env = "generic_open_ex: using: " + xstd::trim("\n", sh("command -v env"));
  const Case cases[] = {
      {"not root", carol_, false, true, {using_env}},
      {"root, nobody at the console", std::nullopt, true, true, {"generic_open_ex: missing console user", using_env}},
      {"root, root at the console", platform::console_user{0, "root", ":0", ""}, true, true,
       {"generic_open_ex: missing console user", using_env}},
      {"root, no sudo", carol_, true, false, {using_env}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(record("xdg-open").c_str());
    if (!c.has_sudo) remove_stub("sudo");
    platform::console_user_override user(c.user);
    vexa_testing::log_catcher log{{"generic_open_ex: "}};
    vexa::generic_open_ex("https://example.test/x", c.root);
    EXPECT_EQ(recorded("xdg-open"), std::vector<std::string>{"https://example.test/x"});
    EXPECT_EQ(log.lines, c.log);
    EXPECT_FALSE(mentions_environment(log.lines));
    EXPECT_FALSE(ran("sudo"));
  }
}

TEST_F(Opening, MissingEnvIsAnError) {
  // Neither which nor env can be found: nothing on PATH but the stubs.
  ::setenv("PATH", stubs_.c_str(), 1);
  platform::console_user_override nobody(std::nullopt);
  vexa_testing::log_catcher log{{"generic_open_ex: "}};
  EXPECT_EQ(thrown_text([] { vexa::generic_open_ex("https://example.test/", true); }), failure("generic_open_ex"));
  EXPECT_EQ(log.lines, (std::vector<std::string>{"generic_open_ex: missing console user",
                                                 "generic_open_ex: env binary not found"}));
  EXPECT_FALSE(mentions_environment(log.lines));
}

TEST_F(Opening, SendEmailOpensTheMailLink) {
  vexa::send_email("ann@example.test", "Hi there", "", "ignored", false);
  EXPECT_EQ(recorded("xdg-open"), std::vector<std::string>{"mailto:ann@example.test?subject=Hi%20there"});
  ::unlink(record("xdg-open").c_str());
  platform::console_user_override user(carol_);
  vexa::send_email("ann@example.test", "", "", "", true);
  EXPECT_EQ(recorded("sudo").back(), "mailto:ann@example.test");
}

}  // namespace
