#include "launcher.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/support.h"

namespace {

using command = std::vector<std::string>;

// How the user answers pkexec's dialog in a case.
enum class answer {
  granted,      // the program runs, its output on the launcher's output
  dismissed,    // pkexec's 126 (run directly: the program's own 126)
  denied,       // pkexec's 127 (run directly: the program's own 127)
  unstartable,  // pkexec cannot be run at all
};

struct alert {
  std::string header;
  std::string message;
  bool operator==(const alert&) const = default;
};

class recording_presenter : public elevate_run::alert_presenter {
public:
  void alert(const std::string& header, const std::string& message) override { shown.push_back({header, message}); }
  std::vector<::alert> shown;
};

std::string canonical(const std::string& path) { return std::filesystem::canonical(path).string(); }

// The launcher in process: pkexec is played by the test, which records the
// command lines it is handed; the log and the alerts are recorded, and the
// launcher's output goes to a file.
class Launcher : public testing::Test {
protected:
  Launcher() : output_fd_(::open(output_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {}
  ~Launcher() override { ::close(output_fd_); }

  int run(const command& arguments, answer user, bool is_root) {
    const elevate_run::launcher with{
        [this, user](const command& line) -> platform::elevated_result {
          commands_.push_back(line);
          switch (user) {
            case answer::granted: {
              const bool through_pkexec = !line.empty() && line[0] == "pkexec";
              return platform::run_command(command(line.begin() + (through_pkexec ? 1 : 0), line.end()), output_fd_);
            }
            case answer::dismissed: return {true, 126, ""};
            case answer::denied: return {true, 127, ""};
            case answer::unstartable: break;
          }
          return {false, -1, "cannot run pkexec: No such file or directory"};
        },
        is_root, presenter_,
        [this](int priority, const std::string& line) {
          log_.push_back((priority == LOG_ERR ? "error: " : priority == LOG_NOTICE ? "note: " : "other: ") + line);
        },
        output_fd_};
    return elevate_run::run_launcher(arguments, with);
  }

  vexa_testing::temp_folder folder_;
  const std::string output_path_ = folder_.file("output");
  const int output_fd_;
  std::vector<command> commands_;
  std::vector<std::string> log_;
  recording_presenter presenter_;
};

TEST_F(Launcher, RunsAuthorizesAndAlertsAsTheCommandLineSays) {
  const std::string echo = canonical("/bin/echo");
  const std::string is_false = canonical("/bin/false");
  // A program that others could change is never run with administrator rights.
  const std::string writable = folder_.file("writable");
  vexa_testing::write_file(writable, "#!/bin/sh\n");
  ASSERT_EQ(::chmod(writable.c_str(), 0775), 0);
  const std::string refused = platform::check_root_owned(writable);
  const std::string failed = "error: Auth failed";
  const std::string reason = "note: authorization prompt, not shown by pkexec: Reason\n\n";

  struct Case {
    const char* name;
    command arguments;
    answer user;
    bool is_root;
    std::vector<command> handed;  // what pkexec, or the program run directly, was handed
    std::string output;
    std::vector<std::string> log;
    std::vector<alert> alerts;
    int status;
  };
  const Case cases[] = {
      {"a prompt, then a program with two arguments", {"--p=Reason", "/bin/echo", "one", "two"}, answer::granted,
       false, {{"pkexec", echo, "one", "two"}}, "one two\n", {reason}, {}, 0},
      {"the prompt goes before the icon, whatever their order",
       {"--i=/icons/quor.png", "--p=Reason", "/bin/echo"}, answer::granted, false, {{"pkexec", echo}}, "\n",
       {reason, "note: authorization icon, not shown by pkexec: /icons/quor.png"}, {}, 0},
      {"a repeated option replaces the earlier value", {"--p=first", "--p=Reason", "/bin/echo"}, answer::granted,
       false, {{"pkexec", echo}}, "\n", {reason}, {}, 0},
      {"an option after the program is the program's", {"/bin/echo", "--p=late", "--s=abc"}, answer::granted,
       false, {{"pkexec", echo, "--p=late", "--s=abc"}}, "--p=late --s=abc\n", {}, {}, 0},
      {"the program's own exit status is not passed on", {"--at=Failed", "/bin/false"}, answer::granted, false,
       {{"pkexec", is_false}}, "", {}, {}, 0},
      {"as root the program runs without pkexec", {"/bin/echo", "direct"}, answer::granted, true,
       {{echo, "direct"}}, "direct\n", {}, {}, 0},
      {"as root a status of 127 is the program's, no refusal", {"--at=Failed", "/bin/echo"}, answer::denied, true,
       {{echo}}, "", {}, {}, 0},
      {"options without a program", {"--p=Reason", "--at=Failed", "--ac=Header"}, answer::denied, false, {}, "", {},
       {}, 0},
      {"no argument at all", {}, answer::denied, false, {}, "", {}, {}, 0},
      {"dismissed: no alert, nothing logged", {"--at=Failed", "--ac=Header", "/bin/echo"}, answer::dismissed,
       false, {{"pkexec", echo}}, "", {}, {}, 0},
      {"refused without an alert message shows nothing", {"--ac=Header", "/bin/echo"}, answer::denied, false,
       {{"pkexec", echo}}, "", {failed}, {}, 0},
      {"refused with both texts", {"--at=Failed", "--ac=Header", "/bin/echo"}, answer::denied, false,
       {{"pkexec", echo}}, "", {failed}, {{"Header", "Failed"}}, 0},
      {"refused without a header", {"--at=Failed", "/bin/echo"}, answer::denied, false, {{"pkexec", echo}}, "",
       {failed}, {{"Quor Lumvar", "Failed"}}, 0},
      {"pkexec cannot start", {"--at=Failed", "/bin/echo"}, answer::unstartable, false, {{"pkexec", echo}}, "",
       {"error: cannot run pkexec: No such file or directory", failed}, {{"Quor Lumvar", "Failed"}}, 0},
      {"a program that others can change", {"--at=Failed", writable}, answer::granted, false, {}, "",
       {"error: " + refused, failed}, {{"Quor Lumvar", "Failed"}}, 0},
      {"a program that is not there", {"--at=Failed", "/no/such/program"}, answer::granted, false, {}, "",
       {"error: cannot find /no/such/program: No such file or directory", failed}, {{"Quor Lumvar", "Failed"}}, 0},
      // A valid user id would switch this very process, so only refusals
      // run in process; the switch itself runs in a child further down.
      {"a user id that is text", {"--s=abc", "/usr/bin/id", "-u"}, answer::granted, false, {},
       "setuid failed: 22.\n", {}, {}, -3},
      {"an empty user id", {"--s=", "/usr/bin/id"}, answer::granted, false, {}, "setuid failed: 22.\n", {}, {}, -3},
      {"a negative user id", {"--s=-1", "/usr/bin/id"}, answer::granted, false, {}, "setuid failed: 22.\n", {}, {},
       -3},
      {"a user id with a sign", {"--s=+501", "/usr/bin/id"}, answer::granted, false, {}, "setuid failed: 22.\n", {},
       {}, -3},
      {"a user id with text after it", {"--s=501x", "/usr/bin/id"}, answer::granted, false, {},
       "setuid failed: 22.\n", {}, {}, -3},
      {"a user id with a space before it", {"--s= 501", "/usr/bin/id"}, answer::granted, false, {},
       "setuid failed: 22.\n", {}, {}, -3},
      {"the value that stands for no user", {"--s=4294967295", "/usr/bin/id"}, answer::granted, false, {},
       "setuid failed: 22.\n", {}, {}, -3},
      {"a user id past 32 bits", {"--s=4294967297", "/usr/bin/id"}, answer::granted, false, {},
       "setuid failed: 22.\n", {}, {}, -3},
      {"the switch takes over at once: no dialog, no alert", {"--p=Reason", "--at=Failed", "--s=abc", "/bin/echo"},
       answer::denied, false, {}, "setuid failed: 22.\n", {}, {}, -3},
  };
  const uid_t uid = ::getuid(), euid = ::geteuid();
  const gid_t gid = ::getgid();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    commands_.clear();
    log_.clear();
    presenter_.shown.clear();
    ASSERT_EQ(::ftruncate(output_fd_, 0), 0);
    ASSERT_EQ(::lseek(output_fd_, 0, SEEK_SET), 0);
    EXPECT_EQ(run(c.arguments, c.user, c.is_root), c.status);
    EXPECT_EQ(commands_, c.handed);
    EXPECT_EQ(vexa_testing::read_file(output_path_), c.output);
    EXPECT_EQ(log_, c.log);
    EXPECT_EQ(presenter_.shown, c.alerts);
    EXPECT_EQ(::getuid(), uid);
    EXPECT_EQ(::geteuid(), euid);
    EXPECT_EQ(::getgid(), gid);
  }
}

struct finished {
  int status;
  std::string out;
  std::string err;
};

// Runs a launcher program in a child with no display named, the folder
// bin first on its PATH and alerts recorded into alerts (for the test
// build); its standard output and error are kept apart.
finished run_program(const vexa_testing::temp_folder& folder, const std::string& program, const command& arguments) {
  const std::string out = folder.file("out"), err = folder.file("err");
  command line{"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM",
               "PATH=" + folder.file("bin") + ":/usr/bin:/bin", "ELEVATE_RUN_TEST_ALERTS=" + folder.file("alerts"),
               "/bin/sh", "-c", "exec 2>\"$0\"; exec \"$@\"", err, program};
  line.insert(line.end(), arguments.begin(), arguments.end());
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(out_fd, 0);
  const platform::elevated_result result = platform::run_command(line, out_fd);
  ::close(out_fd);
  EXPECT_TRUE(result.started) << result.error;
  return {result.exit_status, vexa_testing::read_file(out), vexa_testing::read_file(err)};
}

// The alerts that the test build recorded: header and message, each ended by a NUL.
std::vector<alert> recorded_alerts(const std::string& path) {
  std::vector<alert> alerts;
  if (!std::filesystem::exists(path)) return alerts;
  const std::string text = vexa_testing::read_file(path);
  for (size_t at = 0; at < text.size();) {
    const size_t header_end = text.find('\0', at);
    const size_t message_end = text.find('\0', header_end + 1);
    if (header_end == std::string::npos || message_end == std::string::npos) {
      ADD_FAILURE() << "an alert cut short";
      break;
    }
    alerts.push_back({text.substr(at, header_end - at), text.substr(header_end + 1, message_end - header_end - 1)});
    at = message_end + 1;
  }
  return alerts;
}

// The test build against a pkexec of the test's own on PATH: the real
// system log on standard error, the program's output on standard output.
TEST(LauncherProgram, LogsAuthFailedAndPassesTheOutputOn) {
  struct Case {
    const char* name;
    const char* pkexec;  // the stand-in's body
    command arguments;
    std::string out;
    std::string err;
    std::vector<alert> alerts;
  };
  const Case cases[] = {
      {"granted", "exec \"$@\"", {"--p=Reason", "/bin/echo", "one", "two"}, "one two\n",
       "elevate_run: authorization prompt, not shown by pkexec: Reason\n\n", {}},
      {"denied", "exit 127", {"--at=Failed", "--ac=Header", "/bin/echo"}, "", "elevate_run: Auth failed\n",
       {{"Header", "Failed"}}},
      {"dismissed", "exit 126", {"--at=Failed", "/bin/echo"}, "", "", {}},
      {"denied without a header", "exit 127", {"--at=Failed", "/bin/echo"}, "", "elevate_run: Auth failed\n",
       {{"Quor Lumvar", "Failed"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::temp_folder folder;
    ASSERT_EQ(::mkdir(folder.file("bin").c_str(), 0755), 0);
    const std::string pkexec = folder.file("bin/pkexec");
    vexa_testing::write_file(pkexec, std::string("#!/bin/sh\n") + c.pkexec + "\n");
    ASSERT_EQ(::chmod(pkexec.c_str(), 0755), 0);
    const finished run = run_program(folder, ELEVATE_RUN_RECORDED_PATH, c.arguments);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(recorded_alerts(folder.file("alerts")), c.alerts);
  }
}

// A run of the program itself: its command line and what the parent sees.
struct program_case {
  const char* name;
  command arguments;
  int status;
  std::string out;
  std::string err;
};

void expect_runs(const std::vector<program_case>& cases) {
  for (const program_case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::temp_folder folder;
    const finished run = run_program(folder, ELEVATE_RUN_PATH, c.arguments);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

// What needs no privileges: the switch's refusals as the parent sees them,
// and an alert with no display to show it on.
TEST(LauncherProgram, RefusesAUserIdThatIsNoNumberAndAlertsWithoutADisplay) {
  expect_runs({
      {"text", {"--s=abc", "/usr/bin/id", "-u"}, 253, "setuid failed: 22.\n", ""},
      {"empty", {"--s=", "/usr/bin/id", "-u"}, 253, "setuid failed: 22.\n", ""},
      {"negative", {"--s=-1", "/usr/bin/id", "-u"}, 253, "setuid failed: 22.\n", ""},
      {"no arguments", {}, 0, "", ""},
      {"refused with no display", {"--at=Failed", "/no/such/program"}, 0, "",
       "elevate_run: cannot find /no/such/program: No such file or directory\n"
       "elevate_run: Auth failed\n"
       "elevate_run: no display to show the alert on: Quor Lumvar: Failed\n"},
  });
}

// The group a user switched to gets: its password entry's, else its own number.
gid_t group_of(uid_t user) {
  const passwd* entry = ::getpwuid(user);
  return entry ? entry->pw_gid : static_cast<gid_t>(user);
}

// No dialog and no log in any of these: nothing on standard error.
TEST(LauncherProgram, SwitchesToTheUserAndBecomesTheProgram) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: only root may switch to another user";
  expect_runs({
      {"user 501", {"--s=501", "/usr/bin/id", "-u"}, 0, "501\n", ""},
      {"the program gets its own path and its one argument", {"--s=501", "/bin/cat", "/proc/self/cmdline"}, 0,
       std::string("/bin/cat\0/proc/self/cmdline\0", 28), ""},
      {"options before it do nothing", {"--p=Reason", "--at=Failed", "--s=501", "/usr/bin/id", "-u"}, 0, "501\n",
       ""},
      {"a leading zero", {"--s=0501", "/usr/bin/id", "-u"}, 0, "501\n", ""},
      {"user 0 when asked for by number", {"--s=0", "/usr/bin/id", "-u"}, 0, "0\n", ""},
      {"text never becomes user 0: the program does not run", {"--s=abc", "/usr/bin/id", "-u"}, 253,
       "setuid failed: 22.\n", ""},
      {"a program that is not there", {"--s=501", "/no/such/program"}, 254, "", ""},
      {"no program", {"--s=501"}, 254, "", ""},
      {"an option after it is taken for the program", {"--s=501", "--p=Reason", "/usr/bin/id"}, 254, "", ""},
      {"the path is not searched", {"--s=501", "id", "-u"}, 254, "", ""},
  });
}

// The line of /proc/PID/status that begins with name, without the name and
// the white space around the values.
std::string status_line(const std::string& status, const std::string& name) {
  const size_t start = status.find("\n" + name + ":");
  if (start == std::string::npos) return "missing";
  const size_t end = status.find('\n', start + 1);
  std::string values = status.substr(start + name.size() + 2, end - start - name.size() - 2);
  values.erase(0, values.find_first_not_of(" \t"));
  values.erase(values.find_last_not_of(" \t") + 1);
  return values;
}

TEST(LauncherProgram, TheSwitchedProgramKeepsNoGroupOfRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: only root may switch to another user";
  vexa_testing::temp_folder folder;
  // The launcher starts with supplementary groups, as root's often has.
  const finished run = run_program(folder, "/usr/bin/setpriv",
                                   {"--groups", "4,27", ELEVATE_RUN_PATH, "--s=501", "/bin/cat", "/proc/self/status"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string group = std::to_string(group_of(501));
  EXPECT_EQ(status_line(run.out, "Uid"), "501\t501\t501\t501");
  EXPECT_EQ(status_line(run.out, "Gid"), group + "\t" + group + "\t" + group + "\t" + group);
  EXPECT_EQ(status_line(run.out, "Groups"), "");
}

}  // namespace
