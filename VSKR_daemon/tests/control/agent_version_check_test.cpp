#include "daemon/agent_version_check.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "clock_steps.h"
#include "daemon/installation.h"
#include "daemon_testing/platform_root.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/support.h"

namespace {

namespace fs = std::filesystem;

using control_testing::k_bound;

// An installed daemon of the test's own, under a platform root of its own.
class AgentVersionCheck : public ::testing::Test {
protected:
  void install(const std::string& script) {
    const std::string path = installed();
    fs::create_directories(fs::path(path).parent_path());
    vexa_testing::write_file(path, "#!/bin/sh\necho \"$@\" > '" + temp_.path() + "/asked'\n" + script + "\n");
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  std::string installed() const { return daemon_service::installation::get().command_line({}, true).front(); }
  std::string asked() const { return vexa_testing::read_file(temp_.path() + "/asked"); }

  vexa_testing::temp_folder temp_;
  daemon_testing::platform_root root_{temp_.path(), ::getuid()};
};

TEST_F(AgentVersionCheck, OnlyAnotherVersionAnsweredWithExitCodeOneDiffers) {
  struct row {
    const char* name;
    const char* script;  // null: nothing installed
    bool drive_clock;
    bool differs;
    std::vector<std::string> lines;
  };
  const std::vector<row> rows = {
      {"another version", "printf 'version=1\\n'; exit 1", false, true,
       {"check: daemon changed on disk, version: 305441708 got: version=1\n"}},
      {"another version after other output", "echo starting; printf 'version=7'; exit 1", false, true,
       {"check: daemon changed on disk, version: 305441708 got: starting\nversion=7"}},
      {"this version", "echo version=305441708; exit 1", false, false, {}},
      {"another version ending well", "echo version=1; exit 0", false, false, {}},
      {"no version in the answer", "echo hello; exit 1", false, false, {}},
      // Killed at the read limit, which holds whatever the flag says.
      {"installed daemon that hangs", "exec sleep 1000", true, false, {}},
      {"nothing installed", nullptr, false, false, {}},
  };
  vexa_testing::manual_clock clock;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fs::remove(installed());
    if (r.script) install(r.script);
    const vexa_testing::log_catcher log({"check:"});
    std::future<bool> result = std::async(std::launch::async, [] { return daemon_impl::installed_agent_differs(); });
    if (r.drive_clock) {
      control_testing::advance_until_ended(clock,
                                           [&](auto step) { return result.wait_for(step) == std::future_status::ready; });
    }
    ASSERT_EQ(result.wait_for(k_bound), std::future_status::ready);
    EXPECT_EQ(result.get(), r.differs);
    EXPECT_EQ(log.snapshot(), r.lines);
    if (r.script) {
      EXPECT_EQ(asked(), "--service-agent --proxy-version\n");
    }
  }
}

TEST_F(AgentVersionCheck, AnotherVersionEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  install("echo version=1; exit 1");
  EXPECT_EXIT(daemon_impl::check_proxy_version(), ::testing::KilledBySignal(SIGKILL), "");

  // The same version keeps this process, and with it the test, going.
  install("echo version=305441708; exit 1");
  daemon_impl::check_proxy_version();
}

}  // namespace
