// The elevation path refuses a launcher or bundle that someone besides
// root could change. The cases loosen this test program's own folder and
// file, so they are this program's only test.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "helper_testing.h"
#include "testing/log_catcher.h"

namespace {

namespace fs = std::filesystem;
using helper_testing::has_line;

class ElevationChecks : public helper_testing::helper_fixture {};

TEST_F(ElevationChecks, RefuseWhatOthersCouldChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "the launcher and the bundle must be root's: run as root";
  struct Case {
    const char* name;
    std::string path;
    mode_t added;
    std::string reason;
  };
  const std::string bundle = vexa::get_this_dll_path();
  const Case cases[] = {
      {"a bundle folder writable by others", bundle_folder(), S_IWOTH,
       bundle_folder() + " is writable by group or others"},
      {"a bundle folder writable by its group", bundle_folder(), S_IWGRP,
       bundle_folder() + " is writable by group or others"},
      {"a bundle writable by its group", bundle, S_IWGRP, bundle + " is writable by group or others"},
  };
  const daemon_service::user_ids_override ids({501, 501});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat before {};
    ASSERT_EQ(::stat(c.path.c_str(), &before), 0);
    ASSERT_EQ(::chmod(c.path.c_str(), (before.st_mode & 07777) | c.added), 0);
    helper_testing::scripted_prompt prompt;
    prompt.answer = helper_testing::exited(0);
    const daemon_service::elevation_runner_override runner(prompt.runner());
    vexa_testing::log_catcher log;
    const int result = daemon_service::install_service("", "", "");
    ::chmod(c.path.c_str(), before.st_mode & 07777);
    EXPECT_EQ(result, 1002);
    EXPECT_TRUE(prompt.commands.empty());
    EXPECT_TRUE(has_line(log.lines, "install_service: authenticated install submit failed with error " + c.reason));
  }
  // Put back, the same call is let through.
  helper_testing::scripted_prompt prompt;
  prompt.answer = helper_testing::exited(0);
  const daemon_service::elevation_runner_override runner(prompt.runner());
  EXPECT_EQ(daemon_service::install_service("", "", ""), 0);
  EXPECT_EQ(prompt.commands.size(), 1u);
}

}  // namespace
