#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/files/fs.h"
#include "base/json/json.h"
#include "base/system/process.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "daemon/helper_service.h"
#include "daemon/installation.h"
#include "daemon/package.h"
#include "daemon_script.h"
#include "daemon_testing/platform_root.h"
#include "desktop/daemon_consent.h"
#include "peer_fixture.h"
#include "platform/elevated_run.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"

// The peer's restart request on a computer whose desktop service is not
// installed, through the plug-in's real checks, the daemon's own client and
// installation, and the test daemon under a root of the test's own. The
// local user's "Install" runs the installation's elevated command; a
// recording runner stands in for pkexec and the job manager and starts the
// test daemon as the installed service job would. The service then answers,
// the package already under the root is not sent again, and the start
// reaches the service, which makes the instance's agent file. "Not now"
// installs nothing.

namespace {

namespace fs = std::filesystem;
using strings = std::vector<std::string>;

constexpr char k_root_install_flag[] = "2020-02-04 LIB-1075 run service install as root";
constexpr char k_package[] =
    R"({"files":["resume_tool"],"commands":{"resume":{"binary":"resume_tool"}},"signature":"c2lnbmF0dXJl"})";

using peer_fakes::parsed;

class restart_install_test : public peer_fixture::socket_test {
protected:
  void SetUp() override {
    // The elevated command runs the launcher beside the bundle, which the
    // installation takes only when root owns it.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the launcher beside the bundle must be root's";
    // The host's package, and the same package as the daemon installed it.
    vexa_testing::write_file(package_path_, k_package);
    package_id_ = daemon_impl::package_id(parsed(k_package));
    const std::string installed = layout().packages_folder(package_id_);
    fs::create_directories(installed);
    vexa_testing::write_file(installed + "/vskr_daemon.json", k_package);
    vexa_testing::write_file(installed + "/resume_tool", "#!/bin/sh\nexit 0\n");
    fs::permissions(installed + "/resume_tool", fs::perms::owner_all | fs::perms::group_read |
                                                    fs::perms::group_exec | fs::perms::others_read |
                                                    fs::perms::others_exec);
    start();
  }

  // A new session whose host gives the package and, for the service's
  // runtime folder, the instance that resumes the session.
  void start() {
    open(11);
    session_->set_ready();
    if (box_) box_->state_callback_clear();
    box_ = vexa::refc_obj<daemon_script::install_dialog>(new daemon_script::install_dialog(quorjson::element()));
    box_->m_node = session_->program_root();
    ASSERT_TRUE(box_->state_callback_add("message.remote"));
    program_->script_restart(
        {{layout().runtime_path(), parsed(R"({"id":"agent1","command":"resume","opts":{"continuous":"true"}})")}},
        package_path_);
  }

  void TearDown() override {
    if (dialog_) dialog_->state_callback_clear();
    if (box_) box_->state_callback_clear();
    if (service_) {
      ::kill(service_->pid(), SIGTERM);
      int64_t status = -1;
      EXPECT_TRUE(service_->wait(60, &status));
    }
    peer_fixture::socket_test::TearDown();
  }

  static daemon_service::installation& layout() { return daemon_service::installation::get(); }

  // The local user answers the install question so.
  void user_answers(const std::string& action) {
    dialog_ = vexa::refc_obj<daemon_script::install_dialog>(
        new daemon_script::install_dialog(daemon_script::action(action)));
    dialog_->m_node = session_->desktop_node();
    ASSERT_TRUE(dialog_->state_callback_add(desktop::daemon_install_consent::k_handler));
    ASSERT_TRUE(dialog_->state_callback_add(desktop::daemon_install_consent::k_outcome_handler));
  }

  // What the installation ran with administrator rights; "granted" starts
  // the service as its job would, else the prompt was dismissed (pkexec's
  // 126).
  platform::elevated_result elevated(const strings& command) {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      elevations_.push_back(command);
    }
    if (!granted_) return {true, 126, {}};
    service_ = std::make_unique<vexa::process>(
        "env", strings{"VSKR_DAEMON_TEST_ROOT=" + folder_.path(), VSKR_DAEMON_TEST_PROGRAM, "--service"});
    service_->close_write();
    const bool up =
        vexa_testing::eventually([&] { return service_log().find("ipc initialized") != std::string::npos; });
    return {true, up ? 0 : 1, {}};
  }
  std::vector<strings> elevations() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return elevations_;
  }
  std::string service_log() const {
    const std::string path = folder_.file("vskr_daemon.out");
    return fs::exists(path) ? vexa_testing::read_file(path) : std::string();
  }
  bool logged(const std::string& line) {
    return soon([&] {
      const strings lines = log_.snapshot();
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    });
  }
  bool desktop_logged(const std::string& line) { return logged("desktop: " + line); }

  vexa_testing::temp_folder folder_;
  const daemon_testing::platform_root root_{folder_.path(), ::getuid()};
  const std::string package_path_ = folder_.file("vskr_daemon.json");
  std::string package_id_;
  bool granted_ = true;
  // The plug-in runs as a user who is not root, so the installation takes
  // the elevated road.
  const daemon_service::user_ids_override user_{{501, 501}};
  const daemon_service::elevation_runner_override runner_{[this](const strings& command) { return elevated(command); }};
  const vexa_testing::flag_switch root_install_{k_root_install_flag, true};
  vexa_testing::log_catcher log_;
  vexa::refc_obj<daemon_script::install_dialog> box_;
  vexa::refc_obj<daemon_script::install_dialog> dialog_;
  std::mutex mutex_;
  std::vector<strings> elevations_;
  std::unique_ptr<vexa::process> service_;
};

TEST_F(restart_install_test, install_brings_the_service_up_and_the_start_reaches_it) {
  user_answers("ok");
  socket_->handle_cmds(peer_fakes::fields().s("restart_init"));
  ASSERT_TRUE(desktop_logged("monitoring restart_enabled in root")) << service_log();

  const std::string launcher = vexa::dirname(vexa::get_this_dll_path()) + "/vskr_daemon";
  EXPECT_EQ(elevations(), (std::vector<strings>{{"pkexec", launcher, "--sudo", "--service-install"}}));
  const strings asked = dialog_->asked.take();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].rfind("daemon_install {", 0), 0u) << asked[0];
  EXPECT_EQ(asked[1], R"(daemon_installed {"installed":"true"})");
  // The package was there already: checked, never sent.
  const strings lines = log_.snapshot();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "daemon: checking id: " + package_id_ + " ..."), lines.end());
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "daemon: installing..."), lines.end());
  // The start reached the service: it checks the package's program and
  // keeps the instance's agent file (its log line may follow the answer).
  const std::string checked = "checking executable: " + layout().packages_folder(package_id_) + "/resume_tool";
  EXPECT_TRUE(vexa_testing::eventually([&] { return service_log().find(checked) != std::string::npos; }))
      << service_log();
  const std::string agent_file = layout().sessions_folder() + "/quor_agent_agent1.dat";
  EXPECT_TRUE(vexa_testing::eventually([&] { return fs::exists(agent_file); })) << service_log();
  EXPECT_TRUE(socket_->restart_active);
}

TEST_F(restart_install_test, not_now_installs_nothing_and_a_dismissed_prompt_nothing_either) {
  struct Case {
    std::string label;
    std::string action;
    size_t elevations;
    strings asked_after;  // besides the question
    std::string last_line;
  };
  const Case cases[] = {
      {"not now", "cancel", 0, {}, "enabling restart&resume failed - the user refused the service"},
      {"the prompt dismissed", "ok", 1, {R"(daemon_installed {"installed":"false"})"},
       "enabling restart&resume failed - no runtime"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    start();
    granted_ = false;
    user_answers(c.action);
    socket_->handle_cmds(peer_fakes::fields().s("restart_init"));
    ASSERT_TRUE(desktop_logged(c.last_line));
    EXPECT_EQ(elevations().size(), c.elevations);
    strings asked = dialog_->asked.take();
    ASSERT_FALSE(asked.empty());
    asked.erase(asked.begin());
    EXPECT_EQ(asked, c.asked_after);
    EXPECT_FALSE(service_);
    EXPECT_FALSE(socket_->restart_active);
    dialog_->state_callback_clear();
    const std::lock_guard<std::mutex> hold(mutex_);
    elevations_.clear();
  }
  // A dismissed prompt is the installation's -60006.
  const strings lines = log_.snapshot();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "daemon: install returned: 0xffff159a"), lines.end());
}

// The peer's administrator credentials are accepted and go nowhere: not into
// the log, not into the elevated command, whose prompt asks the local user.
TEST_F(restart_install_test, the_peers_credentials_are_neither_logged_nor_handed_to_the_elevation) {
  const std::string secret = "pw-77c3-secret";
  const netbuf credentials = peer_fakes::fields().s("admin_pwd").s("").b(false).s(secret).s(".").s("operator");
  user_answers("ok");
  socket_->handle_cmds(peer_fakes::fields().raw(credentials.to_string()).s("admin_pwd"));
  ASSERT_TRUE(logged("daemon: install returned: 0x0")) << service_log();
  ASSERT_TRUE(drained());
  const std::string launcher = vexa::dirname(vexa::get_this_dll_path()) + "/vskr_daemon";
  EXPECT_EQ(elevations(), (std::vector<strings>{{"pkexec", launcher, "--sudo", "--service-install"}}));
  const strings lines = log_.snapshot();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "daemon: with provided credentials"), lines.end());
  for (const std::string& line : lines) EXPECT_EQ(line.find("pw-77c3"), std::string::npos) << line;
  EXPECT_EQ(service_log().find("pw-77c3"), std::string::npos);
}

}  // namespace
