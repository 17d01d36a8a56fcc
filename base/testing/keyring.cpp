#include "testing/keyring.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>

#include "base/files/fs.h"
#include "testing/support.h"

namespace vexa_testing {
namespace {

const char* const home_variable = "QUOR_TEST_KEYRING_HOME";

std::string quoted(const std::string& text) { return vexa::quote_cmdline_unix(text); }

}  // namespace

bool rerun_in_test_keyring() {
  if (std::getenv(home_variable)) return false;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(test->test_suite_name()) + "." + test->name();
  temp_folder home;
  const std::string runtime = home.file("run");
  EXPECT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  // The keyring daemon stays behind the session's bus until the bus goes;
  // its output goes nowhere so that nobody waits on our pipes for it.
  const std::string script =
      "printf quor-test-keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 && "
      "exec \"$0\" \"$1\"";
  const std::string command = "env -u DBUS_SESSION_BUS_ADDRESS HOME=" + quoted(home.path()) +
                              " XDG_DATA_HOME=" + quoted(home.file("data")) +
                              " XDG_CONFIG_HOME=" + quoted(home.file("config")) +
                              " XDG_RUNTIME_DIR=" + quoted(runtime) + " " + home_variable + "=" +
                              quoted(home.path()) + " dbus-run-session -- sh -c " + quoted(script) + " " +
                              quoted(vexa::get_exe_path()) + " " + quoted("--gtest_filter=" + filter);
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the test failed in its keyring session";
  return true;
}

std::string test_keyring_home() {
  const char* home = std::getenv(home_variable);
  return home ? home : "";
}

}  // namespace vexa_testing
