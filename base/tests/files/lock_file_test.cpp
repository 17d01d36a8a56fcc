/*
 * Exercises file, folder and numbered-instance locks, both inside this process and against other
 * processes. Conflicts between processes need a real second one, so child_process starts this same
 * program again, filtered down to the LockChild test, which serves commands from a pipe. The child
 * keeps the locks it takes until its command pipe closes or it is killed. Tests read one answer
 * per command, so they know the other side's state before they check files, locks and folders.
 */
#include "base/files/lock_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/files/file_access.h"
#include "testing/access_recorder.h"
#include "testing/support.h"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using vexa_testing::access_record;
using vexa_testing::access_recorder;
using vexa_testing::read_file;
using vexa_testing::write_file;

// Only the presence of this variable is checked, not its value.
const char child_variable[] = "VEXA_LOCK_TEST_CHILD";
// The child writes its answers here; its standard output carries the test
// framework's own report.
constexpr int answer_fd = 3;

std::string own_pid() { return std::to_string(::getpid()); }

// The names in folder; none when it cannot be listed.
std::set<std::string> entries_of(const std::string& folder) {
  std::set<std::string> names;
  std::error_code error;
  // The error_code forms keep a missing folder from throwing. If an increment fails midway, the
  // names read so far are returned.
  for (stdfs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    names.insert(it->path().filename().string());
  }
  return names;
}

unsigned mode_of(const std::string& path) {
  // lstat reports on a link itself rather than its target. A path that cannot be examined gives 0,
  // which matches none of the modes the tests expect.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Another process of this same test program that takes and holds locks on
// command, one command and one answer line at a time, so that the tests
// never have to guess when the other side is done. It ends, releasing what
// it holds, when its command channel closes.
class child_process {
public:
  // The ASSERT macros return from the function and cannot be used in a constructor, so failures
  // are recorded with ADD_FAILURE.
  child_process() {
    int commands[2];
    int answers[2];
    // Close-on-exec keeps the parent's pipe ends out of this child and of children started later.
    // A child holding a copy of a command pipe's write end would keep that pipe from ever reaching
    // end of file.
    if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2 failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The order of the two dup2 actions matters. The command pipe's read end may itself be
    // descriptor 3, so it has to be copied to 0 before the answer pipe is placed on 3.
    posix_spawn_file_actions_adddup2(&actions, commands[0], 0);
    posix_spawn_file_actions_adddup2(&actions, answers[1], answer_fd);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);

    std::vector<std::string> env_texts;
    for (char** e = environ; *e; ++e) env_texts.emplace_back(*e);
    env_texts.push_back(std::string(child_variable) + "=1");
    // Pointers are taken only once env_texts is complete, since a later push_back could move the
    // strings and leave the pointers dangling.
    std::vector<char*> envp;
    for (std::string& text : env_texts) envp.push_back(text.data());
    envp.push_back(nullptr);

    // The link is resolved here, in the parent. The three strings are named variables because argv
    // needs writable char pointers that stay valid through the spawn call.
    std::string exe = stdfs::canonical("/proc/self/exe").string();
    std::string all = "--gtest_also_run_disabled_tests";
    std::string filter = "--gtest_filter=LockChild.DISABLED_ServeCommands";
    char* argv[] = {exe.data(), all.data(), filter.data(), nullptr};
    // posix_spawn returns an error number, and pid_ has no dependable value after a failure, so it
    // is put back to -1 for the destructor's check.
    if (::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
      ADD_FAILURE() << "posix_spawn failed";
      pid_ = -1;
    }
    // The parent then closes its copies of the child's ends. With the answer pipe's write end
    // still open here, receive() would block instead of returning "ended" once the child is gone.
    posix_spawn_file_actions_destroy(&actions);
    ::close(commands[0]);
    ::close(answers[1]);
    command_fd_ = commands[1];
    reply_fd_ = answers[0];
  }

  ~child_process() {
    // end() and kill() both reset pid_ to -1, so a child that a test has already ended is not
    // waited for twice.
    if (pid_ > 0) end();
    if (reply_fd_ >= 0) ::close(reply_fd_);
  }
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

  pid_t pid() const { return pid_; }

  // Does not wait for the answer, which lets a test set several children to work at once. Each
  // command sent has to be matched by one receive(), or later answers are paired with the wrong
  // commands.
  void send(const std::string& command) {
    const std::string line = command + "\n";
    ASSERT_EQ(::write(command_fd_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // The next answer line; "ended" when the child is gone.
  std::string receive() {
    std::string line;
    char c;
    for (;;) {
      // Reading byte by byte never takes anything past the newline, so no leftover has to be kept
      // between calls. A partial line cut off by end of file is dropped.
      const ssize_t got = ::read(reply_fd_, &c, 1);
      if (got <= 0) return "ended";
      if (c == '\n') return line;
      line += c;
    }
  }

  std::string ask(const std::string& command) {
    send(command);
    return receive();
  }

  // Closes the command channel and waits for a clean exit.
  void end() {
    // The pipe must be closed before the wait: its end of file is what ends the child's command
    // loop, and waiting first would block forever.
    close_commands();
    int status = 0;
    ASSERT_EQ(::waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }

  // Ends the child the way a crash does: no destructor runs.
  void kill() {
    ASSERT_EQ(::kill(pid_, SIGKILL), 0);
    int status = 0;
    // The kernel has dropped the child's locks by the time waitpid returns, so a test can try for
    // the same file straight away.
    ASSERT_EQ(::waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    close_commands();
  }

private:
  void close_commands() {
    if (command_fd_ >= 0) ::close(command_fd_);
    command_fd_ = -1;
  }

  pid_t pid_ = -1;
  int command_fd_ = -1;
  int reply_fd_ = -1;
};

// The command side of child_process. Commands and answers:
//   file <path>            -> "<locked 0|1> <locked_by>"
//   directory <folder>     -> "<locked 0|1> <dir>"
//   instance <base>        -> "<locked 0|1> <number> <dir>"
//   claim <count> <base>   -> the numbers of the instances it locked
//   ready                  -> "ready"
// Run only as a child: the framework runs it when asked to include
// disabled tests, and it refuses to run without the child marker.
TEST(LockChild, DISABLED_ServeCommands) {
  if (!std::getenv(child_variable)) GTEST_SKIP() << "only runs as the child of a lock test";
  FILE* answers = ::fdopen(answer_fd, "w");
  ASSERT_NE(answers, nullptr);
  // These lists are what holds the locks. Nothing is removed from them while commands arrive, so a
  // lock taken by one command is still held during the next, and leaving the test body releases
  // them all.
  std::vector<std::unique_ptr<vexa::lock_file>> files;
  std::vector<std::unique_ptr<vexa::lock_directory>> folders;
  // A command and its newline have to fit in this buffer, because fgets would hand over a longer
  // one in pieces.
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, stdin)) {
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    const std::string verb = line.substr(0, line.find(' '));
    // Only the first space separates, so a path may contain spaces. A verb without an argument,
    // such as "ready", leaves the argument empty.
    const std::string argument = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
    std::ostringstream answer;
    if (verb == "file") {
      files.push_back(std::make_unique<vexa::lock_file>(argument));
      // The bool prints as 0 or 1, so a file held by process 812 answers "0 812" to another
      // process, and a successful lock answers "1 " and the child's own pid.
      answer << files.back()->locked() << " " << files.back()->locked_by();
    } else if (verb == "directory") {
      folders.push_back(std::make_unique<vexa::lock_directory>(argument));
      answer << folders.back()->lock->locked() << " " << folders.back()->dir;
    } else if (verb == "instance") {
      auto instance = std::make_unique<vexa::lock_instance>(argument);
      answer << instance->lock->locked() << " " << instance->number << " " << instance->dir;
      folders.push_back(std::move(instance));
    } else if (verb == "claim") {
      // atoi stops at the space: "4 /tmp/race0" gives a count of 4, and the text after the first
      // space is the base.
      const int count = std::atoi(argument.c_str());
      const std::string base = argument.substr(argument.find(' ') + 1);
      for (int i = 0; i < count; ++i) {
        auto instance = std::make_unique<vexa::lock_instance>(base);
        // Failed attempts add no number, so the parent notices them by a short count. Each
        // instance is kept, so the next turn of the loop has to find another folder.
        if (instance->lock->locked()) answer << instance->number << " ";
        folders.push_back(std::move(instance));
      }
    } else if (verb == "ready") {
      answer << "ready";
    } else {
      answer << "unknown command " << line;
    }
    std::fprintf(answers, "%s\n", answer.str().c_str());
    // Output to a pipe is fully buffered. Without the flush the answer would stay here while the
    // parent blocks in receive() and this side blocks waiting for the next command.
    std::fflush(answers);
  }
  // The locks are still held at this point, since the lists are destroyed after it. The end of the
  // answer channel is therefore no proof of release, and end() waits for the process to exit.
  std::fclose(answers);
}

// Shared by three suites through aliases, so that each reports under its own name. The folder
// belongs to the fixture and outlives the locks a test declares in its body.
class LockTest : public ::testing::Test {
protected:
  std::string path(const std::string& name) const { return folder_.file(name); }

  vexa_testing::temp_folder folder_;
};

// The umask of the process while it lives.
class umask_guard {
public:
  // With a mask of 0, the modes seen on disk are the ones the lock code asked for. Under a mask
  // such as 077, a file created with 0666 would also come out as 0600 and hide the difference.
  explicit umask_guard(mode_t mask) : saved_(::umask(mask)) {}
  ~umask_guard() { ::umask(saved_); }
  umask_guard(const umask_guard&) = delete;
  umask_guard& operator=(const umask_guard&) = delete;

private:
  mode_t saved_;
};

// The locks that lslocks lists for pid, as "TYPE MODE PATH" lines.
std::vector<std::string> listed_locks(pid_t pid) {
  const std::string command = "lslocks --raw --noheadings --output TYPE,MODE,PATH --pid " + std::to_string(pid);
  std::vector<std::string> lines;
  FILE* out = ::popen(command.c_str(), "r");
  // No failure is recorded here, but the empty list cannot equal the lock the caller expects.
  if (!out) return lines;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, out)) {
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines.push_back(line);
  }
  EXPECT_EQ(::pclose(out), 0) << command;
  return lines;
}

using LockFile = LockTest;

TEST_F(LockFile, TakesAFreeFileForTheOwnerOnlyAndDeletesItOnRelease) {
  const std::string file = path("connect.lock");
  // A file that already exists is no sign of a holder: what counts is the lock on it, so the
  // attempt must succeed here.
  write_file(file, "left by an earlier holder");
  {
    vexa::lock_file lock(file);
    ASSERT_TRUE(lock.locked());
    EXPECT_EQ(lock.locked_by(), own_pid());
    EXPECT_EQ(read_file(file), "") << "every attempt empties the file";
  }
  EXPECT_FALSE(stdfs::exists(file));

  const std::string fresh = path("fresh.lock");
  {
    umask_guard open_umask(0);
    vexa::lock_file lock(fresh);
    ASSERT_TRUE(lock.locked());
    EXPECT_EQ(mode_of(fresh), 0600u);
  }
  EXPECT_FALSE(stdfs::exists(fresh));
}

// Whatever spelling names a file this process holds, a second object must
// not get it, and ending that object must not cost the first one its lock
// or its file.
TEST_F(LockFile, ASecondObjectOnAHeldFileStaysUnlocked) {
  stdfs::create_directory(path("sub"));
  stdfs::create_directory_symlink(path("sub"), path("link"));
  const std::string file = path("sub/writeacc.dat");
  struct Case {
    const char* name;
    std::string spelling;
  };
  const Case cases[] = {
      {"same text", file},
      {"dot segment", path("sub/./writeacc.dat")},
      {"double slash", folder_.path() + "//sub//writeacc.dat"},
      {"through a linked folder", path("link/writeacc.dat")},
      {"relative", stdfs::relative(file, stdfs::current_path()).string()},
  };
  // The kernel does not help here. POSIX locks belong to the process, so a second request from the
  // same process would be granted, and closing any descriptor of the file would drop the lock the
  // first object holds. The second object has to be refused before either happens, which takes
  // recognising the file under each spelling.
  vexa::lock_file first(file);
  ASSERT_TRUE(first.locked());
  child_process other;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      vexa::lock_file second(c.spelling);
      EXPECT_FALSE(second.locked());
      EXPECT_EQ(second.locked_by(), own_pid());
    }
    EXPECT_TRUE(stdfs::exists(file));
    EXPECT_TRUE(first.locked());
    // first.locked() reports what the object believes. Only another process can show that the
    // kernel lock is still there, and its failed attempt must name this process as the holder.
    EXPECT_EQ(other.ask("file " + file), "0 " + own_pid()) << "the first object lost its lock";
  }
}

TEST_F(LockFile, AFileHeldByAnotherProcessIsReportedWithItsHolder) {
  const std::string file = path("session.lock");
  child_process holder;
  ASSERT_EQ(holder.ask("file " + file), "1 " + std::to_string(holder.pid()));

  // lslocks reads both /proc/locks and the holder's descriptor table, and
  // now and then lists one lock from each; a process has only one POSIX
  // lock on a range, so distinct lines are what counts.
  const std::vector<std::string> listed = listed_locks(holder.pid());
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), std::set<std::string>{"POSIX WRITE " + file});

  {
    // The inner block runs the contender's destructor before the check that the file is still
    // there.
    vexa::lock_file contender(file);
    EXPECT_FALSE(contender.locked());
    EXPECT_EQ(contender.locked_by(), std::to_string(holder.pid()));
  }
  EXPECT_TRUE(stdfs::exists(file)) << "a failed attempt must not delete the holder's file";

  // end() returns only after the child has exited, so its destructors have run and the file check
  // cannot come too early.
  holder.end();
  EXPECT_FALSE(stdfs::exists(file)) << "the holder deletes its file when it ends";
  vexa::lock_file after(file);
  EXPECT_TRUE(after.locked());
}

TEST_F(LockFile, ACrashedHolderDoesNotBlockTheNextOne) {
  const std::string file = path("session.lock");
  child_process holder;
  ASSERT_EQ(holder.ask("file " + file), "1 " + std::to_string(holder.pid()));
  holder.kill();
  ASSERT_TRUE(stdfs::exists(file)) << "no destructor ran, so the file stays";

  // The kernel released the lock when the process died, so the leftover file is simply taken over.
  vexa::lock_file next(file);
  EXPECT_TRUE(next.locked());
  EXPECT_EQ(next.locked_by(), own_pid());
}

TEST_F(LockFile, LockedByIsEmptyWithoutAHolder) {
  stdfs::create_directory(path("folder"));
  const std::string left_over = path("left_over.lock");
  child_process crashed;
  ASSERT_EQ(crashed.ask("file " + left_over).substr(0, 1), "1");
  // Each object below fails its own attempt, so locked_by asks the file.
  vexa::lock_file while_held(left_over);
  ASSERT_FALSE(while_held.locked());
  // The same object is asked again after the kill and must then answer with an empty string. So
  // the holder is looked up on each call and not remembered from the failed attempt.
  EXPECT_EQ(while_held.locked_by(), std::to_string(crashed.pid()));
  crashed.kill();

  struct Case {
    const char* name;
    std::string asked;
  };
  const Case cases[] = {
      {"missing file", path("missing/writeacc.dat")},
      {"folder", path("folder")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa::lock_file probe(c.asked);
    ASSERT_FALSE(probe.locked());
    EXPECT_EQ(probe.locked_by(), "");
  }
  SCOPED_TRACE("the file a crashed holder left");
  EXPECT_EQ(while_held.locked_by(), "");
}

TEST_F(LockFile, PathsThatCannotBeOpenedStayUnlockedAndUntouched) {
  stdfs::create_directory(path("folder"));
  write_file(path("victim.txt"), "precious");
  stdfs::create_symlink(path("victim.txt"), path("planted.lock"));
  struct Case {
    const char* name;
    std::string lock_path;
  };
  const Case cases[] = {
      {"missing parent folder", path("missing/writeacc.dat")},
      {"a folder", path("folder")},
      {"a symbolic link", path("planted.lock")},
      {"empty path", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each lock ends with its turn of the loop, so the checks after the loop cover the release of
    // an unlocked object as well as the attempt.
    vexa::lock_file lock(c.lock_path);
    EXPECT_FALSE(lock.locked());
  }
  EXPECT_EQ(read_file(path("victim.txt")), "precious") << "the link must not be followed and truncated";
  EXPECT_TRUE(stdfs::is_symlink(path("planted.lock")));
  EXPECT_TRUE(stdfs::is_directory(path("folder")));
  EXPECT_FALSE(stdfs::exists(path("missing")));
}

TEST_F(LockFile, ReportsEachFileAccessBeforeIt) {
  const std::string file = path("a.lock");
  std::vector<access_record> taking, asking_holder, asking_other, releasing;
  {
    std::unique_ptr<vexa::lock_file> held;
    {
      // The recorder lives in a block of its own so that creating the second object below is not
      // recorded.
      access_recorder recorder;
      held = std::make_unique<vexa::lock_file>(file);
      taking = recorder.records();
    }
    vexa::lock_file second(file);
    {
      access_recorder recorder;
      EXPECT_EQ(held->locked_by(), own_pid());
      asking_holder = recorder.records();
      // Clearing between the steps gives each operation its own list. The holding object is
      // expected to answer from memory with no file access, while the unlocked one has to read the
      // file.
      recorder.records().clear();
      EXPECT_EQ(second.locked_by(), own_pid());
      asking_other = recorder.records();
      recorder.records().clear();
      // Released while the recorder still lives. Deleting the file counts as a write access.
      held.reset();
      releasing = recorder.records();
    }
  }
  struct Case {
    const char* operation;
    const std::vector<access_record>& seen;
    std::vector<access_record> expected;
  };
  const Case cases[] = {
      {"taking", taking, {{file, vexa::file_access_write}}},
      {"asking the holding object", asking_holder, {}},
      {"asking an unlocked object", asking_other, {{file, vexa::file_access_read}}},
      {"releasing", releasing, {{file, vexa::file_access_write}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    EXPECT_EQ(c.seen, c.expected);
  }
}

using LockDirectory = LockTest;

TEST_F(LockDirectory, LocksAFreeFolderAndRemovesItWhenEmpty) {
  const std::string folder = path("extract");
  {
    umask_guard open_umask(0);
    vexa::lock_directory lock(folder);
    ASSERT_TRUE(lock.lock->locked());
    EXPECT_EQ(lock.dir, folder);
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_TRUE(stdfs::is_regular_file(folder + "/writeacc.dat"));
  }
  EXPECT_FALSE(stdfs::exists(folder));

  {
    vexa::lock_directory lock(folder);
    ASSERT_TRUE(lock.lock->locked());
    // Any file besides the lock file keeps the folder from being removed on release, so only
    // writeacc.dat goes.
    write_file(folder + "/unpacked.bin", "x");
  }
  EXPECT_FALSE(stdfs::exists(folder + "/writeacc.dat"));
  EXPECT_TRUE(stdfs::exists(folder + "/unpacked.bin"));
}

TEST_F(LockDirectory, AFolderHeldElsewhereMovesToTheFirstFreeAlternative) {
  const std::string folder = path("extract");
  child_process holder;
  ASSERT_EQ(holder.ask("directory " + folder), "1 " + folder);
  // The child is refused the first name because it holds that folder itself, and takes "_1". This
  // process then finds both names held by another process and goes on to "_2".
  ASSERT_EQ(holder.ask("directory " + folder), "1 " + folder + "_1");
  vexa::lock_directory lock(folder);
  ASSERT_TRUE(lock.lock->locked());
  EXPECT_EQ(lock.dir, folder + "_2");
  EXPECT_TRUE(stdfs::exists(folder + "_2/writeacc.dat"));
}

TEST_F(LockDirectory, FiveFailedAttemptsLeaveItUnlockedAtTheFifthName) {
  const std::string folder = path("extract");
  const std::string unreachable = path("missing/extract");
  child_process holder;
  std::vector<std::unique_ptr<vexa::lock_directory>> own;
  // Five objects fill the five names that are tried: "mine" and "mine_1" to "mine_4". A sixth
  // finds them all taken and ends with dir at "mine_5", a name it neither tries nor creates.
  for (int i = 0; i < 5; ++i) own.push_back(std::make_unique<vexa::lock_directory>(path("mine")));
  for (int i = 0; i < 5; ++i) ASSERT_EQ(holder.ask("directory " + folder).substr(0, 1), "1");

  struct Case {
    const char* name;
    std::string folder;
  };
  const Case cases[] = {
      {"held by this process", path("mine")},
      {"held by another process", folder},
      {"cannot be created", unreachable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      vexa::lock_directory lock(c.folder);
      // The lock object exists even after total failure, so a caller can ask locked() without a
      // null check.
      ASSERT_NE(lock.lock, nullptr);
      EXPECT_FALSE(lock.lock->locked());
      EXPECT_EQ(lock.dir, c.folder + "_5");
      EXPECT_FALSE(stdfs::exists(c.folder + "_5"));
    }
    // Ending an unlocked object leaves the holders' folders alone.
    if (c.folder != unreachable) {
      EXPECT_TRUE(stdfs::exists(c.folder + "_4/writeacc.dat"));
    }
  }
}

TEST_F(LockDirectory, BelowAnOpenFolderALinkAtTheNameIsPassedOver) {
  const std::string parent = path("parent");
  const std::string outside = path("outside");
  stdfs::create_directory(parent);
  stdfs::create_directory(outside);
  // The link leads to an existing folder, so code that followed it would succeed and leave its
  // lock file in "outside".
  ASSERT_EQ(::symlink(outside.c_str(), (parent + "/extract").c_str()), 0);
  const int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(parent_fd, 0);
  {
    // This form works below an open folder. The second argument is the text that dir is built
    // from, as the expected "/extract_1" below it shows.
    vexa::lock_directory lock(parent_fd, parent, "extract");
    ::close(parent_fd);  // the lock keeps a descriptor of its own
    ASSERT_TRUE(lock.lock->locked());
    EXPECT_EQ(lock.dir, parent + "/extract_1");
    EXPECT_EQ(mode_of(lock.dir), 0700u);
    EXPECT_EQ(entries_of(lock.dir), std::set<std::string>{"writeacc.dat"});
    struct stat by_descriptor {};
    struct stat by_name {};
    ASSERT_EQ(::fstat(lock.folder(), &by_descriptor), 0);
    ASSERT_EQ(::stat(lock.dir.c_str(), &by_name), 0);
    EXPECT_EQ(by_descriptor.st_ino, by_name.st_ino) << "folder() is the locked folder";
  }
  EXPECT_TRUE(entries_of(outside).empty()) << "nothing was made through the link";
  EXPECT_EQ(entries_of(parent), std::set<std::string>{"extract"}) << "the released folder went";
}

TEST_F(LockDirectory, AnEmptyPathLocksTheCurrentFolder) {
  const stdfs::path saved = stdfs::current_path();
  const std::string work = path("work");
  stdfs::create_directory(work);
  // Keeps the folder from being empty at release, so it is not removed while it is the current
  // folder.
  write_file(work + "/keep.txt", "");
  stdfs::current_path(work);
  {
    vexa::lock_directory lock("");
    EXPECT_TRUE(lock.lock->locked());
    EXPECT_EQ(lock.dir, work);
    EXPECT_TRUE(stdfs::exists(work + "/writeacc.dat"));
  }
  // The current folder is shared by the whole process, so it is restored before the remaining
  // checks and for the tests that follow.
  stdfs::current_path(saved);
  EXPECT_FALSE(stdfs::exists(work + "/writeacc.dat"));
  EXPECT_TRUE(stdfs::exists(work + "/keep.txt"));
}

using LockInstance = LockTest;

TEST_F(LockInstance, TheFirstInstanceTakesFolderOneAndMarksIt) {
  const std::string base = path("instances");
  {
    umask_guard open_umask(0);
    vexa::lock_instance instance(base);
    ASSERT_TRUE(instance.lock->locked());
    EXPECT_EQ(instance.number, 1);
    EXPECT_EQ(instance.dir, base + "/1");
    EXPECT_TRUE(stdfs::is_regular_file(base + "/1/writeacc.dat"));
    EXPECT_TRUE(stdfs::is_regular_file(base + "/1/remove.dir"));
    EXPECT_EQ(read_file(base + "/1/remove.dir"), "");
    EXPECT_EQ(mode_of(base), 0700u);
    EXPECT_EQ(mode_of(base + "/1"), 0700u);
    EXPECT_EQ(mode_of(base + "/1/remove.dir"), 0600u);
  }
  // Unlike lock_directory, an instance leaves its folder behind. A folder with remove.dir and no
  // held lock is what a later instance takes as stale and wipes.
  EXPECT_FALSE(stdfs::exists(base + "/1/writeacc.dat"));
  EXPECT_TRUE(stdfs::exists(base + "/1/remove.dir")) << "the folder and its marker stay";
}

TEST_F(LockInstance, AnEndedInstanceFolderIsWipedAndTakenAgain) {
  const std::string base = path("instances");
  const std::string outside = path("outside.txt");
  write_file(outside, "not the instance's");
  child_process first;
  child_process second;
  // The answer reads as locked, number 1, then the folder. Separate children hold 1 and 2 so that
  // one can end while the other keeps its folder.
  ASSERT_EQ(first.ask("instance " + base), "1 1 " + base + "/1");
  ASSERT_EQ(second.ask("instance " + base), "1 2 " + base + "/2");
  write_file(base + "/1/trace.txt", "old trace");
  // The leftovers cover a plain file, a nested tree and a link pointing out of the folder, so
  // wiping has to recurse without following links.
  stdfs::create_directories(base + "/1/cache/deep");
  write_file(base + "/1/cache/deep/item", "old");
  stdfs::create_symlink(outside, base + "/1/link");
  first.end();

  vexa::lock_instance third(base);
  ASSERT_TRUE(third.lock->locked());
  EXPECT_EQ(third.number, 1);
  EXPECT_EQ(entries_of(base + "/1"), (std::set<std::string>{"remove.dir", "writeacc.dat"}));
  EXPECT_EQ(read_file(outside), "not the instance's") << "a link is removed, never followed";

  vexa::lock_instance fourth(base);
  EXPECT_TRUE(fourth.lock->locked());
  EXPECT_EQ(fourth.number, 3) << "1 is this process's, 2 the other's";
}

// Sets the immutable attribute, which even the superuser cannot delete
// through, and clears it when it ends.
class immutable_file {
public:
  explicit immutable_file(const std::string& path) : path_(path) { set(true); }
  // Has to run before the fixture removes the temporary folder, which could not delete the file
  // otherwise. A local of the test body is destroyed in time.
  ~immutable_file() {
    if (applied_) set(false);
  }
  immutable_file(const immutable_file&) = delete;
  immutable_file& operator=(const immutable_file&) = delete;

  bool applied() const { return applied_; }

private:
  void set(bool on) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    int flags = 0;
    // The current flags are read first so that only the immutable bit changes. Where the file
    // system or missing privileges forbid it, applied_ stays false and the tests skip.
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      // Becomes true only when the attribute was being set and the call succeeded, so clearing it
      // leaves false.
      applied_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0 && on;
    }
    ::close(fd);
  }

  std::string path_;
  bool applied_ = false;
};

TEST_F(LockInstance, AStaleFolderThatCannotBeCleanedIsSkipped) {
  const std::string base = path("instances");
  stdfs::create_directories(base + "/1");
  // The marker without a lock file makes this look like the folder of an ended instance, which has
  // to be wiped before use.
  write_file(base + "/1/remove.dir", "");
  write_file(base + "/1/stuck", "cannot go");
  immutable_file stuck(base + "/1/stuck");
  if (!stuck.applied()) GTEST_SKIP() << "this file system cannot make a file undeletable";

  vexa::lock_instance instance(base);
  ASSERT_TRUE(instance.lock->locked());
  EXPECT_EQ(instance.number, 2);
  EXPECT_TRUE(stdfs::exists(base + "/1/remove.dir")) << "a folder not cleaned stays marked as stale";
  EXPECT_FALSE(stdfs::exists(base + "/1/writeacc.dat")) << "the skipped folder's lock is given up";
}

TEST_F(LockInstance, StaysUnlockedWhenNoFolderCanBeLocked) {
  const std::string base = path("instances");
  // A folder in the place of the lock file cannot be opened for locking, so each number is blocked
  // without a holder. The search stops at 1000: number and dir stay on that last attempt, and
  // folder 1001 is not created.
  for (int n = 1; n <= 1000; ++n) stdfs::create_directories(base + "/" + std::to_string(n) + "/writeacc.dat");
  vexa::lock_instance instance(base);
  ASSERT_NE(instance.lock, nullptr);
  EXPECT_FALSE(instance.lock->locked());
  EXPECT_EQ(instance.number, 1000);
  EXPECT_EQ(instance.dir, base + "/1000");
  EXPECT_FALSE(stdfs::exists(base + "/1001"));
}

TEST_F(LockInstance, UncleanableLastFolderLeavesItUnlocked) {
  const std::string base = path("instances");
  // Numbers 1 to 999 are blocked as above. Folder 1000 can be locked but not wiped, and with no
  // number left after it the result has to be unlocked, with the lock file gone again.
  for (int n = 1; n < 1000; ++n) stdfs::create_directories(base + "/" + std::to_string(n) + "/writeacc.dat");
  stdfs::create_directories(base + "/1000");
  write_file(base + "/1000/remove.dir", "");
  write_file(base + "/1000/stuck", "");
  immutable_file stuck(base + "/1000/stuck");
  if (!stuck.applied()) GTEST_SKIP() << "this file system cannot make a file undeletable";

  vexa::lock_instance instance(base);
  ASSERT_NE(instance.lock, nullptr);
  EXPECT_FALSE(instance.lock->locked());
  EXPECT_EQ(instance.number, 1000);
  EXPECT_FALSE(stdfs::exists(base + "/1000/writeacc.dat"));
}

std::vector<int> numbers_in(const std::string& text) {
  std::vector<int> numbers;
  std::istringstream in(text);
  // Stops at the first text that is not a number, so the trailing space of a claim answer does no
  // harm. "ended" gives an empty list, which fails the caller's count.
  for (int n; in >> n;) numbers.push_back(n);
  return numbers;
}

// Claimers that race over a base where some folders are stale must each
// get numbers of their own, and every stale folder they take must have
// been wiped by exactly its new owner. The stale folders are full enough
// that wiping one takes a while, so that claimers overlap in it: a claimer
// that let go of a folder's lock before wiping it would wipe, and share,
// another claimer's fresh folder in some of the rounds.
TEST_F(LockInstance, RacingClaimersEachWinDistinctNumbers) {
  constexpr int claimers = 4;
  constexpr int claims_each = 4;
  constexpr int stale_folders = 6;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string base = path("race" + std::to_string(round));
    for (int n = 1; n <= stale_folders; ++n) {
      const std::string folder = base + "/" + std::to_string(n);
      stdfs::create_directories(folder + "/old");
      write_file(folder + "/remove.dir", "");
      for (int f = 0; f < 40; ++f) write_file(folder + "/old/trace" + std::to_string(f), "stale");
    }
    std::vector<std::unique_ptr<child_process>> children;
    for (int i = 0; i < claimers; ++i) {
      children.push_back(std::make_unique<child_process>());
      // Waiting for every child to answer keeps program start-up time out of the race.
      ASSERT_EQ(children.back()->ask("ready"), "ready");
    }
    // All claims go out before any answer is read. Using ask() here would run the claimers one
    // after another, with no overlap.
    for (auto& child : children) child->send("claim " + std::to_string(claims_each) + " " + base);
    // A multiset keeps duplicates, so a number won by two claimers shows up as a difference.
    std::multiset<int> won;
    for (auto& child : children) {
      const std::vector<int> numbers = numbers_in(child->receive());
      EXPECT_EQ(numbers.size(), static_cast<size_t>(claims_each));
      won.insert(numbers.begin(), numbers.end());
    }
    std::multiset<int> expected;
    // Four claimers with four claims each must win 1 to 16 exactly once: the six stale folders are
    // reused and 7 to 16 are new.
    for (int n = 1; n <= claimers * claims_each; ++n) expected.insert(n);
    EXPECT_EQ(won, expected);
    for (int n = 1; n <= claimers * claims_each; ++n) {
      const std::string folder = base + "/" + std::to_string(n);
      SCOPED_TRACE(folder);
      // The children are still alive and hold their locks, so writeacc.dat must be present. A
      // remaining "old" folder would mean that a stale folder was taken without being wiped.
      EXPECT_EQ(entries_of(folder), (std::set<std::string>{"remove.dir", "writeacc.dat"}));
    }
  }
}

}  // namespace
