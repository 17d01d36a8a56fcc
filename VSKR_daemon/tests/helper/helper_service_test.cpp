#include "daemon/helper_service.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "../launchd/job_clock.h"
#include "daemon/launchd_jobs.h"
#include "helper_testing.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"

namespace {

namespace fs = std::filesystem;
using helper_testing::exited;
using helper_testing::has_line;
using helper_testing::strings;

constexpr char k_service_label[] = "com.vskr_daemon.helper_service";
constexpr char k_agent_label[] = "com.vskr_daemon.helper_agent";

// The texts of a job file's array under key, in order; nullopt without the
// key.
std::optional<strings> array_of(const std::string& path, const std::string& key) {
  const std::string text = vexa_testing::read_file(path);
  std::smatch found;
  if (!std::regex_search(text, found, std::regex("<key>" + key + "</key>\\s*<array>([^]*?)</array>")))
    return std::nullopt;
  strings values;
  const std::string items = found[1];
  const std::regex item("<string>([^<]*)</string>");
  for (auto at = std::sregex_iterator(items.begin(), items.end(), item); at != std::sregex_iterator(); ++at)
    values.push_back((*at)[1]);
  return values;
}

TEST(HelperLabels, FollowTheServiceName) {
  struct Case {
    std::string name;
    std::string service;
    std::string agent;
  };
  const Case cases[] = {
      {"vskr_daemon", k_service_label, k_agent_label},
      {"x", "com.x.helper_service", "com.x.helper_agent"},
      {std::string(99, 'n'), "com." + std::string(99, 'n') + ".helper_service",
       "com." + std::string(99, 'n') + ".helper_agent"},
      {std::string(100, 'n'), k_service_label, k_agent_label},
      {"", k_service_label, k_agent_label},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    const daemon_service::job_labels labels = daemon_service::labels_for(c.name);
    EXPECT_EQ(labels.service, c.service);
    EXPECT_EQ(labels.agent, c.agent);
  }
  // This installation's name gives the built-in labels.
  EXPECT_EQ(daemon_service::service_label(), k_service_label);
  EXPECT_EQ(daemon_service::agent_label(), k_agent_label);
}

class HelperService : public helper_testing::helper_fixture {
public:
  std::string install_folder() const { return layout().install_folder(); }
  std::string daemon_job() const { return osx::launchd::daemon_job_file(k_service_label); }
  std::string agent_job() const { return osx::launchd::agent_job_file(k_agent_label); }
  // The job manager's folders and the login manager's seats, as the system
  // has them (nobody is logged in).
  void make_system_folders() const {
    fs::create_directories(vexa::dirname(daemon_job()));
    fs::create_directories(vexa::dirname(agent_job()));
    fs::create_directories(root_.path() + "/run/systemd/seats");
  }
  void write_release(const std::string& version) const {
    fs::create_directories(root_.path() + "/etc");
    vexa_testing::write_file(root_.path() + "/etc/os-release", "ID=test\nVERSION_ID=\"" + version + "\"\n");
  }

  vexa_testing::manual_clock clock_;
};

// The root path writes and loads the jobs itself; the ids and the flags
// choose it and what it installs.
TEST_F(HelperService, RootPathInstallsTheJobs) {
  struct Case {
    const char* name;
    daemon_service::user_ids ids;
    bool install_as_root = false;
    bool second_generation = false;
    bool watch_on_10_9 = false;
    std::string release;  // empty: the machine's own
    std::function<void(HelperService&)> prepare;
    int result = 0;
    bool agent_job = true;
    bool start_file = true;
    strings lines{};
    strings absent_lines{};
  };
  const Case cases[] = {
      {"root, first generation", {0, 0}, false, false, false, "", nullptr, 0, true, true,
       {"install_service: installing daemon ...", "install_service: installing agent ..."}},
      {"an effective root takes the root path while its flag is off", {501, 0}, false, false, false, "", nullptr, 0,
       true, true, {"install_service: installing agent ..."}, {"install_service: requesting elavate ..."}},
      {"root with the flag on", {0, 0}, true, false, false, "", nullptr, 0, true, true, {}},
      {"the second generation installs the service's job only", {0, 0}, false, true, false, "", nullptr, 0, false,
       false, {"install_service: installing daemon ..."}, {"install_service: installing agent ..."}},
      {"10.9 starts no agent by its file", {0, 0}, false, false, false, "10.9", nullptr, 0, true, false, {}},
      {"10.9 with its flag does", {0, 0}, false, false, true, "10.9", nullptr, 0, true, true, {}},
      {"10.10 does", {0, 0}, false, false, false, "10.10", nullptr, 0, true, true, {}},
      {"an unsafe install folder parent copies nothing", {0, 0}, false, false, false, "",
       [](HelperService& t) {
         const std::string parent = vexa::dirname(t.install_folder());
         fs::create_directories(parent);
         fs::permissions(parent, fs::perms::all);
       },
       1099, false, false, {"install_service: failed to copy service files: no launcher in the install folder"},
       {"install_service: installing daemon ..."}},
      {"an unwritable job folder", {0, 0}, false, false, false, "",
       [](HelperService& t) {
         const std::string folder = vexa::dirname(t.daemon_job());
         fs::remove(folder);
         vexa_testing::write_file(folder, "not a folder");
       },
       1114, false, false, {"install_service: installing daemon ..."}, {"install_service: installing agent ..."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Before 10.10 the agents' job asks who owns the console, which only
    // root may.
    if (c.release == "10.9" && ::geteuid() != 0) {
      std::cout << "skipped without root: " << c.name << "\n";
      continue;
    }
    fs::remove_all(root_.path());
    make_system_folders();
    if (!c.release.empty()) write_release(c.release);
    if (c.prepare) c.prepare(*this);
    vexa_testing::flag_switch as_root("2020-02-04 LIB-1075 run service install as root", c.install_as_root);
    vexa_testing::flag_switch generation("2021-07-21 LIB-1191 raise daemon version on unix", c.second_generation);
    vexa_testing::flag_switch watch("2021-11-15 QUOREVRION-1688 change launchd on osx 10.9", c.watch_on_10_9);
    const daemon_service::user_ids_override ids(c.ids);
    helper_testing::scripted_prompt prompt;
    const daemon_service::elevation_runner_override runner(prompt.runner());
    vexa_testing::log_catcher log;

    int result = -1;
    jobs_testing::run_clocked(clock_, log, [&] { result = daemon_service::install_service("d", "u", "secret"); });
    EXPECT_EQ(result, c.result) << testing::PrintToString(log.lines);
    EXPECT_TRUE(prompt.commands.empty());
    for (const std::string& line : c.lines) EXPECT_TRUE(has_line(log.lines, line)) << line;
    for (const std::string& line : c.absent_lines) EXPECT_FALSE(has_line(log.lines, line)) << line;
    for (const std::string& line : log.lines) EXPECT_EQ(line.find("secret"), std::string::npos) << line;

    const std::string installed = install_folder() + "/vskr_daemon";
    if (c.result == 1099 || c.result == 1114) {
      EXPECT_FALSE(fs::exists(agent_job()));
      if (c.result == 1099) {
        EXPECT_FALSE(fs::is_regular_file(daemon_job()));
      }
      continue;
    }
    // The launcher and the bundle are copied, and the jobs run the copy.
    EXPECT_TRUE(fs::is_regular_file(installed));
    EXPECT_TRUE(fs::is_regular_file(install_folder() + "/" + vexa::basename(vexa::get_this_dll_path())));
    EXPECT_EQ(array_of(daemon_job(), "ProgramArguments"), (strings{installed, "--service"}));
    ASSERT_EQ(fs::exists(agent_job()), c.agent_job);
    if (!c.agent_job) continue;
    EXPECT_EQ(array_of(agent_job(), "ProgramArguments"), (strings{installed, "--service-agent"}));
    if (c.start_file) {
      EXPECT_EQ(array_of(agent_job(), "WatchPaths"), (strings{install_folder() + "/agentstart"}));
    } else {
      EXPECT_EQ(array_of(agent_job(), "WatchPaths"), std::nullopt);
    }
  }
}

// Removing in this process takes both jobs, the agents' also when the
// service's could not go.
TEST_F(HelperService, RemovesBothJobs) {
  struct Case {
    const char* name;
    bool launchctl_here;
    int result;
    bool daemon_job_left;
    strings lines;
  };
  const Case cases[] = {
      {"both go", true, 0, false,
       {"remove_service: removing helper service com.vskr_daemon.helper_service/com.vskr_daemon.helper_agent ... "}},
      {"without a launchctl the service's job stays, the agents' goes", false, 910, true,
       {"remove_service: failed to remove service"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& job : {daemon_job(), agent_job()}) {
      fs::create_directories(vexa::dirname(job));
      vexa_testing::write_file(job, "<plist/>");
    }
    std::optional<platform::system_program_override> none;
    if (!c.launchctl_here) none.emplace("/bin/launchctl", strings{});
    vexa_testing::log_catcher log;
    int result = -1;
    jobs_testing::run_clocked(clock_, log, [&] { result = daemon_service::remove_service(false); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(fs::exists(daemon_job()), c.daemon_job_left);
    EXPECT_FALSE(fs::exists(agent_job()));
    for (const std::string& line : c.lines) EXPECT_TRUE(has_line(log.lines, line)) << line;
  }
}

// A spawned removal runs the installed tool and reports how it ended.
TEST_F(HelperService, SpawnedRemovalReportsTheToolsEnd) {
  platform_testing::recording_stub tool(folder_.path(), "tool");
  const std::string installed = install_folder() + "/vskr_daemon";
  // The installed tool cannot take a command line of the stub's: the
  // script comes through the environment it inherits.
  ASSERT_EQ(::setenv("QUOR_STUB_SCRIPT", tool.script_path().c_str(), 1), 0);
  struct Case {
    const char* name;
    bool installed;
    platform_testing::stub_answer answer;
    int result;
    strings lines;
  };
  const Case cases[] = {
      {"done", true, platform_testing::stub_answer::exit(0), 0, {}},
      {"its failure is the result", true, platform_testing::stub_answer::exit(3), 3, {}},
      {"killed after 60 s", true, platform_testing::stub_answer::stay_running(), 898,
       {"remove_service: err: :Error in 'system'"}},
      {"no installed tool", false, platform_testing::stub_answer::exit(0), 898,
       {"remove_service: err: no installed tool: " + installed}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install_folder());
    tool.clear_calls();
    tool.script({c.answer});
    if (c.installed) {
      fs::create_directories(install_folder());
      fs::create_symlink(platform_testing::recording_stub::program(), installed);
    }
    vexa_testing::log_catcher log;
    int result = -1;
    std::vector<jobs_testing::staying_run> stays;
    if (c.answer.stay) stays.push_back({&tool, 1, 60000});
    jobs_testing::run_clocked(clock_, log, [&] { result = daemon_service::remove_service(true); }, stays);
    EXPECT_EQ(result, c.result);
    for (const std::string& line : c.lines) EXPECT_TRUE(has_line(log.lines, line)) << line << "\n" << testing::PrintToString(log.lines);
    if (!c.installed) {
      EXPECT_TRUE(tool.calls().empty());
      continue;
    }
    ASSERT_EQ(tool.calls().size(), 1u);
    EXPECT_EQ(tool.calls()[0].argv, (strings{installed, "--service-remove"}));
  }
  ::unsetenv("QUOR_STUB_SCRIPT");
}

// Without root rights the tool beside the bundle runs again through
// pkexec; the answer at the prompt decides.
TEST_F(HelperService, ElevationPathRunsTheToolBesideTheBundle) {
  if (::geteuid() != 0) GTEST_SKIP() << "the launcher and the bundle must be root's: run as root";
  const std::string launcher_file = fs::canonical(launcher()).string();
  platform::elevated_result no_pkexec;
  no_pkexec.error = "cannot run pkexec: No such file or directory";
  struct Case {
    const char* name;
    daemon_service::user_ids ids;
    bool install_as_root;
    platform::elevated_result answer;
    int result;
    strings command;
    strings lines;
  };
  const Case cases[] = {
      {"dismissed", {501, 501}, false, exited(126), -60006, {"pkexec", launcher_file, "--service-install"},
       {"install_service: error AuthorizationCreate: -60006"}},
      {"granted, as root", {501, 501}, true, exited(0), 0, {"pkexec", launcher_file, "--sudo", "--service-install"},
       {"install_service: requesting elavate ...", "install_service: prompt: Installing VSKR Daemon.",
        "install_service: launching install: " + launcher(), "install_service: running ..."}},
      {"the tool's own status", {501, 501}, false, exited(75), 75, {"pkexec", launcher_file, "--service-install"},
       {"install_service: running ..."}},
      {"refused", {501, 501}, false, exited(127), 1002, {"pkexec", launcher_file, "--service-install"},
       {"install_service: authenticated install submit failed with error not authorized"}},
      {"no pkexec", {501, 501}, false, no_pkexec, 1002, {"pkexec", launcher_file, "--service-install"},
       {"install_service: authenticated install submit failed with error cannot run pkexec: No such file or "
        "directory"}},
      // An effective root needs no pkexec; 126 is then the tool's own.
      {"an effective root with the flag on", {501, 0}, true, exited(126), 126,
       {launcher_file, "--sudo", "--service-install"}, {"install_service: running ..."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::flag_switch as_root("2020-02-04 LIB-1075 run service install as root", c.install_as_root);
    const daemon_service::user_ids_override ids(c.ids);
    helper_testing::scripted_prompt prompt;
    prompt.answer = c.answer;
    const daemon_service::elevation_runner_override runner(prompt.runner());
    vexa_testing::log_catcher log;
    EXPECT_EQ(daemon_service::install_service("d", "u", "secret"), c.result);
    EXPECT_EQ(prompt.commands, (std::vector<strings>{c.command}));
    for (const std::string& line : c.lines) EXPECT_TRUE(has_line(log.lines, line)) << line;
    for (const std::string& line : log.lines) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    // Nothing was removed or installed here: that is the elevated tool's.
    EXPECT_TRUE(launchctl_.calls().empty());
    EXPECT_FALSE(fs::exists(daemon_job()));
  }
}

}  // namespace
