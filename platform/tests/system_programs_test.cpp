#include "platform/system_programs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::system_program;
using platform::system_program_override;
using command = std::vector<std::string>;

TEST(SystemPrograms, EachMacOSNameHasItsCommandHere) {
  struct row {
    const char* name;
    command expected;
  };
  const row rows[] = {
      {"/bin/launchctl", {QUOR_LAUNCHCTL_PATH}},
      {"id", {"/usr/bin/id"}},
      {"/usr/bin/sudo", {"/usr/bin/sudo"}},
      {"/bin/rm", {"/bin/rm"}},
      {"/usr/bin/killall", {}},
      {"lock-session", {"loginctl", "lock-session"}},
      {"screensaver-lock", {"xdg-screensaver", "lock"}},
      {"launchctl", {}},
      {"", {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(system_program(r.name), r.expected);
  }
}

TEST(SystemPrograms, OverridesNestAndLeaveInAnyOrder) {
  auto outer = std::make_unique<system_program_override>("id", command{"/stub", "outer"});
  EXPECT_EQ(system_program("id"), (command{"/stub", "outer"}));
  {
    system_program_override inner("id", {"/stub", "inner"});
    system_program_override other("/bin/rm", {});
    EXPECT_EQ(system_program("id"), (command{"/stub", "inner"}));
    EXPECT_EQ(system_program("/bin/rm"), command{});
    EXPECT_EQ(system_program("/usr/bin/sudo"), command{"/usr/bin/sudo"});
    // The outer one goes first: the inner one still decides.
    outer.reset();
    EXPECT_EQ(system_program("id"), (command{"/stub", "inner"}));
  }
  EXPECT_EQ(system_program("id"), command{"/usr/bin/id"});
  EXPECT_EQ(system_program("/bin/rm"), command{"/bin/rm"});
}

// Readers on other threads see either the table's command or an
// override's, whole, while overrides come and go.
TEST(SystemPrograms, ReadersOnOtherThreadsSeeWholeCommands) {
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        command seen = system_program("id");
        if (seen != command{"/usr/bin/id"} && seen != command{"/stub", "a", "b"}) ++torn;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) system_program_override scoped("id", {"/stub", "a", "b"});
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(torn, 0);
}

}  // namespace
