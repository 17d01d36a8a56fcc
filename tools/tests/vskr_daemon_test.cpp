#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/system/process.h"
#include "testing/support.h"

namespace {

namespace fs = std::filesystem;

const char* const k_marker = "entry called\n";

struct outcome {
  int64_t status = -1;
  int pid = -1;
  std::string out;
};

// Runs the launcher copied into folder with the entry's result and the
// folder as the private runtime folder's parent in the environment.
outcome run(const vexa_testing::temp_folder& folder, const std::string& result,
            const std::vector<std::string>& arguments) {
  std::vector<std::string> command{"VSKR_STREAM_TEST_RESULT=" + result, "XDG_RUNTIME_DIR=" + folder.file("run"),
                                   folder.file("vskr_daemon")};
  command.insert(command.end(), arguments.begin(), arguments.end());
  fs::create_directories(folder.file("run"));
  fs::permissions(folder.file("run"), fs::perms::owner_all);
  vexa::process child("env", command);
  child.close_write();
  outcome done;
  done.pid = child.pid();
  while (child.read(&vexa::process::string_reader, &done.out, 60)) {
  }
  EXPECT_TRUE(child.wait(60, &done.status)) << "the launcher did not end";
  return done;
}

enum class bundle { missing, stream_only, daemon_zero, daemon_entry };

TEST(VskrDaemon, PassesTheEntrysResultOrStopsAtTheFailingStep) {
  struct Case {
    const char* name;
    bundle kind;
    const char* result;
    std::vector<std::string> arguments;
    int64_t status;
    // "{bundle}" stands for the bundle's path beside the launcher.
    std::string out;
  };
  const Case cases[] = {
      {"no bundle", bundle::missing, "0", {}, 5,
       "cannot open library error {bundle}: cannot open shared object file: No such file or directory\n"},
      {"no bundle, arguments", bundle::missing, "0", {"--service"}, 5,
       "cannot open library error {bundle}: cannot open shared object file: No such file or directory\n"},
      {"no entry", bundle::stream_only, "0", {}, 6,
       "cannot load symbol VSKRDaemon, error {bundle}: undefined symbol: VSKRDaemon\n"},
      {"entry returns 0", bundle::daemon_zero, "7", {}, 0, ""},
      {"entry returns 7", bundle::daemon_entry, "7", {}, 7, k_marker},
      {"arguments are the entry's", bundle::daemon_entry, "7", {"--service", "-x"}, 7, k_marker},
      {"entry's result equal to a launcher's code", bundle::daemon_entry, "5", {}, 5, k_marker},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexa_testing::temp_folder folder;
    fs::copy_file(VSKR_DAEMON_PATH, folder.file("vskr_daemon"));
    const std::string bundle_path = folder.file("vskr_desktop.so");
    switch (c.kind) {
      case bundle::missing: break;
      case bundle::stream_only: fs::create_symlink(STREAM_BUNDLE_ENTRY, bundle_path); break;
      case bundle::daemon_zero: fs::create_symlink(STREAM_BUNDLE_NO_ENTRY, bundle_path); break;
      case bundle::daemon_entry: fs::create_symlink(STREAM_BUNDLE_DAEMON_ENTRY, bundle_path); break;
    }
    std::string expected = c.out;
    if (const size_t at = expected.find("{bundle}"); at != std::string::npos) expected.replace(at, 8, bundle_path);
    const outcome done = run(folder, c.result, c.arguments);
    EXPECT_EQ(done.status, c.status);
    EXPECT_EQ(done.out, expected);
  }
}

// The real bundle without arguments runs the tool, which cannot serve the
// call; the start is logged beside the launcher, the tool's lines go to the
// user's own file.
TEST(VskrDaemon, RealBundleRunsTheToolAndLogsItsStartBesideTheLauncher) {
  const vexa_testing::temp_folder folder;
  fs::copy_file(VSKR_DAEMON_PATH, folder.file("vskr_daemon"));
  fs::create_symlink(VSKR_DESKTOP_PATH, folder.file("vskr_desktop.so"));
  const outcome done = run(folder, "0", {});
  EXPECT_EQ(done.status, 202);
  const std::string beside = vexa_testing::read_file(folder.file("vskr_daemon.out"));
  EXPECT_NE(beside.find("--- starting " + std::to_string(done.pid) + " ---"), std::string::npos) << beside;
  const std::string own = vexa_testing::read_file(folder.file("run/quoronline/vskr_daemon_" +
                                                              std::to_string(::getuid()) + ".out"));
  EXPECT_NE(own.find("exception: "), std::string::npos) << own;
  EXPECT_NE(own.find("done 202"), std::string::npos) << own;
  EXPECT_EQ(beside.find("done 202"), std::string::npos) << beside;
}

}  // namespace
