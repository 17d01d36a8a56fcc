#include "daemon/installation.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/files/fs.h"
#include "daemon/daemon_main.h"
#include "daemon_testing/platform_root.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

namespace fs = std::filesystem;
using daemon_service::installation;
using strings = std::vector<std::string>;

// The daemon's fixed locations under a folder of the test's own.
class Layout : public ::testing::Test {
protected:
  vexa_testing::temp_folder folder_;
  daemon_testing::platform_root root_{folder_.path(), ::getuid()};
  installation& layout_ = installation::get();

  std::string root(const std::string& path) const { return folder_.path() + path; }
  static unsigned mode(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
  }
};

TEST_F(Layout, NamesAndFolders) {
  std::string display;
  EXPECT_EQ(layout_.names(display), "vskr_daemon");
  EXPECT_EQ(display, "VSKR Daemon for Quor Lumvar");
  EXPECT_EQ(layout_.service_name(), "vskr_daemon");
  EXPECT_EQ(daemon_service::agent_socket_name(), "vskr_daemon_hlp");
  EXPECT_EQ(layout_.install_folder(), root("/opt/quoronline/VSKR Daemon"));
  EXPECT_EQ(layout_.packages_folder(""), root("/opt/quoronline/VSKR Daemon/packages"));
  EXPECT_EQ(layout_.packages_folder("abc"), root("/opt/quoronline/VSKR Daemon/packages/abc"));
  EXPECT_EQ(layout_.runtime_path(), root("/var/lib/quoronline/VSKRRuntime"));
  EXPECT_EQ(layout_.socket_folder(), root("/run/quoronline/"));
  EXPECT_EQ(layout_.sessions_folder(), root("/sessions"));
  EXPECT_EQ(layout_.agent_start_file(), root("/agentstart"));
  EXPECT_TRUE(layout_.command_allowed("anything"));
  EXPECT_TRUE(layout_.watch_sessions());
  EXPECT_FALSE(layout_.internal_command());
  const std::string program = vexa::get_this_dll_path();
  EXPECT_EQ(layout_.daemon_files(), (std::set<std::string>{vexa::basename(program), "vskr_daemon"}));
  EXPECT_EQ(layout_.command_line({"--service", "x"}, true),
            (strings{root("/opt/quoronline/VSKR Daemon/vskr_daemon"), "--service", "x"}));
  EXPECT_EQ(layout_.command_line({}, false), (strings{vexa::dirname(program) + "/vskr_daemon"}));
}

TEST_F(Layout, PackageInstalledOnlyAsAFolder) {
  struct Case {
    const char* name;
    void (*make)(const std::string& path);
    bool installed;
  };
  const Case cases[] = {
      {"folder", [](const std::string& path) { fs::create_directories(path); }, true},
      {"regular file", [](const std::string& path) { vexa_testing::write_file(path, "x"); }, false},
      {"missing", [](const std::string&) {}, false},
  };
  fs::create_directories(layout_.packages_folder(""));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string("p_") + std::to_string(&c - cases);
    c.make(layout_.packages_folder(id));
    EXPECT_EQ(layout_.package_installed(id), c.installed);
  }
}

TEST_F(Layout, NewVersionFollowsItsFlag) {
  EXPECT_FALSE(layout_.new_version());
  const vexa_testing::flag_switch on("2021-07-21 LIB-1191 raise daemon version on unix", true);
  EXPECT_TRUE(layout_.new_version());
}

TEST_F(Layout, ThirteenIdleTicksScheduleTheRemovalOnce) {
  int removals = 0;
  installation::set_removal([&] { ++removals; });
  const vexa_testing::log_catcher log({"daemon: "});
  layout_.idle_reset();
  for (int tick = 1; tick <= 12; ++tick) {
    SCOPED_TRACE(tick);
    EXPECT_EQ(layout_.idle_tick(), 3600000);
  }
  EXPECT_EQ(removals, 0);
  EXPECT_EQ(layout_.idle_tick(), 0);
  EXPECT_EQ(removals, 1);
  EXPECT_EQ(log.snapshot(), strings{"daemon: scheduling service remove"});
  // A reset starts the twelve hours again.
  layout_.idle_reset();
  EXPECT_EQ(layout_.idle_tick(), 3600000);
  EXPECT_EQ(removals, 1);
  installation::set_removal(nullptr);
  layout_.idle_reset();
}

// Opened to every user, the runtime folder is sticky; one that is not the
// daemon's own folder is left as it is.
TEST_F(Layout, PrepareRuntimePath) {
  struct Case {
    const char* name;
    void (*make)(const std::string& path);
    unsigned mode;
    std::string line;
  };
  const Case cases[] = {
      {"missing", [](const std::string&) {}, 01777, ""},
      {"exists with another mode",
       [](const std::string& path) {
         fs::create_directories(path);
         ::chmod(path.c_str(), 0700);
       },
       01777, ""},
      {"someone else's folder",
       [](const std::string& path) {
         fs::create_directories(path);
         ::chmod(path.c_str(), 0700);
         ASSERT_EQ(::chown(path.c_str(), 4321, 4321), 0);
       },
       0700, "vskr_service: cannot change session folder: not a folder of the daemon's own: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexa_testing::temp_folder other;
    const daemon_testing::platform_root root(other.path(), ::getuid());
    c.make(layout_.runtime_path());
    const vexa_testing::log_catcher log({"vskr_service: cannot"});
    layout_.prepare_runtime_path();
    EXPECT_EQ(mode(layout_.runtime_path()), c.mode);
    EXPECT_EQ(mode(other.path() + "/var/lib/quoronline"), 0755u);
    EXPECT_EQ(log.snapshot(), c.line.empty() ? strings{} : strings{c.line + layout_.runtime_path()});
  }
  {
    SCOPED_TRACE("a link in its place");
    fs::create_directories(root("/var/lib/quoronline"));
    fs::create_directories(root("/elsewhere"));
    ::chmod(root("/elsewhere").c_str(), 0700);
    fs::create_symlink(root("/elsewhere"), layout_.runtime_path());
    const vexa_testing::log_catcher log({"vskr_service: cannot"});
    layout_.prepare_runtime_path();
    EXPECT_EQ(mode(root("/elsewhere")), 0700u);
    EXPECT_EQ(log.snapshot(),
              strings{"vskr_service: cannot change session folder: not a folder of the daemon's own: " +
                      layout_.runtime_path()});
  }
}

TEST_F(Layout, SafeFolders) {
  struct Case {
    const char* name;
    void (*make)(const std::string& path, const std::string& spare);
    bool safe;
  };
  const Case cases[] = {
      {"own, 0755", [](const std::string& path, const std::string&) { fs::create_directories(path); }, true},
      {"group-writable",
       [](const std::string& path, const std::string&) {
         fs::create_directories(path);
         ::chmod(path.c_str(), 0775);
       },
       false},
      {"others-writable",
       [](const std::string& path, const std::string&) {
         fs::create_directories(path);
         ::chmod(path.c_str(), 0757);
       },
       false},
      {"a link to a safe folder",
       [](const std::string& path, const std::string& spare) {
         fs::create_directories(spare);
         fs::create_symlink(spare, path);
       },
       false},
      {"someone else's",
       [](const std::string& path, const std::string&) {
         fs::create_directories(path);
         ASSERT_EQ(::chown(path.c_str(), 4321, 4321), 0);
       },
       false},
      {"a file", [](const std::string& path, const std::string&) { vexa_testing::write_file(path, ""); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = root("/case_" + std::to_string(&c - cases));
    c.make(path, path + "_spare");
    ::chmod(folder_.path().c_str(), 0755);
    const vexa_testing::log_catcher log({"vskr_service: unsafe"});
    EXPECT_EQ(daemon_service::safe_folder(path), c.safe);
    EXPECT_EQ(log.snapshot(), c.safe ? strings{} : strings{"vskr_service: unsafe folder: " + path});
  }
}

// The install copies the daemon's files from the program's folder; an
// unsafe parent of the install folder stops it before anything is copied.
TEST_F(Layout, InstallCopiesTheDaemonFilesUnlessTheParentIsUnsafe) {
  {
    SCOPED_TRACE("unsafe parent");
    fs::create_directories(root("/opt/quoronline"));
    ::chmod(root("/opt/quoronline").c_str(), 0777);
    layout_.install();
    EXPECT_FALSE(fs::exists(layout_.install_folder()));
  }
  {
    SCOPED_TRACE("no launcher beside the program");
    ::chmod(root("/opt/quoronline").c_str(), 0755);
    const std::string launcher = vexa::dirname(vexa::get_this_dll_path()) + "/vskr_daemon";
    ASSERT_FALSE(fs::exists(launcher));
    // The program itself is copied first, in byte order.
    EXPECT_THROW(layout_.install(), vexa::exception);
    EXPECT_TRUE(fs::is_directory(layout_.install_folder()));
    EXPECT_TRUE(fs::exists(layout_.install_folder() + "/" + vexa::basename(vexa::get_this_dll_path())));
  }
}

}  // namespace
