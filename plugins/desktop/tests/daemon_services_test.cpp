#include "desktop/daemon_services.h"

#include <gtest/gtest.h>
#include <unistd.h>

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
  int asked = 0;
  bool throws = false;

private:
  vexa::fut<bool> answer_;
};

vexa::fut<bool> answered(bool yes) {
  vexa::fut<bool> answer;
  answer.set(yes);
  return answer;
}

// Without the daemon: the plug-in's calls are noted, credentials never
// are, and every answer is the one of a computer that has no daemon.
TEST(daemon_services, without_the_daemon_every_call_is_noted_and_finds_nothing) {
  // The daemon's socket folder is a folder of the test's own, with no
  // daemon in it.
  const vexa_testing::temp_folder folder;
  const daemon_testing::platform_root root(folder.path(), ::getuid());
  desktop::seam_calls::clear();
  EXPECT_EQ(daemon_service::default_ifc().package_file(),
            vexa::dirname(vexa::get_this_dll_path()) + "/vskr_daemon.json");

  netbuf credentials;
  for (const char* field : {"user", "domain", "pw-secret"}) vexa_packet<std::string>::push(credentials, field);
  const vexa::fut<std::string> service =
      daemon_service::default_ifc().ensure_service_async(credentials, std::make_shared<scripted_consent>(answered(true)));
  ASSERT_TRUE(service.wait(10000, false));
  EXPECT_EQ(service.get(), "");
  const vexa::fut<std::string> package = daemon_service::default_ifc().check_package_async("/p/vskr_daemon.json");
  ASSERT_EQ(package.status(), vexa::fut_set);
  EXPECT_EQ(package.get(), "");

  int32_t number = 0;
  // The daemon's own client, and no daemon to answer it.
  EXPECT_EQ(vexa_testing::thrown_text([&] {
              daemon_client::default_ifc().start("instance1", "package1", "restart", {}, number, {});
            }),
            "cannot connect to ipc (line:99)");
  vskr::screen_locker::get().lock(false);
  EXPECT_FALSE(osx::current_app_create());

  EXPECT_EQ(desktop::seam_calls::noted(),
            (strings{"daemon_service ensure_service_async with credentials", "daemon_service install",
                     "daemon_service check_package_async /p/vskr_daemon.json",
                     "screen_locker lock"}));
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
  }
}

TEST(daemon_services, an_installation_waits_for_the_answer_and_a_failing_one_answers_empty) {
  vexa::fut<bool> answer;
  const vexa::fut<std::string> runtime =
      daemon_service::install_with_consent(std::make_shared<scripted_consent>(answer), []() -> std::string {
        throw vexa::exception("install returned: 0x5");
      });
  EXPECT_EQ(runtime.status(), vexa::fut_pending);
  answer.set(true);
  ASSERT_TRUE(runtime.wait(10000, false));
  EXPECT_EQ(runtime.get(), "");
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

}  // namespace
