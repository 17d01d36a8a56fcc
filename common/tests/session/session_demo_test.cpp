// The session demo's --setting: what it stores among the user's
// preferences is what the session's node reads over the declared default,
// and a key nobody declared or a malformed one stops the program as bad
// arguments before any session starts.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "demo_process.h"
#include "grid_process.h"
#include "testing/support.h"

namespace {

using demo_program::demo_process;
using demo_program::joined;

class session_demo_setting : public ::testing::Test {
protected:
  std::string output(const std::string& name) const { return folder_.file(name + ".out"); }

  vexa_testing::temp_folder folder_;
  net_test::grid_process grid_{demo_program::grid_scenario("session.json")};
};

TEST_F(session_demo_setting, stored_settings_are_what_the_session_reads) {
  ASSERT_NE(grid_.port(), 0) << grid_.errors();
  struct row {
    std::string key;
    const char* given;
    const char* read;
  };
  // Each against its declared default: false, false and 0.
  const row rows[] = {
      {"main.join_session_autoclose", "true", "true"},
      {"main.welcome_tutorial_enable", "TRUE", "true"},
      {"main.default_dashboard_screen", "1", "1"},
  };
  std::vector<std::string> args{"desk"};
  for (const row& r : rows) args.insert(args.end(), {"--setting", r.key + "=" + r.given});
  demo_process desk(grid_, args, output("desk"));
  ASSERT_FALSE(desk.wait_for_line("code ").empty()) << joined(desk.lines());
  for (const row& r : rows) {
    SCOPED_TRACE(r.key);
    EXPECT_EQ(desk.wait_for_line("setting " + r.key + " "), "setting " + r.key + " " + r.read) << joined(desk.lines());
  }
}

TEST_F(session_demo_setting, bad_settings_are_refused) {
  struct row {
    const char* given;
    const char* error;
  };
  const row rows[] = {
      {"main.no_such_setting=1", "session_demo: --setting main.no_such_setting: no such setting"},
      {"=true", "session_demo: --setting takes KEY=VALUE"},
      {"main.join_session_autoclose", "session_demo: --setting takes KEY=VALUE"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.given);
    demo_process desk(grid_, {"desk", "--quiet", "--setting", r.given}, output("refused"));
    EXPECT_EQ(desk.wait_for_exit(), 2);
    const std::vector<std::string> errors = net_test::lines_of(vexa_testing::read_file(output("refused") + ".err"));
    EXPECT_NE(std::find(errors.begin(), errors.end(), r.error), errors.end()) << joined(errors);
    EXPECT_TRUE(demo_program::lines_after(desk.lines(), "code ").empty()) << joined(desk.lines());
  }
}

}  // namespace
