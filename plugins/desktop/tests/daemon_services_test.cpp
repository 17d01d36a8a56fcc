#include "desktop/daemon_services.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/json/json.h"
#include "base/net-buffers/packet.h"
#include "daemon_script.h"
#include "daemon_testing/platform_root.h"
#include "desktop/daemon_consent.h"
#include "desktop/seam_calls.h"
#include "peer_fixture.h"
#include "platform/system_programs.h"
#include "platform_testing/recording_stub.h"
#include "testing/support.h"

namespace {

using strings = std::vector<std::string>;

// A consent whose answer the test gives.
class scripted_consent final : public daemon_service::install_consent {
public:
  explicit scripted_consent(vexa::fut<bool> answer) : answer_(answer) {}
  vexa::fut<bool> ask() override {
    ++asked;
    if (throws) throw vexa::exception("no user");
    return answer_;
  }
  void installed(bool answering) override { told.push_back(answering); }
  int asked = 0;
  bool throws = false;
  std::vector<bool> told;

private:
  vexa::fut<bool> answer_;
};

vexa::fut<bool> answered(bool yes) {
  vexa::fut<bool> answer;
  answer.set(yes);
  return answer;
}

// Without a daemon: the checks find nothing to rely on, and the service is
// not installed without the user's word.
TEST(daemon_services, without_a_daemon_nothing_answers_and_a_refusal_installs_nothing) {
  // The daemon's socket folder is a folder of the test's own, with no
  // daemon in it.
  const vexa_testing::temp_folder folder;
  const daemon_testing::platform_root root(folder.path(), ::getuid());
  desktop::seam_calls::clear();
  EXPECT_EQ(daemon_service::default_ifc().package_file(),
            vexa::dirname(vexa::get_this_dll_path()) + "/vskr_daemon.json");

  std::string runtime = "unchanged";
  EXPECT_FALSE(daemon_service::check_agent(runtime));
  netbuf credentials;
  for (const char* field : {"user", "domain", "pw-secret"}) vexa_packet<std::string>::push(credentials, field);
  const auto refusing = std::make_shared<scripted_consent>(answered(false));
  const vexa::fut<std::string> service = daemon_service::default_ifc().ensure_service_async(credentials, refusing);
  ASSERT_TRUE(service.wait(10000, false));
  EXPECT_EQ(service.get(), "");
  EXPECT_EQ(refusing->asked, 1);
  const vexa::fut<std::string> package =
      daemon_service::default_ifc().check_package_async(folder.file("vskr_daemon.json"));
  ASSERT_TRUE(package.wait(10000, false));
  EXPECT_EQ(package.get(), "");

  int32_t number = 0;
  // The daemon's own client, and no daemon to answer it.
  EXPECT_EQ(vexa_testing::thrown_text([&] {
              daemon_client::default_ifc().start("instance1", "package1", "restart", {}, number, {});
            }),
            "cannot connect to ipc (line:99)");
  EXPECT_FALSE(osx::current_app_create());
  EXPECT_TRUE(desktop::seam_calls::noted().empty());
}

// The locker locks the console user's session when seat0 has one, else the
// display's screen saver; a refusing command fails only when asked to.
TEST(daemon_services, the_locker_locks_the_console_session_or_the_screen_saver) {
  struct Case {
    std::string label;
    bool session;
    int exit_code;
    bool throw_errors;
    bool thrown;
    std::vector<strings> session_calls;
    std::vector<strings> saver_calls;
  };
  const Case cases[] = {
      {"the console session", true, 0, true, false, {{"c7"}}, {}},
      {"no console session", false, 0, true, false, {}, {{}}},
      {"refused, only logged", true, 1, false, false, {{"c7"}}, {}},
      {"refused, thrown", false, 1, true, true, {}, {{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const vexa_testing::temp_folder folder;
    const daemon_testing::platform_root root(folder.path(), ::getuid());
    if (c.session) {
      for (const char* records : {"run/systemd/seats", "run/systemd/sessions"})
        std::filesystem::create_directories(folder.file(records));
      vexa_testing::place_file(folder.file("run/systemd/seats/seat0"), "ACTIVE=c7\nSESSIONS=c7\n");
      vexa_testing::place_file(folder.file("run/systemd/sessions/c7"),
                               "UID=501\nUSER=anna\nSEAT=seat0\nACTIVE=1\nTYPE=x11\nLEADER=1\n");
    }
    platform_testing::recording_stub lock_session(folder.path(), "lock_session");
    platform_testing::recording_stub screen_saver(folder.path(), "screen_saver");
    lock_session.script({platform_testing::stub_answer::exit(c.exit_code)});
    screen_saver.script({platform_testing::stub_answer::exit(c.exit_code)});
    const platform::system_program_override session_command("lock-session", lock_session.command());
    const platform::system_program_override saver_command("screensaver-lock", screen_saver.command());
    const std::string thrown =
        vexa_testing::thrown_text_or_none([&] { vskr::screen_locker::get().lock(c.throw_errors); });
    EXPECT_EQ(thrown != "no exception", c.thrown) << thrown;
    const auto args_of = [](const platform_testing::recording_stub& stub) {
      std::vector<strings> args;
      for (const auto& call : stub.calls()) args.push_back(call.args());
      return args;
    };
    EXPECT_EQ(args_of(lock_session), c.session_calls);
    EXPECT_EQ(args_of(screen_saver), c.saver_calls);
  }
}

// The install branch installs only after the user agreed; everything else
// answers an empty runtime without installing.
TEST(daemon_services, the_service_is_installed_only_with_consent) {
  struct Case {
    std::string label;
    bool consent;  // false: none given
    int answer;    // 1 yes, 0 no, -1 the answer fails, -2 asking throws
    bool installed;
  };
  const Case cases[] = {
      {"agreed", true, 1, true},          {"refused", true, 0, false}, {"failed answer", true, -1, false},
      {"asking throws", true, -2, false}, {"no consent", false, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    vexa::fut<bool> answer;
    if (c.answer == 1 || c.answer == 0) answer.set(c.answer == 1);
    if (c.answer == -1) answer.set_exception(vexa::exception("closed"));
    const auto consent = std::make_shared<scripted_consent>(answer);
    consent->throws = c.answer == -2;
    int installs = 0;
    const vexa::fut<std::string> runtime =
        daemon_service::install_with_consent(c.consent ? consent : nullptr, [&] {
          ++installs;
          return std::string("runtime1");
        });
    ASSERT_TRUE(runtime.wait(10000, false));
    EXPECT_EQ(runtime.get(), c.installed ? "runtime1" : "");
    EXPECT_EQ(installs, c.installed ? 1 : 0);
    EXPECT_EQ(consent->asked, c.consent ? 1 : 0);
    EXPECT_EQ(consent->told, c.installed ? std::vector<bool>{true} : std::vector<bool>{});
  }
}

TEST(daemon_services, an_installation_waits_for_the_answer_and_a_failing_one_answers_empty) {
  vexa::fut<bool> answer;
  const auto consent = std::make_shared<scripted_consent>(answer);
  const vexa::fut<std::string> runtime = daemon_service::install_with_consent(consent, []() -> std::string {
    throw vexa::exception("install returned: 0x5");
  });
  EXPECT_EQ(runtime.status(), vexa::fut_pending);
  answer.set(true);
  ASSERT_TRUE(runtime.wait(10000, false));
  EXPECT_EQ(runtime.get(), "");
  EXPECT_EQ(consent->told, std::vector<bool>{false});
}

// A replacement serves until it is replaced in turn; null puts the built-in
// objects back.
TEST(daemon_services, a_scripted_daemon_stands_in_while_it_lives) {
  desktop::seam_calls::clear();
  {
    daemon_script::daemon daemon;
    daemon.installed_runtime = "runtime1";
    EXPECT_EQ(&daemon_service::default_ifc(), static_cast<daemon_service::ifc*>(&daemon));
    EXPECT_EQ(&daemon_client::default_ifc(), static_cast<daemon_client::ifc*>(&daemon));
    EXPECT_EQ(daemon_service::default_ifc().ensure_service_async(netbuf(), nullptr).get(), "runtime1");
    EXPECT_EQ(daemon.calls.take(), strings{"ensure_service_async"});
  }
  EXPECT_EQ(daemon_service::default_ifc().package_file(),
            vexa::dirname(vexa::get_this_dll_path()) + "/vskr_daemon.json");
  EXPECT_TRUE(desktop::seam_calls::noted().empty());
}

class consent_test : public peer_fixture::socket_test {};

TEST_F(consent_test, only_an_explicit_ok_of_the_local_user_agrees) {
  open(11);
  quorjson::element text;
  text.make_string() = "ok";
  struct Case {
    std::string label;
    bool handler;
    quorjson::element answer;
    bool agreed;
  };
  const Case cases[] = {
      {"ok", true, daemon_script::action("ok"), true},
      {"cancel", true, daemon_script::action("cancel"), false},
      {"empty answer", true, quorjson::element(), false},
      {"not an object", true, text, false},
      {"no handler", false, daemon_script::action("ok"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const vexa::refc_obj<daemon_script::install_dialog> dialog(new daemon_script::install_dialog(c.answer));
    dialog->m_node = session_->desktop_node();
    if (c.handler) {
      ASSERT_TRUE(dialog->state_callback_add(desktop::daemon_install_consent::k_handler));
    }
    const auto consent = std::make_shared<desktop::daemon_install_consent>(session_, "restart_init");
    const vexa::fut<bool> agreed = consent->ask();
    ASSERT_TRUE(agreed.wait(10000, false));
    dialog->state_callback_clear();
    EXPECT_EQ(agreed.get(), c.agreed);
    EXPECT_EQ(consent->refused(), !c.agreed);
    EXPECT_EQ(dialog->asked.take(),
              c.handler ? strings{"daemon_install "
                                  R"({"expecting":"ok","request":"restart_init","text":"Operator would like to )"
                                  R"(install the desktop service with administrator rights on this computer, for )"
                                  R"(restart and resume.","title":"Install the desktop service"})"}
                        : strings{});
  }
}

// The window that asked hears how the installation went, on the same node.
TEST_F(consent_test, the_outcome_of_the_installation_reaches_the_asking_window) {
  open(11);
  const vexa::refc_obj<daemon_script::install_dialog> dialog(
      new daemon_script::install_dialog(daemon_script::action("ok")));
  dialog->m_node = session_->desktop_node();
  ASSERT_TRUE(dialog->state_callback_add(desktop::daemon_install_consent::k_handler));
  ASSERT_TRUE(dialog->state_callback_add(desktop::daemon_install_consent::k_outcome_handler));
  const auto consent = std::make_shared<desktop::daemon_install_consent>(session_, "admin_pwd");
  const vexa::fut<std::string> runtime =
      daemon_service::install_with_consent(consent, [] { return std::string("/runtime1"); });
  ASSERT_TRUE(runtime.wait(10000, false));
  EXPECT_EQ(runtime.get(), "/runtime1");
  EXPECT_TRUE(vexa_testing::eventually([&] { return dialog->asked.count() == 2; }));
  const strings asked = dialog->asked.take();
  dialog->state_callback_clear();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].rfind("daemon_install {", 0), 0u) << asked[0];
  EXPECT_EQ(asked[1], R"(daemon_installed {"installed":"true"})");
  // Without its handler (older pages) the outcome goes nowhere, quietly.
  consent->installed(false);
}

}  // namespace
