// The helper service under a real job supervisor, as root, on the real
// clock: the supervisor runs the installed jobs in its system domain and in
// the two fixture login sessions (uids 501 and 502).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/files/fs.h"
#include "daemon/commands.h"
#include "daemon/helper_service.h"
#include "daemon/launchd_jobs.h"
#include "helper_testing.h"
#include "launchd_testing/supervisor.h"
#include "platform/system_programs.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"

namespace {

namespace fs = std::filesystem;
using helper_testing::strings;

constexpr char k_service_label[] = "com.vskr_daemon.helper_service";
constexpr char k_agent_label[] = "com.vskr_daemon.helper_agent";

class RealSupervisor : public ::testing::Test {
public:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the supervisor runs jobs as root and as the session users: run as root";
    supervisor_.emplace(folder_.path());
  }

  static daemon_service::installation& layout() { return daemon_service::installation::get(); }
  std::string daemon_job() const { return osx::launchd::daemon_job_file(k_service_label); }
  std::string agent_job() const { return osx::launchd::agent_job_file(k_agent_label); }
  // The launchctl stand-in's test build, which finds the root in its
  // environment.
  strings launchctl() const {
    return {"env", "VSKR_DAEMON_TEST_ROOT=" + folder_.path(), launchd_testing::launchctl_path()};
  }

  // The fixture users have no password entry: "id" answers their uids
  // from their names ("quortest<uid>") and asks the real one for others.
  static strings id_of_fixture_users() {
    return {"sh", "-c", "case \"$2\" in quortest*) echo \"${2#quortest}\" ;; *) exec /usr/bin/id \"$@\" ;; esac",
            "id"};
  }

  // Whether the service answers version on its command socket: protocol 1.
  static bool service_answers() {
    try {
      int64_t protocol = 0;
      std::string info;
      daemon_client::default_ifc().version(protocol, info, nullptr);
      return protocol == 1;
    } catch (const vexa::exception&) {
      return false;
    }
  }
  bool job_runs(const std::string& domain, const std::string& label) const {
    for (const launchd_testing::job_process& job : supervisor_->jobs())
      if (job.domain == domain && job.label == label) return true;
    return false;
  }
  // The pids of the agent starts the supervisor noted in domain.
  std::vector<std::string> agent_starts(const std::string& domain) const {
    const std::regex started("quor_launchd: started " + std::string(k_agent_label) + " in " + domain + ": pid ([0-9]+)");
    std::vector<std::string> pids;
    const std::string log = supervisor_->log();
    for (auto at = std::sregex_iterator(log.begin(), log.end(), started); at != std::sregex_iterator(); ++at)
      pids.push_back((*at)[1]);
    return pids;
  }
  // Every agent start in the session of uid has the agent's own first line
  // with its pid in the log that the agent writes as that user.
  bool agents_started(uid_t uid, size_t count) const {
    const std::string domain = "gui/" + std::to_string(uid);
    const std::string log = launchd_testing::fixture_home(folder_.path(), uid) + "/vskr_daemon.out";
    return vexa_testing::eventually([&] {
      const std::vector<std::string> pids = agent_starts(domain);
      if (pids.size() < count || !fs::exists(log)) return false;
      const std::string lines = vexa_testing::read_file(log);
      for (const std::string& pid : pids)
        if (lines.find("daemon: --- starting " + pid + " ---") == std::string::npos) return false;
      return true;
    });
  }
  uid_t log_owner(uid_t uid) const {
    struct stat status {};
    const std::string log = launchd_testing::fixture_home(folder_.path(), uid) + "/vskr_daemon.out";
    return ::stat(log.c_str(), &status) == 0 ? status.st_uid : static_cast<uid_t>(-1);
  }

  vexa_testing::temp_folder folder_;
  daemon_testing::platform_root root_{folder_.path(), 0};
  std::optional<launchd_testing::running_supervisor> supervisor_;
};

TEST_F(RealSupervisor, InstallsRunsAndRemovesTheService) {
  const platform::system_program_override stand_in("/bin/launchctl", launchctl());
  const platform::system_program_override users("id", id_of_fixture_users());
  const daemon_service::user_ids_override root({0, 0});

  // Both jobs are written, the daemon's files copied, and the service runs.
  ASSERT_EQ(daemon_service::install_service("", "", ""), 0);
  EXPECT_TRUE(fs::is_regular_file(daemon_job()));
  EXPECT_TRUE(fs::is_regular_file(agent_job()));
  EXPECT_TRUE(fs::is_regular_file(layout().install_folder() + "/vskr_daemon"));
  EXPECT_TRUE(fs::is_regular_file(layout().install_folder() + "/" + vexa::basename(vexa::get_this_dll_path())));
  ASSERT_TRUE(vexa_testing::eventually(service_answers));
  EXPECT_TRUE(job_runs("system", k_service_label));

  // A touch of the start file starts one agent in each session, as its
  // user.
  osx::launchd::touch_watch_file(layout().install_folder() + "/agentstart");
  EXPECT_TRUE(agents_started(501, 1)) << supervisor_->log();
  EXPECT_TRUE(agents_started(502, 1)) << supervisor_->log();
  EXPECT_EQ(agent_starts("gui/501").size(), 1u);
  EXPECT_EQ(agent_starts("gui/502").size(), 1u);
  EXPECT_EQ(log_owner(501), 501u);
  EXPECT_EQ(log_owner(502), 502u);
  // Each later touch, once those agents have ended, starts one more. An
  // agent lives as long as its session, so the test ends them.
  for (const char* domain : {"gui/501", "gui/502"}) {
    for (const std::string& pid : agent_starts(domain)) ::kill(std::stoi(pid), SIGTERM);
    EXPECT_TRUE(supervisor_->wait_for_log(std::string(k_agent_label) + " in " + domain + " ended with"));
  }
  osx::launchd::touch_watch_file(layout().install_folder() + "/agentstart");
  EXPECT_TRUE(agents_started(501, 2)) << supervisor_->log();
  EXPECT_TRUE(agents_started(502, 2)) << supervisor_->log();

  // Removed in this process, both jobs are unloaded and their files gone.
  EXPECT_EQ(daemon_service::remove_service(false), 0);
  EXPECT_FALSE(fs::exists(daemon_job()));
  EXPECT_FALSE(fs::exists(agent_job()));
  EXPECT_TRUE(vexa_testing::eventually([&] { return !job_runs("system", k_service_label); }));
  EXPECT_FALSE(service_answers());

  // The second generation installs the service's job only.
  {
    vexa_testing::flag_switch second("2021-07-21 LIB-1191 raise daemon version on unix", true);
    ASSERT_EQ(daemon_service::install_service("", "", ""), 0);
    EXPECT_TRUE(fs::is_regular_file(daemon_job()));
    EXPECT_FALSE(fs::exists(agent_job()));
    EXPECT_TRUE(vexa_testing::eventually(service_answers));
  }

  // With the service's job impossible to remove, the agents' still goes.
  ASSERT_EQ(daemon_service::install_service("", "", ""), 0);
  {
    const platform::system_program_override none("/bin/launchctl", {});
    EXPECT_EQ(daemon_service::remove_service(false), 910);
    EXPECT_TRUE(fs::exists(daemon_job()));
    EXPECT_FALSE(fs::exists(agent_job()));
  }
  EXPECT_EQ(daemon_service::remove_service(false), 0);

  // Stopped by its pid, the supervisor leaves none of its jobs behind.
  EXPECT_TRUE(supervisor_->stop());
}

// The elevation path with a person at the prompt played by the test: what
// they answer decides, and a granted run is the one-shot installer.
TEST_F(RealSupervisor, ElevatedInstallBringsTheServiceUp) {
  const platform::system_program_override stand_in("/bin/launchctl", launchctl());
  const daemon_service::user_ids_override user({501, 501});
  vexa_testing::flag_switch sudo("2020-02-04 LIB-1075 run service install as root", true);

  // Dismissed: nothing is run, removed or installed.
  helper_testing::scripted_prompt dismiss;
  dismiss.answer = helper_testing::exited(126);
  {
    const daemon_service::elevation_runner_override runner(dismiss.runner());
    EXPECT_EQ(daemon_service::install_service("", "", ""), -60006);
  }
  EXPECT_EQ(dismiss.commands.size(), 1u);
  EXPECT_FALSE(fs::exists(daemon_job()));

  // Granted: pkexec's program runs as root with the test's root, and takes
  // the root path itself.
  strings granted;
  const daemon_service::elevation_runner_override runner([&](const strings& command) {
    granted = command;
    strings run{"env", "VSKR_DAEMON_TEST_ROOT=" + folder_.path(),
                "VSKR_DAEMON_TEST_LAUNCHCTL=" + vexa::quote_cmdline_unix(launchd_testing::launchctl_path()),
                "VSKR_DAEMON_TEST_FLAGS_ON=2020-02-04 LIB-1075 run service install as root"};
    run.insert(run.end(), command.begin() + 1, command.end());
    return platform::run_command(run);
  });
  EXPECT_EQ(daemon_service::install_service("", "", ""), 0);
  const std::string beside_bundle = fs::canonical(layout().command_line({}, false).front()).string();
  EXPECT_EQ(granted, (strings{"pkexec", beside_bundle, "--sudo", "--service-install"}));
  EXPECT_TRUE(fs::is_regular_file(daemon_job()));
  EXPECT_TRUE(fs::is_regular_file(agent_job()));
  EXPECT_TRUE(vexa_testing::eventually(service_answers));

  const daemon_service::user_ids_override root({0, 0});
  EXPECT_EQ(daemon_service::remove_service(false), 0);
  EXPECT_TRUE(supervisor_->stop());
}

}  // namespace
