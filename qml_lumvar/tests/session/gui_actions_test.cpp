#include "qml_lumvar/session/gui_actions.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/config/config_store.h"
#include "base/core/exception.h"
#include "base/crash/crash.h"
#include "base/files/fs.h"
#include "base/host/instant_app.h"
#include "base/json/json.h"
#include "base/log/errlog.h"
#include "base/system/process.h"
#include "common/config/configuration.h"
#include "common/plugin-host/plugin_host.h"
#include "grid_process.h"
#include "gui_session_world.h"
#include "qml_lumvar/app/gui_executor.h"
#include "qml_lumvar/app/watchdog.h"
#include "qml_lumvar/dialogs/dialog_pages.h"
#include "qml_lumvar/services/update_calls.h"
#include "qml_lumvar/session/session_options.h"
#include "qml_lumvar/startup/qml_layer_startup.h"
#include "qml_lumvar/startup/resources.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/support.h"
#include "vexa-rpt/session-mux/connection_definition.h"

namespace {

using namespace gui_session_world;

const char k_obsolete_flag[] = "2021-11-11 QUORLUMVAR-5900 ignore obsolete messages";
const char k_invite_flag[] = "2022-02-18 QUORLUMVAR-5975 add support for inviting external operators";
const char k_unattended_flag[] = "2018-06-29 QUORLUMVAR-5071 add support for unattended access";
const char k_shortcut_flag[] = "2017-11-15 QUORLUMVAR-4798 create computer shortcut on desktop";

// What the update client's fakes were asked, one line a call.
std::mutex g_update_mutex;
strings g_update_calls;

void record(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_update_mutex);
  g_update_calls.push_back(line);
}

strings recorded() {
  std::lock_guard<std::mutex> lock(g_update_mutex);
  return g_update_calls;
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (size_t i = 0; i < words.size(); ++i) text += (i == 0 ? "" : "|") + words[i];
  return "[" + text + "]";
}

vexa::fut<bool> not_run() {
  vexa::fut<bool> status;
  status.set(false);
  return status;
}

// The update client's calls record what they get; the runs answer false.
void fake_updates() {
  lumvar::update_calls& calls = lumvar::updates();
  calls.check_for_upgrades = [](const std::string& grid, bool periodical, int setting) {
    record("check_for_upgrades('" + grid + "', " + std::to_string(periodical) + ", " + std::to_string(setting) + ")");
  };
  calls.upgrade = [](bool full) { record("upgrade(" + std::to_string(full) + ")"); };
  calls.check_setup = [](std::vector<std::string> args) { record("check_setup(" + joined(args) + ")"); };
  calls.run_link = [](const std::string& grid, const std::string& link) {
    record("run_link(" + grid + ", " + link + ")");
    return not_run();
  };
  calls.run_program = [](const std::string& grid, const std::string& program, const std::vector<std::string>& args,
                         bool flag) {
    record("run_program(" + grid + ", " + program + ", " + joined(args) + ", " + std::to_string(flag) + ")");
    return not_run();
  };
}

// The sessions the actions made, as their options callbacks were made.
std::vector<cb*> g_made;

vexa::refc_obj<plugin::state_callback_proxy> recorded_options(cb& session) {
  g_made.push_back(&session);
  return lumvar_qml::make_session_options(session);
}

// Stops the sessions that the actions made, as the user's stop does, and
// waits until each has ended by itself and is gone.
bool sessions_end() {
  std::vector<vexa::object<cb>> held;
  for (cb* made : g_made) held.emplace_back(made);
  g_made.clear();
  for (vexa::object<cb>& s : held) s->stop();
  held.clear();
  return process_until([] { return lumvar_qml::counters::lumvar_session.load() == 0; });
}

// What a call failed with by vexa::exception::function of name.
std::string failed_in(const char* name) { return "failed: " + vexa::exception::function(name).description(); }

plugin_abi::state_ref root() { return plugin_abi::state_ref(plugin::get_root_state()); }

// The actions on the node "new" with the names the flags select now, as
// the start-up registers them, for the life of the object.
class actions_on_new {
public:
  actions_on_new() : actions_((the_world(), new basic_gui_actions(qt_gui_executor(false)))) {
    fake_updates();
    lumvar_qml::session_parts().make_options = &recorded_options;
    actions_->m_node = plugin_abi::state_ref(root().child("new"));
    for (const std::string& name : basic_gui_actions::registered_names()) EXPECT_TRUE(actions_->state_callback_add(name));
  }
  ~actions_on_new() { actions_->state_callback_clear(); }
  actions_on_new(const actions_on_new&) = delete;
  actions_on_new& operator=(const actions_on_new&) = delete;

  basic_gui_actions* operator->() const { return actions_.get(); }

private:
  vexa::refc_obj<basic_gui_actions> actions_;
};

// The outcome of a future: the text of its value or "failed: " and the
// failure's text.
std::string outcome(const vexa::fut<quorjson::element>& result) {
  if (!process_until([&] { return result.status() != vexa::fut_pending; })) return "pending";
  if (const vexa::exception* e = result.exception()) return "failed: " + e->description();
  return result.get().to_javascript();
}

// Fires the action as a page does: a call of "new.<name>" on the tree.
std::string fire(const std::string& name, const std::string& argument) {
  return outcome(root().call("new." + name, parsed(argument), true));
}

std::string node_text(const std::string& path) {
  quorjson::element value;
  root().try_get(path, value);
  return value.to_stdstring();
}

TEST(GuiActions, TheRegisteredNamesFollowTheFlagsAndTheInstallation) {
  struct Case {
    const char* name;
    bool obsolete;
    bool invite;
    bool shortcut;
    bool instant;
    strings names;
  };
  const strings tail = {"run_installed", "server_address", "connect_options.import", "connect_options.store",
                        "connect_options.check", "connect_options.grid_conf", "file.select", "run_external",
                        "crash", "run_external_u2f"};
  const auto with = [&](strings head, const char* install, strings last = {}) {
    head.push_back(install);
    head.insert(head.end(), tail.begin(), tail.end());
    head.insert(head.end(), last.begin(), last.end());
    return head;
  };
  const strings session = {"connect", "upgrade_check", "periodical_upgrade_check", "run_evrion"};
  const auto first = [&](strings head) {
    head.insert(head.end(), session.begin(), session.end());
    return head;
  };
  const Case cases[] = {
      {"the product's flags, installed", true, true, false, false,
       with(first({"request_code_reserve", "request_code", "resume_session", "join_invite"}), "upgrade")},
      {"every flag off, instant", false, false, false, true,
       with(first({"request_code", "resume_session"}), "install")},
      {"the shortcut on", false, false, true, false,
       with(first({"request_code", "resume_session"}), "upgrade", {"create_computer_shortcut"})},
  };
  the_world();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::flag_switch obsolete(k_obsolete_flag, c.obsolete);
    vexa_testing::flag_switch invite(k_invite_flag, c.invite);
    vexa_testing::flag_switch shortcut(k_shortcut_flag, c.shortcut);
    vexa::instant_app = c.instant;
    EXPECT_EQ(basic_gui_actions::registered_names(), c.names);
  }
  vexa::instant_app = false;
}

TEST(GuiActions, TheStartUpAttachesTheActionsToNew) {
  the_world();
  fake_updates();
  const int before = lumvar_qml::counters::qml_gui_actions.load();
  lumvar_qml::install_basic_gui_actions(root());
  EXPECT_EQ(lumvar_qml::counters::qml_gui_actions.load(), before + 1);
  EXPECT_EQ(fire("upgrade_check", "null"), "0");
  EXPECT_EQ(recorded(), strings{"check_for_upgrades('', 0, 3)"});
}

// Every action's answer to what a page may hand it, with the product's
// flags unless a case says otherwise. No failing case makes a session.
TEST(GuiActions, EachActionAnswersOrFailsWithItsTextAndNoSessionIsMadeOnFailure) {
  struct Case {
    const char* name;
    const char* action;
    const char* argument;
    std::string result;
    strings updates = {};
    const char* user = "yes";  // the local user's answer to a question
    bool invite = true;
    bool unattended = true;
    bool obsolete = true;
    bool shortcut = true;
  };
  const Case cases[] = {
      {"request_code without a grid", "request_code", R"({"auth":{}})", "failed: no grid specified"},
      {"request_code with an empty grid", "request_code", R"({"grid_conf":"","auth":{}})", "failed: no grid specified"},
      {"request_code with a grid of another type", "request_code", R"({"grid_conf":1,"auth":{}})",
       "failed: no grid specified"},
      {"request_code without auth", "request_code", R"({"grid_conf":"g"})", "failed: no auth specified"},
      {"request_code with a text", "request_code", R"("g")", "failed: no grid specified"},
      {"resume_session without a session", "resume_session", R"({"grid_conf":"g","auth":{}})",
       "failed: no session specified"},
      {"resume_session with an empty session", "resume_session", R"({"grid_conf":"g","auth":{},"session":""})",
       "failed: no session specified"},
      {"resume_session without auth", "resume_session", R"({"grid_conf":"g","session":"s"})",
       "failed: no auth specified"},
      {"join_invite without a session", "join_invite", R"({"grid_conf":"g","auth":{},"invite_webtoken":"t"})",
       "failed: no session specified"},
      {"join_invite without a token", "join_invite", R"({"grid_conf":"g","auth":{},"session":"s"})",
       "failed: no invite web token specified"},
      {"join_invite without a grid", "join_invite", R"({"auth":{},"session":"s","invite_webtoken":"t"})",
       "failed: no grid specified"},
      {"join_invite without its flag", "join_invite", R"({"grid_conf":"g","auth":{},"session":"s","invite_webtoken":"t"})",
       "failed: no handler", {}, "yes", false},
      {"connect without a code", "connect", R"({"grid_conf":"g"})", "failed: no code specified"},
      {"connect with an empty code", "connect", R"({"grid_conf":"g","code":""})", "failed: no code specified"},
      {"connect without a grid", "connect", R"({"code":"123456789"})", "failed: no grid specified"},
      {"connect with an array", "connect", R"(["g","123456789"])", "failed: no grid specified"},
      {"run_evrion without a grid", "run_evrion", R"({"link":"l"})", "failed: no grid specified"},
      {"run_evrion without a link", "run_evrion", R"({"grid_conf":"g"})", "failed: no link specified"},
      {"run_evrion without a link, flag off", "run_evrion", R"({"grid_conf":"g"})", "failed: no link specified", {},
       "yes", true, false},
      {"run_evrion allowed answers the run's status", "run_evrion", R"({"grid_conf":"g","link":"l"})", "0",
       {"run_link(g, l)"}},
      {"run_evrion allowed, flag off, answers 0 whatever the run does", "run_evrion",
       R"({"grid_conf":"g","link":"l"})", "0", {"run_link(g, l)"}, "yes", true, false},
      {"run_evrion refused runs nothing", "run_evrion", R"({"grid_conf":"g","link":"l"})",
       failed_in("run_evrion"), {}, "no"},
      {"run_evrion refused, flag off, runs nothing", "run_evrion", R"({"grid_conf":"g","link":"l"})",
       failed_in("run_evrion"), {}, "no", true, false},
      {"run_external without a grid", "run_external", R"({"program":"p","cmdline":""})", "failed: no grid specified"},
      {"run_external without a program", "run_external", R"({"grid_conf":"g","cmdline":""})",
       "failed: no program specified"},
      {"run_external without a cmdline", "run_external", R"({"grid_conf":"g","program":"p"})",
       "failed: no cmdline specified"},
      {"run_external with an array", "run_external", R"({"grid_conf":"g","program":"p","cmdline":["a b",7,"c"]})", "0",
       {"run_program(g, p, [a b|c], 1)"}},
      {"run_external with a quoted text", "run_external",
       R"({"grid_conf":"g","program":"p","cmdline":"\u0022two words\u0022 third"})", "0",
       {"run_program(g, p, [two words|third], 1)"}},
      {"run_external with a number", "run_external", R"({"grid_conf":"g","program":"p","cmdline":5})", "0",
       {"run_program(g, p, [], 1)"}},
      {"run_external with an empty text", "run_external", R"({"grid_conf":"g","program":"p","cmdline":""})", "0",
       {"run_program(g, p, [], 1)"}},
      {"upgrade_check", "upgrade_check", "null", "0", {"check_for_upgrades('', 0, 3)"}},
      {"periodical_upgrade_check weekly", "periodical_upgrade_check", "1", "0", {"check_for_upgrades('', 1, 1)"}},
      {"periodical_upgrade_check with a text", "periodical_upgrade_check", R"("1")", "0",
       {"check_for_upgrades('', 1, 3)"}},
      {"upgrade with the text true", "upgrade", R"("true")", "0", {"upgrade(1)"}},
      {"upgrade with 1", "upgrade", "1", "0", {"upgrade(1)"}},
      {"upgrade with 0", "upgrade", "0", "0", {"upgrade(0)"}},
      {"upgrade with the text false", "upgrade", R"("false")", "0", {"upgrade(0)"}},
      {"upgrade with null", "upgrade", "null", "0", {"upgrade(0)"}},
      {"upgrade with an object", "upgrade", R"({"full":1})", "0", {"upgrade(0)"}},
      {"run_installed with nothing installed", "run_installed", "null", "0"},
      {"connect_options.grid_conf of an unknown address", "connect_options.grid_conf",
       R"({"connect":"10.9.9.9","httpt_port":"443"})", R"("")"},
      {"connect_options.grid_conf of a non-object", "connect_options.grid_conf", "7", R"("")"},
      {"connect_options.store of a non-object", "connect_options.store", "[1]", "{}"},
      {"server_address without an address", "server_address", "{}",
       "failed: Failed retrieving connection parameters from server."},
      {"connect_options.check without an address", "connect_options.check", "{}", "[]"},
      {"file.select without a type", "file.select", "{}", R"({"valid":"false"})"},
      {"run_external_u2f of an empty sign request", "run_external_u2f", "{}",
       R"({"result":{"code":"INTERNAL_ERROR","description":"missing key: appId","learn_more":""}})"},
      {"create_computer_shortcut", "create_computer_shortcut", "{}", "failed: Computer id not provided"},
      {"create_computer_shortcut without its flag", "create_computer_shortcut", "{}", "failed: no handler", {}, "yes",
       true, true, true, false},
      {"request_code_reserve without its flag", "request_code_reserve", "{}", "failed: no handler", {}, "yes", true,
       true, false},
  };
  the_world();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::flag_switch invite(k_invite_flag, c.invite);
    vexa_testing::flag_switch unattended(k_unattended_flag, c.unattended);
    vexa_testing::flag_switch obsolete(k_obsolete_flag, c.obsolete);
    vexa_testing::flag_switch shortcut(k_shortcut_flag, c.shortcut);
    {
      std::lock_guard<std::mutex> lock(g_update_mutex);
      g_update_calls.clear();
    }
    const actions_on_new actions;
    const vexa::refc_obj<page_handlers> user(
        new page_handlers(root(), {"message.async"}, std::string(R"({"action":")") + c.user + "\"}"));
    const int before = lumvar_qml::next_session_id();
    EXPECT_EQ(fire(c.action, c.argument), c.result);
    EXPECT_TRUE(process_until([&] { return recorded().size() >= c.updates.size(); }));
    EXPECT_EQ(recorded(), c.updates);
    EXPECT_EQ(lumvar_qml::next_session_id(), before + 1) << "a session was made";
    EXPECT_EQ(lumvar_qml::counters::lumvar_session.load(), 0);
    user->state_callback_clear();
  }
}

TEST(GuiActions, TheLocalUserIsAskedBeforeALinkStartsAProgram) {
  the_world();
  const actions_on_new actions;
  const vexa::refc_obj<page_handlers> user(new page_handlers(root(), {"message.async"}, R"({"action":"no"})"));
  EXPECT_EQ(fire("run_evrion", R"({"grid_conf":"g","link":"quorevrion://x?cmdline=<b>a</b>&y"})"),
            failed_in("run_evrion"));
  ASSERT_EQ(user->calls().size(), 1u);
  const quorjson::element asked = parsed(user->calls()[0].substr(std::string("message.async ").size()));
  EXPECT_EQ(asked.c_get_value_auto("buttons", nullptr, std::string()), "yes|no");
  // The link is shown as text, never as markup.
  const std::string shown = asked.c_get_value_auto("text", nullptr, std::string());
  EXPECT_NE(shown.find("quorevrion://x?cmdline=&lt;b&gt;a&lt;/b&gt;&amp;y"), std::string::npos) << shown;
  EXPECT_EQ(recorded(), strings{});
  user->state_callback_clear();
}

TEST(GuiActions, AWiredActionOfAnotherPartAnswersWithItsOwnFuture) {
  vexa_testing::flag_switch shortcut(k_shortcut_flag, true);
  const actions_on_new actions;
  lumvar_qml::late_gui_actions& late = lumvar_qml::late_actions();
  const lumvar_qml::late_gui_actions built = late;
  late.run_external_u2f = [](const quorjson::element& argument) {
    vexa::fut<quorjson::element> answer;
    answer.set(parsed(R"({"u2f":)" + argument.to_javascript() + "}"));
    return answer;
  };
  late.create_computer_shortcut = [](const quorjson::element&) -> vexa::fut<quorjson::element> {
    throw vexa::exception("no desktop folder");
  };
  EXPECT_EQ(fire("run_external_u2f", R"({"challenge":"c"})"), R"({"u2f":{"challenge":"c"}})");
  EXPECT_EQ(fire("create_computer_shortcut", "{}"), "failed: no desktop folder");
  EXPECT_EQ(fire("file.select", R"({"type":"file"})"), R"({"valid":"false"})");
  late = built;
}

TEST(GuiActions, JoinInviteWithoutItsFlagAnswersNullAndMakesNoSession) {
  vexa_testing::flag_switch invite(k_invite_flag, false);
  const actions_on_new actions;
  const int before = lumvar_qml::next_session_id();
  EXPECT_TRUE(actions->handle_callback("join_invite", parsed(R"({"grid_conf":"g","auth":{},"session":"s",)"
                                                             R"("invite_webtoken":"t"})"))
                  .is_null());
  EXPECT_TRUE(actions->handle_callback("no such action", {}).is_null());
  EXPECT_EQ(lumvar_qml::next_session_id(), before + 1);
}

TEST(GuiActions, ADeclinedStartOfSessionDialogFailsTheActionWithoutASession) {
  const actions_on_new actions;
  const int before = lumvar_qml::next_session_id();
  EXPECT_EQ(vexa_testing::thrown_text([&] {
              actions->handle_callback_resume("connect", parsed(R"({"grid_conf":"g","code":"1"})"), false);
            }),
            vexa::exception::function("handle_callback_resume").description());
  EXPECT_EQ(lumvar_qml::next_session_id(), before + 1);
}

// The windows on screen now, after the events queued so far.
std::vector<QWindow*> shown_windows() {
  QCoreApplication::processEvents();
  std::vector<QWindow*> shown;
  for (QWindow* window : QGuiApplication::topLevelWindows())
    if (window->isVisible()) shown.push_back(window);
  return shown;
}

// The customization's start-of-session dialog stands between a session
// action and its session: the test writes the dialog files, the converter
// gives a page of its own, and the test answers on the dialog's node as
// the page does.
TEST(GuiActions, TheStartOfSessionDialogDecidesWhetherTheActionMakesItsSession) {
  const std::string section = "[en]\nsos_dialog=<dialog/>\n";
  const std::string other_section = "[en]\neos_dialog=<dialog/>\n";
  struct Case {
    const char* name;
    const char* action;
    std::string desk_file, client_file;  // "" for no file
    const char* eos_ok;                  // the page's answer; nullptr: no dialog shows
    bool made;                           // the action makes its session
  };
  const Case cases[] = {
      {"no dialog file", "request_code", "", "", nullptr, true},
      {"no section in the file", "request_code", other_section, "", nullptr, true},
      {"a desk's section does not ask the client", "connect", section, "", nullptr, true},
      {"the client's section does not ask the desk", "resume_session", "", section, nullptr, true},
      {"accepted", "request_code", section, "", "true", true},
      {"accepted on the client", "connect", "", section, "true", true},
      {"declined", "request_code", section, "", "false", false},
      {"done without eos.ok", "join_invite", section, "", "", false},
  };
  vexa_testing::flag_switch invite(k_invite_flag, true);
  const actions_on_new actions;
  // Put back also when a case stops the test, so that the program's later
  // tests meet no dialog of this one.
  struct restored_at_end {
    const lumvar_qml::dialog_page_calls calls = lumvar_qml::dialog_pages();
    const std::string conf_static = the_world().folder.file("resources/conf_static");
    ~restored_at_end() {
      std::filesystem::remove_all(conf_static);
      lumvar_qml::dialog_pages() = calls;
    }
  } const restored;
  const std::string& conf_static = restored.conf_static;
  lumvar_qml::dialog_pages().convert = [](const std::string&, std::map<std::string, std::string>&) {
    return std::string("import QtQuick 2.15\nItem { property string title: \"Before the session\"; width: 50; height: 20 }\n");
  };
  const std::string argument = R"({"grid_conf":"nowhere","auth":{},"session":"s","invite_webtoken":"t","code":"1"})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(conf_static);
    std::filesystem::create_directories(conf_static);
    if (!c.desk_file.empty()) vexa_testing::write_file(conf_static + "/dialogs.ini", c.desk_file);
    if (!c.client_file.empty()) vexa_testing::write_file(conf_static + "/dialogs_client.ini", c.client_file);
    const bool client = std::string(c.action) == "connect";
    const std::string path = "ss." + std::to_string(lumvar_qml::next_session_id() + 1) + (client ? "_c" : "_d");
    vexa_testing::log_catcher log({"sos_dialog: "});
    const vexa::fut<quorjson::element> result = root().call(std::string("new.") + c.action, parsed(argument), true);
    if (!c.eos_ok) {
      EXPECT_EQ(outcome(result), "\"" + path + "\"");
      EXPECT_EQ(log.snapshot(),
                strings{"sos_dialog: not showing sos: " + vexa::exception::function("run").description()});
      EXPECT_TRUE(shown_windows().empty());
      EXPECT_TRUE(sessions_end());
      continue;
    }
    ASSERT_TRUE(process_until([] { return shown_windows().size() == 1; }));
    const QPointer<QWindow> dialog(shown_windows()[0]);
    EXPECT_EQ(dialog->title(), "Before the session");
    const strings lines = log.snapshot();
    ASSERT_EQ(lines.size(), 1u);
    const std::string node = lines[0].substr(lines[0].find("dialogs.sos."));
    // The session waits for the user.
    EXPECT_EQ(result.status(), vexa::fut_pending);
    EXPECT_EQ(lumvar_qml::counters::lumvar_session.load(), 0);
    if (*c.eos_ok) root().set_string(node + ".eos.ok", c.eos_ok);
    root().call(node + ".xmldialog_done", {}, false);
    EXPECT_EQ(outcome(result), c.made ? "\"" + path + "\"" : failed_in("handle_callback_resume"));
    quorjson::element done;
    root().try_get(node + ".sos_done", done);
    EXPECT_EQ(done.to_javascript(), "1");
    EXPECT_EQ(lumvar_qml::counters::lumvar_session.load(), c.made ? 1 : 0);
    dialog->close();
    EXPECT_TRUE(process_until([&] { return dialog.isNull(); }));
    EXPECT_TRUE(sessions_end());
  }
}

TEST(GuiActions, ReservationsHandOutConsecutiveIdsThatALaterSessionTakes) {
  vexa_testing::flag_switch obsolete(k_obsolete_flag, true);
  const actions_on_new actions;
  EXPECT_EQ(fire("request_code_reserve", R"({"client":1})"), R"({"id":1,"path":"ss.1_c"})");
  EXPECT_EQ(fire("request_code_reserve", "{}"), R"({"id":2,"path":"ss.2_d"})");
  EXPECT_EQ(fire("request_code_reserve", R"({"client":"1"})"), R"({"id":3,"path":"ss.3_d"})");
  EXPECT_EQ(fire("request_code_reserve", R"({"client":0})"), R"({"id":4,"path":"ss.4_d"})");
  EXPECT_EQ(lumvar_qml::counters::lumvar_session.load(), 0);
  const std::string auth = R"("grid_conf":"nowhere","auth":{})";
  EXPECT_EQ(fire("request_code", "{" + auth + "}"), R"("ss.5_d")");
  EXPECT_EQ(fire("request_code", "{" + auth + R"(,"state_id":2})"), R"("ss.2_d")");
  EXPECT_EQ(fire("request_code", "{" + auth + R"(,"state_id":"3"})"), R"("ss.6_d")");
  {
    vexa_testing::flag_switch off(k_obsolete_flag, false);
    EXPECT_EQ(fire("request_code", "{" + auth + R"(,"state_id":4})"), R"("ss.7_d")");
  }
  EXPECT_TRUE(sessions_end());
}

// The session actions make their session through the GUI session and
// leave its arguments on its node before it starts.
TEST(GuiActions, TheSessionActionsMakeTheirSessionWithItsArguments) {
  struct Case {
    const char* name;
    const char* action;
    const char* argument;
    const char* path;
    std::map<std::string, std::string> node;  // "" for a value that must be missing
  };
  const Case cases[] = {
      {"request_code", "request_code", R"({"grid_conf":"nowhere","auth":{"username":"u"},"session":""})", "ss.1_d",
       {{"auth.username", "u"}, {"session_params.resume_session_string", ""}, {"session_params.join_invite", ""}}},
      {"resume_session", "resume_session", R"({"grid_conf":"nowhere","auth":{},"session":"resume-7"})", "ss.1_d",
       {{"session_params.resume_session_string", "resume-7"}, {"session_params.join_invite", ""}}},
      {"join_invite", "join_invite",
       R"({"grid_conf":"nowhere","auth":{"username":"u"},"session":"s-1","invite_webtoken":"token-9"})", "ss.1_d",
       {{"session_params.resume_session_string", "s-1"},
        {"session_params.join_invite", "true"},
        {"auth.invite_webtoken", "token-9"},
        {"auth.username", "u"}}},
      {"connect", "connect", R"({"grid_conf":"nowhere","code":"123456789"})", "ss.1_c",
       {{"session_params.code", "123456789"}, {"auth.username", ""}}},
  };
  vexa_testing::flag_switch invite(k_invite_flag, true);
  const actions_on_new actions;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case's session is the only one: its id counts on.
    const std::string path = std::string(c.path).replace(3, 1, std::to_string(lumvar_qml::next_session_id() + 1));
    EXPECT_EQ(fire(c.action, c.argument), "\"" + path + "\"");
    for (const auto& [key, value] : c.node) EXPECT_EQ(node_text(path + "." + key), value) << key;
    EXPECT_EQ(node_text(path + ".grid_conf"), "nowhere");
    EXPECT_TRUE(sessions_end());
  }
}

TEST(GuiActions, TheCommandLineOfARequestAppliesToItsSessionOnly) {
  const actions_on_new actions;
  EXPECT_EQ(fire("request_code", R"({"grid_conf":"nowhere","auth":{},"cmdline":"quorlumvar --session-message \u0022one text\u0022"})"),
            R"("ss.1_d")");
  EXPECT_EQ(fire("request_code", R"({"grid_conf":"nowhere","auth":{}})"), R"("ss.2_d")");
  const auto arguments = [](const std::string& path) {
    quorjson::element value;
    root().try_get(path, value);
    return value.to_javascript();
  };
  EXPECT_NE(arguments("ss.1_d.app_args").find(R"("quorlumvar","--session-message","one text"])"), std::string::npos)
      << arguments("ss.1_d.app_args");
  EXPECT_EQ(arguments("ss.2_d.app_args").find("--session-message"), std::string::npos);
  quorjson::element global;
  quor_lumvar::configuration_simple("config")->get_value("app_args", global);
  EXPECT_EQ(global.to_javascript().find("--session-message"), std::string::npos);
  EXPECT_TRUE(sessions_end());
}

TEST(GuiActions, TenOpenSessionsStopASessionActionBeforeItsDialog) {
  const actions_on_new actions;
  std::vector<vexa::object<cb>> open;
  for (int i = 0; i < 10; ++i) open.push_back(make_session(i % 2 == 0));
  vexa_testing::log_catcher log;
  for (const char* action : {"connect", "request_code"}) {
    SCOPED_TRACE(action);
    const std::string result = fire(action, R"({"grid_conf":"nowhere","code":"1","auth":{}})");
    EXPECT_NE(result.find("Maximum number of active sessions reached."), std::string::npos) << result;
  }
  EXPECT_TRUE(lines_with(log, "sos").empty());
  EXPECT_EQ(lumvar_qml::counters::lumvar_session.load(), 10);
  for (vexa::object<cb>& s : open) EXPECT_TRUE(release_and_wait(s));
}

TEST(GuiActions, StoredConnectOptionsComeBackFromTheImport) {
  const actions_on_new actions;
  EXPECT_EQ(fire("connect_options.store", R"({"connect":"relay.example.net","httpt_port":"443","count":5})"), "{}");
  const quorjson::element imported = parsed(fire("connect_options.import", "null"));
  EXPECT_EQ(imported.c_get_value_auto("connect", nullptr, std::string()), "relay.example.net");
  EXPECT_EQ(imported.c_get_value_auto("httpt_port", nullptr, std::string()), "443");
  EXPECT_EQ(imported.c_get("count"), nullptr);
  // What is not an object stores nothing.
  EXPECT_EQ(fire("connect_options.store", R"("connect")"), "{}");
  EXPECT_EQ(parsed(fire("connect_options.import", "null")).c_get_value_auto("connect", nullptr, std::string()),
            "relay.example.net");
}

TEST(GuiActions, TheGridConfigurationOfAnAddressIsTheStoredOne) {
  the_world();
  const vexa::connection_def grid("", "office", "", xstd::storage_user);
  grid.set_grid_setting("grid_id", "5");
  grid.set_grid_setting("Quor Lumvar::address", "relay.office.example");
  const actions_on_new actions;
  EXPECT_EQ(fire("connect_options.grid_conf", R"({"connect":"relay.office.example"})"), R"("office")");
  EXPECT_EQ(fire("connect_options.grid_conf", R"({"connect":"relay.other.example"})"), R"("")");
}

TEST(GuiActions, InstallStoresTheProgramsGridAsTheDefaultAndStartsTheSetUp) {
  struct Case {
    const char* name;
    const char* file;      // the stored default grid
    const char* memory;    // this process's override, "" for none
    const char* grid_conf; // the program's grid
    const char* stored_after;
    const char* read_after;
  };
  const Case cases[] = {
      {"another grid", "old", "", "new", "new", "new"},
      {"the same grid", "old", "", "old", "old", "old"},
      {"no stored default", "", "", "new", "", ""},
      {"no grid of the program", "old", "", "", "old", "old"},
      // The file's value is compared; the write drops the override.
      {"behind an override", "old", "mem", "new", "new", "new"},
      {"behind an override of the same grid", "new", "mem", "new", "new", "mem"},
  };
  const std::string key = "Quor Lumvar\\default_grid";
  vexa::instant_app = true;
  const actions_on_new actions;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(g_update_mutex);
      g_update_calls.clear();
    }
    xstd::set_config_string_ex(xstd::storage_user, key, c.file, xstd::storage_file);
    if (*c.memory) xstd::set_config_string_ex(xstd::storage_user, key, c.memory, xstd::storage_memory);
    quor_lumvar::configuration_simple("config")->set("grid_conf", c.grid_conf);
    EXPECT_EQ(fire("install", "null"), "0");
    EXPECT_TRUE(process_until([] { return !recorded().empty(); }));
    EXPECT_EQ(recorded(), strings{"check_setup([|--setup])"});
    EXPECT_EQ(vexa_testing::read_file(xstd::get_config_dir_ex(xstd::storage_user, key)), c.stored_after);
    EXPECT_EQ(xstd::get_config_string_ex(xstd::storage_user, key, nullptr), c.read_after);
    xstd::set_config_string_ex(xstd::storage_user, key, "", xstd::storage_memory);
  }
  vexa::instant_app = false;
}

// The folder that a death test's child shares with its parent: the parent
// makes it, the child, which runs the test again, finds it through the
// environment.
std::string shared_folder() {
  static const std::string folder = [] {
    if (const char* given = std::getenv("GUI_ACTIONS_SHARED")) return std::string(given);
    static vexa_testing::temp_folder made;
    ::setenv("GUI_ACTIONS_SHARED", made.path().c_str(), 1);
    return made.path();
  }();
  return folder;
}

TEST(GuiActions, RunInstalledStartsTheRecordedFileItselfAndEndsWithCodeZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string folder = shared_folder();
  // A blank in the path and shell text in the name: a shell would split
  // the one and run the other.
  const std::string program = folder + "/installed program;touch shell-ran";
  const std::string marker = folder + "/started";
  vexa_testing::write_file(program, "#!/bin/sh\necho \"$#\" > '" + marker + "'\n");
  ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
  const auto run = [&] {
    const actions_on_new actions;
    xstd::set_config_string_ex(xstd::storage_machine, lumvar_qml::get_quorlumvar_schema("::Gui"), program,
                               xstd::storage_file);
    fire("run_installed", "null");
    std::_Exit(5);  // the action came back
  };
  EXPECT_EXIT(run(), testing::ExitedWithCode(0), "");
  EXPECT_TRUE(process_until([&] { return vexa::file_exists(marker); }));
  EXPECT_EQ(vexa_testing::read_file(marker), "0\n");
  EXPECT_FALSE(vexa::file_exists(folder + "/shell-ran"));
}

TEST(GuiActions, RunInstalledOfAMissingFileAnswersZero) {
  const actions_on_new actions;
  xstd::set_config_string_ex(xstd::storage_machine, lumvar_qml::get_quorlumvar_schema("::Gui"),
                             the_world().folder.file("not there"), xstd::storage_file);
  EXPECT_EQ(fire("run_installed", "null"), "0");
}

// The desk asks for a code and the client joins with it, both through the
// actions, on the local grid that the stored grid configuration names.
TEST(GuiActions, ADeskAndAClientStartedByTheActionsMeetAndTheClientsStopEndsBoth) {
  world& w = the_world();
  net_test::grid_process grid(vexa_testing::read_file(net_test::grid_source_dir() + "/scenarios/session.json"));
  ASSERT_NE(grid.port(), 0) << grid.errors();
  const std::string address = "127.0.0.1:" + std::to_string(grid.port());
  const vexa::connection_def local("", "local", "", xstd::storage_user);
  local.set_grid_setting("grid_id", "1");
  local.set_grid_setting("Quor Lumvar::address", address);
  quor_lumvar::configuration_simple("config")->set_map(
      "app_on.load.connect", {{"connect", address}, {"force", "direct"}, {"noreadopt", "1"}, {"key_cs", grid.relay_key()}});
  (void)w;
  const actions_on_new actions;
  vexa_testing::log_catcher log;
  EXPECT_EQ(fire("request_code", R"({"grid_conf":"local","auth":{"username":"demo","password":"demo"}})"),
            R"("ss.1_d")");
  ASSERT_TRUE(process_until([] { return !node_text("ss.1_d.session_params.code").empty(); }))
      << testing::PrintToString(lines_with(log, "status: "));
  const std::string code = node_text("ss.1_d.session_params.code");
  EXPECT_EQ(fire("connect", R"({"grid_conf":"local","code":")" + code + "\"}"), R"("ss.2_c")");
  ASSERT_TRUE(process_until(
      [] { return node_text("ss.1_d.status") == "continue" && node_text("ss.2_c.status") == "continue"; }))
      << testing::PrintToString(lines_with(log, "status: "));
  // The client side answers for every session of its broadcast name.
  EXPECT_EQ(outcome(root().call("ss.2_c.stop", {}, false)), "[null]");
  EXPECT_TRUE(process_until(
      [] { return node_text("ss.1_d.status") == "disconnected" && node_text("ss.2_c.status") == "disconnected"; }))
      << testing::PrintToString(lines_with(log, "status: "));
  EXPECT_TRUE(process_until([] { return lumvar_qml::counters::lumvar_session.load() == 0; }));
}

// The crash files that a run of the crash child left in its run-time folder.
std::string minicrash_of(const std::string& runtime) {
  const std::string folder = runtime + "/quoronline";
  std::string text;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.rfind("gui_actions_crash_child.", 0) == 0 && name.size() > 10 &&
          name.compare(name.size() - 10, 10, ".minicrash") == 0)
        text += vexa_testing::read_file(folder + "/" + name);
    }
    ::closedir(dir);
  }
  return text;
}

TEST(GuiActions, EachCrashModeEndsItsProcessThroughTheCrashHandlerByItsOwnFault) {
  struct Case {
    const char* mode;
    const char* stderr_line;
    const char* exception_line;  // type, code and address of the fault
  };
  const Case cases[] = {
      {"null", "Application crash handler caught exception: 2\n", "ex:2,2,0"},       // illegal operand
      {"sig", "Application crash handler caught exception: 2\n", "ex:2,-6,0"},       // sent by the thread itself
      {"exc", "Application crash handler caught abort\n", "ex:5,65538,0"},
      {"random", "Application crash handler caught exception: 1\n", "ex:1,1,672"},  // its unmapped address
      {"stack", "Application crash handler caught exception: 1\n", "ex:1,1,0"},     // the fatal stop
      {"div", "Application crash handler caught exception: 1\n", "ex:1,1,0"},
      {"something else", "Application crash handler caught exception: 1\n", "ex:1,1,0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    vexa_testing::temp_folder runtime;
    const std::string err = runtime.file("stderr.txt");
    ASSERT_EQ(::mkdir(runtime.file("run").c_str(), 0700), 0);
    const int status = vexa::process::system(
        "/bin/sh", {"-c", "XDG_RUNTIME_DIR=\"$1\" exec \"$0\" \"$2\" 2>\"$3\"", GUI_ACTIONS_CRASH_CHILD,
                    runtime.file("run"), c.mode, err},
        60);
    EXPECT_EQ(status, -SIGKILL);
    const std::string said = vexa_testing::read_file(err);
    EXPECT_NE(said.find(c.stderr_line), std::string::npos) << said;
    const std::string mini = minicrash_of(runtime.file("run"));
    EXPECT_NE(mini.find("\n" + std::string(c.exception_line) + "\n"), std::string::npos) << mini;
  }
}

constexpr int k_killed = 77;  // the child's code when the watchdog stopped it

// The child: the GUI thread frozen by the action, and the watchdog on a
// manual clock that a driver moves in heartbeat steps, waking the check
// after each and waiting for it to wait again, until the check ends the
// process. Ends with 3 when it does not within twenty checks.
[[noreturn]] void freeze_child() {
  vexa::errlog::set_log_filter([](const char* text, int length) {
    std::fprintf(stderr, "%.*s\n", length, text);
    return 0;
  });
  vexa::x_drop_dead = [] {
    vexa::errlog::flush_quietly();
    _exit(k_killed);
  };
  vexa_testing::manual_clock clock;
  the_world();  // the application and the GUI thread's executor with the watchdog
  const actions_on_new actions;
  lumvar_qml::watchdog* dog = lumvar_qml::process_watchdog();
  if (dog == nullptr) _exit(4);
  std::thread driver([&] {
    const auto await = [](auto done) {
      for (int i = 0; i < 60000000 && !done(); ++i) std::this_thread::yield();
      if (!done()) _exit(3);
    };
    await([&] { return dog->waits() > 0; });
    const int steps = 20 * lumvar_qml::watchdog::check_ms / lumvar_qml::watchdog::heartbeat_ms;
    for (int i = 0; i < steps; ++i) {
      const int waits = dog->waits();
      clock.advance(lumvar_qml::watchdog::heartbeat_ms);
      dog->wake();
      await([&] { return dog->waits() > waits; });
    }
    _exit(3);
  });
  driver.detach();
  const vexa::fut<quorjson::element> answer = root().call("new.crash", parsed(R"("freeze")"), true);
  QCoreApplication::exec();
  _exit(answer.status() == vexa::fut_set ? 4 : 5);
}

TEST(GuiActions, AFrozenGuiThreadIsEndedByTheWatchdog) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(freeze_child(), testing::ExitedWithCode(k_killed), "watchdog: killed your process");
}

}  // namespace
