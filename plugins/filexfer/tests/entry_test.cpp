#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/files/fs.h"
#include "base/json/json.h"
#include "filexfer/entry.h"
#include "filexfer/entry_status.h"
#include "platform/console_user.h"
#include "support/ft_sides.h"
#include "testing/support.h"

namespace {

using ft_sides::text;

TEST(default_destination, desktop_stands_for_the_desktop_folder_only_up_to_the_command_line) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // none: nothing stored
    plugin_abi::settings_origin origin;
    std::string expected;
  };
  const Case cases[] = {
      {"nothing stored", std::nullopt, plugin_abi::settings_origin::RunningSession, vexa::desktop_dir()},
      {"empty", "", plugin_abi::settings_origin::RunningSession, vexa::desktop_dir()},
      {"Desktop from the running session is literal", "Desktop", plugin_abi::settings_origin::RunningSession,
       "Desktop"},
      {"Desktop from the grid session", "Desktop", plugin_abi::settings_origin::GridSession, vexa::desktop_dir()},
      {"Desktop from the user's registry", "Desktop", plugin_abi::settings_origin::RegistryCurrentUser,
       vexa::desktop_dir()},
      {"another case is literal", "desktop", plugin_abi::settings_origin::GridSession, "desktop"},
      {"a folder", "/srv/inbox", plugin_abi::settings_origin::GridSession, "/srv/inbox"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ft_sides::side side(false);
    if (c.stored) {
      ASSERT_TRUE(side.root().settings_set("filexfer.destination", text(*c.stored), c.origin));
    }
    EXPECT_EQ(ft::default_destination(side.root()), c.expected);
  }
}

TEST(default_destination, is_written_as_the_desktop_folder_at_the_binary_origin) {
  ft_sides::start_host();
  ft::write_default_destination();
  auto origin = plugin_abi::settings_origin::Binary;
  EXPECT_EQ(ft_sides::host_root().settings_get_string("filexfer.destination", &origin), vexa::desktop_dir());
}

std::string written_status() { return ft_sides::host_root().get("win_session_status").to_stdstring(); }

TEST(console_status, follows_the_console_user) {
  ft_sides::start_host();
  const uid_t self = ::getuid();
  struct Case {
    const char* name;
    std::optional<platform::console_user> user;
    std::string expected;
  };
  const Case cases[] = {
      {"this user at the console", platform::console_user{self, "me", ":0", ""}, "active"},
      {"another user at the console", platform::console_user{self + 1, "other", ":1", ""}, "inactive"},
      {"no seat", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ft::console_status(c.user, self), c.expected);
    ASSERT_TRUE(ft_sides::host_root().set_string("win_session_status", "stale"));
    const platform::console_user_override override(c.user);
    ft::write_console_status();
    EXPECT_EQ(written_status(), c.expected);
  }
}

// A change of the login manager's records reads the console user again.
TEST(console_status, is_read_again_when_the_records_change) {
  ft_sides::start_host();
  vexa_testing::temp_folder records;
  std::filesystem::create_directory(records.file("sessions"));
  std::filesystem::create_directory(records.file("seats"));
  std::optional<platform::console_user_override> console(platform::console_user{::getuid(), "me", ":0", ""});
  const vexa::refc_obj<ft::console_status_watcher> watcher(new ft::console_status_watcher);
  watcher->start(records.path());
  EXPECT_EQ(written_status(), "active");

  console.emplace(platform::console_user{::getuid() + 1, "other", ":0", ""});
  // The watch may come up after a first change: the login manager's
  // record comes and goes until the change is seen.
  const std::string record = records.file("sessions/c1");
  EXPECT_TRUE(ft_sides::eventually([&] {
    if (std::filesystem::exists(record)) {
      std::filesystem::remove(record);
    } else {
      std::ofstream(record) << "ACTIVE=1\n";
    }
    return written_status() == "inactive";
  }));
  watcher->stop();
}

}  // namespace
