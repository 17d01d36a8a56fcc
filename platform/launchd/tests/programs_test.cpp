// How the programs start: the test builds refuse to run without their
// platform root, the installed supervisor without root rights, and
// launchctl answers a wrong command line itself, without a supervisor.
#include <gtest/gtest.h>
#include <unistd.h>

#include "launchd/control.h"
#include "launchd_testing/supervisor.h"
#include "testing/support.h"

namespace {

using launchd_testing::environment_with_root;
using launchd_testing::run_program;

std::vector<std::string> environment_without_root() {
  std::vector<std::string> variables = environment_with_root("");
  variables.pop_back();
  return variables;
}

TEST(ProgramsTest, RefuseToRunWithoutTheirRoot) {
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    int code;
    const char* says;
  };
  const Case cases[] = {
      {"test supervisor without a root", launchd_testing::supervisor_path(), {}, environment_without_root(), 2,
       "VSKR_DAEMON_TEST_ROOT"},
      {"test supervisor with an empty root", launchd_testing::supervisor_path(), {}, environment_with_root(""), 2,
       "VSKR_DAEMON_TEST_ROOT"},
      {"test launchctl without a root", launchd_testing::launchctl_path(), {"list"}, environment_without_root(), 2,
       "VSKR_DAEMON_TEST_ROOT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = run_program(c.program, c.arguments, c.environment);
    EXPECT_EQ(run.code, c.code);
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
}

TEST(ProgramsTest, InstalledSupervisorNeedsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run it as another user";
  const auto run = run_program(QUOR_LAUNCHD_PROGRAM, {}, environment_without_root(), launchd_testing::k_first_uid);
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.err.find("runs as root only"), std::string::npos) << run.err;
}

TEST(ProgramsTest, LaunchctlAnswersWithoutASupervisor) {
  const vexa_testing::temp_folder root;
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int code;
    const char* says;
  };
  const Case cases[] = {
      {"no verb", {}, launchd::exit_usage, "usage: launchctl"},
      {"an unknown verb", {"start", "x"}, launchd::exit_usage, "unknown verb \"start\""},
      {"the supervisor's own request", {"job-pids"}, launchd::exit_usage, "unknown verb"},
      {"a wrong form", {"bootstrap", "system"}, launchd::exit_usage, "wrong number of arguments"},
      {"a right form, nobody listening", {"list"}, launchd::exit_unreachable, "no job supervisor answers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = launchd_testing::run_launchctl(root.path(), c.arguments);
    EXPECT_EQ(run.code, c.code);
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
