#include "qml_lumvar/session/gui_session.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <QQuickView>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/core/exception.h"
#include "base/core/object.h"
#include "base/files/fs.h"
#include "base/host/api_table.h"
#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "common/config/configuration.h"
#include "common/plugin-host/plugin_def.h"
#include "common/plugin-host/plugin_host.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "common/plugin-host/session_plugin_list.h"
#include "common/texts/tr_callback.h"
#include "core_session.h"
#include "grid_process.h"
#include "gui_session_world.h"
#include "qml_lumvar/app/gui_executor.h"
#include "qml_lumvar/startup/qml_layer_startup.h"
#include "qml_lumvar/startup/resources.h"
#include "qml_lumvar/startup/session_limit.h"
#include "qml_lumvar/startup/shutdown.h"
#include "testing/config_roots.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"
#include "vexa-rpt/session-mux/connection_definition.h"

namespace {

using namespace gui_session_world;

const char k_wait_flag[] = "2018-04-06 QUORLUMVAR-4975 wait for session handler";
const char k_obsolete_flag[] = "2021-11-11 QUORLUMVAR-5900 ignore obsolete messages";
const char k_unattended_flag[] = "2018-06-29 QUORLUMVAR-5071 add support for unattended access";
const char k_close_flag[] = "2020-12-21 QUORLUMVAR-5595 close all session dialogs before closing page windows";
const char k_resolution_flag[] = "2022-10-24 QUORLUMVAR-6145 change remote resolution v4";

TEST(GuiSession, SessionsAreNumberedFromOneAndNamedForTheirSide) {
  const vexa::object<cb> desk = make_session(false);
  const vexa::object<cb> client = make_session(true);
  EXPECT_EQ(desk->state_path(), "ss.1_d");
  EXPECT_EQ(client->state_path(), "ss.2_c");
  EXPECT_EQ(lumvar_qml::next_session_id(), 3);
  EXPECT_EQ(text_at(*desk, "status"), "init");
  EXPECT_EQ(text_at(*client, "status"), "init");
  EXPECT_EQ(desk->m_config->get("type"), "desk");
  EXPECT_EQ(client->m_config->get("type"), "client");
  EXPECT_EQ(lumvar_qml::counters::lumvar_session.load(), 2);
}

TEST(GuiSession, TheStateIdAndTheBroadcastNameFollowTheSideAndTheFlag) {
  struct Case {
    const char* name;
    bool client;
    std::string broadcast;
    int state_id;
    bool obsolete_flag;
    bool reserved_id_taken;  // else the next counter value
    std::string published_broadcast;  // "" when none is set; "*" for "b_" and the path
  };
  const Case cases[] = {
      {"reserved id", false, "", 7, true, true, ""},
      {"reserved id without the flag", false, "", 7, false, false, ""},
      {"client of its own broadcast", true, "", 0, true, false, "*"},
      {"client of a shared broadcast", true, "group", 0, true, false, "group"},
      {"desk with a broadcast", false, "group", 0, true, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::flag_switch obsolete(k_obsolete_flag, c.obsolete_flag);
    const int before = lumvar_qml::next_session_id();
    const vexa::object<cb> s = make_session(c.client, "", c.broadcast, c.state_id);
    const int id = c.reserved_id_taken ? c.state_id : before + 1;
    const std::string path = "ss." + std::to_string(id) + (c.client ? "_c" : "_d");
    EXPECT_EQ(s->state_path(), path);
    EXPECT_EQ(lumvar_qml::next_session_id(), before + (c.reserved_id_taken ? 1 : 2));
    const std::string expected = c.published_broadcast == "*" ? "b_" + path : c.published_broadcast;
    EXPECT_EQ(s->broadcast_name(), expected);
    EXPECT_EQ(s->m_config->get("session_broadcast"), expected);
  }
}

TEST(GuiSession, TheSessionTypeIsKeptOnlyWithUnattendedAccess) {
  struct Case {
    bool flag;
    const char* type;
    const char* kept;
  };
  const Case cases[] = {{true, "unattended", "unattended"}, {false, "unattended", ""}, {true, "", ""}};
  the_world();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.flag << " " << c.type);
    vexa_testing::flag_switch unattended(k_unattended_flag, c.flag);
    const vexa::object<cb> s(new cb(false, "", "", c.type, 0));
    EXPECT_EQ(s->m_config->get("session_type"), c.kept);
  }
}

TEST(GuiSession, TheGridStepNamesTheGridWithWhatTheBuilderAnswersOrNothingWhenItFails) {
  struct Case {
    const char* name;
    std::string grid;
    std::map<std::string, std::string> stored;  // both locations; none when empty
    const char* grid_conf;
    const char* connect_params;  // json text; null when unset
  };
  const Case cases[] = {
      // The builder's "not stored" answer is not looked at.
      {"a grid stored nowhere", "nowhere", {}, "nowhere", "{}"},
      {"a stored grid", "stored", {{"grid_id", "1"}, {"Quor Lumvar::address", "10.0.0.1"}}, "stored", nullptr},
      {"a stored grid without an address", "broken", {{"grid_id", "2"}}, "", nullptr},
      {"no grid", "", {}, "", nullptr},
  };
  the_world();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const xstd::StorageLocation location : {xstd::storage_user, xstd::storage_machine}) {
      const vexa::connection_def grid("", c.grid, "", location);
      for (const auto& [key, value] : c.stored) grid.set_grid_setting(key, value);
    }
    const vexa::object<cb> s = make_session(false, c.grid);
    EXPECT_EQ(s->m_config->get("grid_conf"), c.grid_conf);
    quorjson::element params;
    const bool set = s->m_config->get_value("connect_params", params);
    if (c.connect_params) {
      EXPECT_EQ(params.to_javascript(), c.connect_params);
    } else if (std::string(c.grid_conf).empty()) {
      EXPECT_FALSE(set) << params.to_javascript();
    } else {
      EXPECT_EQ(s->m_config->get("connect_params.connect"), "10.0.0.1");
    }
  }
}

TEST(GuiSession, SessionsThatCloseByThemselvesAreCounted) {
  the_world();
  const int before = lumvar_qml::g_auto_close_sessions.load();
  quor_lumvar::configuration_simple("config")->set("options.auto_close", "yes");
  const vexa::object<cb> other = make_session(false);
  EXPECT_EQ(lumvar_qml::g_auto_close_sessions.load(), before);
  quor_lumvar::configuration_simple("config")->set("options.auto_close", "true");
  const vexa::object<cb> closing = make_session(false);
  EXPECT_EQ(lumvar_qml::g_auto_close_sessions.load(), before + 1);
  lumvar_qml::g_auto_close_sessions = before;
}

TEST(GuiSession, OnlyTheLastOfTheSessionsThatCloseByThemselvesEndsTheProgram) {
  the_world();
  quor_lumvar::configuration_simple("config")->set("options.auto_close", "true");
  vexa::object<cb> first = make_session(false);
  vexa::object<cb> last = make_session(true);
  ASSERT_TRUE(release_and_wait(first));
  EXPECT_FALSE(lumvar_qml::termination_requested());
  // The end of the last one starts the program's termination, whose
  // backstop kills the process 500 ms later: it ends in a process of its
  // own, which leaves as soon as the termination is asked for (waiting for
  // the session's page to go as well can outlast the backstop under load).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        release(last);
        const int code = process_until([] { return lumvar_qml::termination_requested(); }) ? 3 : 4;
        // Without the exit handlers, which the termination's backstop
        // would race.
        std::filesystem::remove_all(the_world().folder.path());
        ::_exit(code);
      },
      testing::ExitedWithCode(3), "");
  lumvar_qml::g_auto_close_sessions = 0;
  EXPECT_TRUE(release_and_wait(last));
}

TEST(GuiSession, ConnectedAndWaitingAreNotWrittenWhileThePeerIsConnected) {
  struct Step {
    void (cb::*hook)();
    const char* status;
  };
  const Step steps[] = {
      {&cb::cb_connected, "connected"}, {&cb::cb_running, "waiting"},       {&cb::cb_session_continue, "continue"},
      {&cb::cb_connected, "continue"},  {&cb::cb_running, "continue"},      {&cb::cb_session_continue, "continue"},
      {&cb::cb_stopped, "disconnected"}, {&cb::cb_connected, "connected"}, {&cb::cb_running, "waiting"},
  };
  const vexa::object<cb> s = make_session(false);
  vexa_testing::log_catcher log;
  int i = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(i++);
    ((*s).*step.hook)();
    // The end runs on the GUI thread and writes its status twice.
    if (step.hook == &cb::cb_stopped) {
      EXPECT_TRUE(process_until([&] {
        const strings seen = statuses(log, *s);
        return std::count(seen.begin(), seen.end(), "disconnected") == 2;
      }));
    }
    EXPECT_EQ(text_at(*s, "status"), step.status);
  }
  EXPECT_EQ(statuses(log, *s), (strings{"connected", "waiting", "continue", "continue", "disconnected", "disconnected",
                                        "connected", "waiting"}));
  EXPECT_EQ(qml_lumvar_connected_counter::instances.load(), 0);
}

TEST(GuiSession, TheMarkerCountsTheConnectedSessionsUntilTheirEnd) {
  const vexa::object<cb> first = make_session(false);
  const vexa::object<cb> second = make_session(true);
  first->cb_session_continue();
  first->cb_session_continue();
  second->cb_session_continue();
  // The marker follows the status.
  EXPECT_TRUE(process_until([] { return qml_lumvar_connected_counter::instances.load() == 2; }));
  first->cb_stopped();
  EXPECT_TRUE(process_until([] { return qml_lumvar_connected_counter::instances.load() == 1; }));
}

TEST(GuiSession, ACanceledLoginIsItsStatusThenEndsTheSession) {
  vexa::object<cb> s = make_session(false);
  vexa_testing::log_catcher log;
  s->cb_rpc(netbuf::from_string("kick 1"));
  EXPECT_EQ(lines_with(log, s->m_log_name + "cb: rpc: kick 1").size(), 1u);
  s->cb_canceled();
  // No "stopped" comes after a canceled login: the end runs all the same.
  EXPECT_TRUE(process_until([&] {
    const strings seen = statuses(log, *s);
    return std::count(seen.begin(), seen.end(), "disconnected") == 2;
  }));
  EXPECT_EQ(statuses(log, *s), (strings{"canceled", "disconnected", "disconnected"}));
  EXPECT_TRUE(release_and_wait(s));
}

TEST(GuiSession, OnlyADeskWatchesItsIdleTimeWhileConnectedOnTheGuiThread) {
  static strings heard;
  lumvar_qml::session_parts().idle_watch = [](cb& s, bool start) {
    const bool gui = QThread::currentThread() == QCoreApplication::instance()->thread();
    heard.push_back(s.state_path() + (start ? " start" : " stop") + (gui ? "" : " off the GUI thread"));
  };
  lumvar_qml::session_parts().continued = [](cb& s) {
    heard.push_back(s.state_path() + " continued at " + text_at(s, "status"));
  };
  struct Case {
    bool flag;
    bool client;
    strings heard;
  };
  const Case cases[] = {
      {true, false, {"continued at init", "start", "stop"}},
      {true, true, {"continued at init"}},
      {false, false, {"continued at init"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.flag << c.client);
    vexa_testing::flag_switch idle("2020-10-21 QUORLUMVAR-5567 stop session on idle", c.flag);
    heard.clear();
    vexa::object<cb> s = make_session(c.client);
    s->cb_session_continue();
    s->cb_stopped();
    // The posted watch steps hold the session, so it ends after them.
    ASSERT_TRUE(release_and_wait(s));
    strings got;
    for (const std::string& h : heard) got.push_back(h.substr(h.find(' ') + 1));
    EXPECT_EQ(got, c.heard);
  }
}

TEST(GuiSession, MessagesAndQuestionsGoToThePagesAsynchronousMessage) {
  for (const bool close_flag : {true, false}) {
    SCOPED_TRACE(close_flag);
    vexa_testing::flag_switch close(k_close_flag, close_flag);
    const vexa::object<cb> s = make_session(false);
    const vexa::refc_obj<page_handlers> pages(new page_handlers(*s, {"message.async"}));
    s->cb_message("Limit", "<b>the relay</b> says", 3);
    const vexa::fut<quorjson::element> answer = s->cb_question("Request", "May I?", "Allow", "Deny");
    ASSERT_EQ(answer.status(), vexa::fut_set);
    EXPECT_EQ(answer.get().to_javascript(), R"({"action":"yes"})");
    const std::string message = std::string("{") + (close_flag ? R"("tag":"cpp",)" : "") +
                                R"("text":"<b>the relay</b> says","title":"Limit"})";
    EXPECT_EQ(pages->calls(),
              (strings{"message.async " + parsed(message).to_javascript(),
                       R"(message.async {"buttons":"yes|no","tag":"cpp","text":"May I?","title":"Request",)"
                       R"("titlesForButtons":{"no":"Deny","yes":"Allow"}})"}));
    pages->state_callback_clear();
  }
}

TEST(GuiSession, AConnectionErrorIsShownAndEndsTheSessionsRegistrations) {
  const vexa::object<cb> s = make_session(true);
  const vexa::refc_obj<page_handlers> pages(new page_handlers(*s, {"message.async"}));
  vexa_testing::log_catcher log;
  s->cb_connect_error("no route to the grid");
  EXPECT_EQ(text_at(*s, "status"), "error");
  EXPECT_EQ(text_at(*s, "connect.error"), "no route to the grid");
  EXPECT_EQ(pages->calls(),
            strings{R"(message.async {"text":"no route to the grid","title":"tr(main)[]Connection Error"})"});
  const strings cleared = lines_with(log, s->m_log_name);
  EXPECT_NE(std::find(cleared.begin(), cleared.end(), s->m_log_name + "cb: clearing"), cleared.end())
      << testing::PrintToString(cleared);
  EXPECT_NE(std::find(cleared.begin(), cleared.end(), s->m_log_name + "cb: cleared"), cleared.end());
  pages->state_callback_clear();
}

TEST(GuiSession, AWaitingDeskAskedToStopOnConnectStops) {
  struct Case {
    const char* name;
    const char* stop_on_connect;
    bool flag;
    bool stops;
  };
  const Case cases[] = {
      {"asked", "true", true, true},
      {"asked without the flag", "true", false, false},
      {"not asked", "1", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::flag_switch obsolete(k_obsolete_flag, c.flag);
    const vexa::object<cb> s = make_session(false);
    s->state_node().set_string("stop_on_connect", c.stop_on_connect);
    vexa_testing::log_catcher log;
    s->cb_running();
    EXPECT_EQ(text_at(*s, "status"), "waiting");
    EXPECT_EQ(lines_with(log, "session should be stopped").size(), c.stops ? 1u : 0u);
    vexa::rec_lock lock(s->m_lock);
    EXPECT_EQ(s->m_keep_running, !c.stops);
  }
}

TEST(GuiSession, TheCodeFileHoldsTheCodeAndItsPartsSeparatedByBlanks) {
  struct Case {
    const char* name;
    std::string server_number;
    std::string dbid;
    std::string content;
  };
  const Case cases[] = {
      {"with a database id", "3", "4711", "123456789 sid-1 grid-a 3 4711"},
      {"without a database id", "3", "", "123456789 sid-1 grid-a 3"},
      {"no server number, with a database id", "", "4711", "123456789 sid-1 grid-a  4711"},
      {"no server number, no database id", "", "", "123456789 sid-1 grid-a "},
  };
  const vexa::object<cb> s = make_session(false);
  vexa_testing::temp_folder folder;
  const std::string file = folder.file("code.txt");
  s->m_config->set("options.code-output-file", file);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s->cb_got_code("123456789", "sid-1", "grid-a", c.server_number, c.dbid);
    EXPECT_EQ(vexa_testing::read_file(file), c.content);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // Nothing but the file is left beside it.
  strings left;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) left.push_back(entry.path().filename());
  EXPECT_EQ(left, strings{"code.txt"});
}

TEST(GuiSession, AnUnwritableCodeFileIsLoggedAndTheCodeStillCounts) {
  const vexa::object<cb> s = make_session(false);
  vexa_testing::temp_folder folder;
  // A regular file where the folder should be.
  vexa_testing::write_file(folder.file("taken"), "x");
  const std::string file = folder.file("taken/code.txt");
  s->m_config->set("options.code-output-file", file);
  vexa_testing::log_catcher log({"got_code: "});
  s->cb_got_code("123456789", "sid-1", "grid-a", "3", "");
  EXPECT_EQ(log.snapshot(), strings{"got_code: could not write code to file: " + file});
}

TEST(GuiSession, TheCredentialsComeFromTheSessionsAuthObject) {
  struct Case {
    const char* name;
    const char* auth;  // null: none
    std::string user;
    std::string password;
  };
  const Case cases[] = {
      {"both", R"({"username":"demo","password":"secret"})", "demo", "secret"},
      {"user only", R"({"username":"demo"})", "demo", ""},
      {"none", nullptr, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexa::object<cb> s = make_session(false);
    if (c.auth) plugin::state_set(s->state_node(), "auth", parsed(c.auth));
    std::string user = "old", password = "old";
    EXPECT_TRUE(s->cb_auth(user, password));
    EXPECT_EQ(user, c.user);
    EXPECT_EQ(password, c.password);
  }
}

TEST(GuiSession, TheRemoteCommandsFollowTheFlags) {
  struct Case {
    bool unattended;
    bool resolution;
    std::map<std::string, std::string> calls;
  };
  const Case cases[] = {
      {false, false, {{"message.remote", "message.async"}}},
      {true, false, {{"message.remote", "message.async"}, {"run_evrion.remote", "run_evrion"}}},
      {false,
       true,
       {{"message.remote", "message.async"},
        {"desktop.query_resolutions.remote", "desktop.query_resolutions"},
        {"desktop.change_resolution.remote", "desktop.change_resolution"}}},
  };
  const vexa::object<cb> s = make_session(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.unattended << c.resolution);
    vexa_testing::flag_switch unattended(k_unattended_flag, c.unattended);
    vexa_testing::flag_switch resolution(k_resolution_flag, c.resolution);
    std::map<std::string, std::string> calls;
    s->cb_remote_call(calls);
    EXPECT_EQ(calls, c.calls);
  }
}

// A plug-in list packet as the server and "plugins.info" carry it.
netbuf plugin_list(const std::vector<std::map<std::string, std::string>>& entries, unsigned int count) {
  netbuf packet;
  // Read from the end: the count first, then the first entry.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) vexa::push_string_map(packet, *it);
  vexa_packet<unsigned int>::push(packet, count);
  return packet;
}

TEST(GuiSession, WithoutPlugInsFromTheServerTheShippedListServes) {
  using entries = std::vector<std::map<std::string, std::string>>;
  const entries shipped = {{{"name", "chat"}, {"version", "1"}}, {{"name", "desktop"}}};
  struct Case {
    const char* name;
    entries from_server;
    const char* file;  // "good", "truncated" or "none"
    entries listed;
    bool fell_back;
  };
  const Case cases[] = {
      {"the server's list", {{{"name", "talk"}}}, "good", {{{"name", "talk"}}}, false},
      {"the shipped list", {}, "good", shipped, true},
      {"a truncated shipped list", {}, "truncated", {}, true},
      {"no shipped list", {}, "none", {}, true},
  };
  world& w = the_world();
  const std::string file = w.folder.file("resources/plugins/plugins.info");
  std::filesystem::create_directories(w.folder.file("resources/plugins"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    if (std::string(c.file) != "none") {
      const netbuf packet = plugin_list(shipped, std::string(c.file) == "good" ? 2 : 5);
      vexa_testing::write_file(file, packet.to_string());
    }
    const vexa::object<cb> s = make_session(true);
    auto* server = new core_session::rpc_server(std::make_shared<core_session::call_log>());
    s->m_control_rpc = core_session::control_rpc_on(server);
    netbuf reply = plugin_list(c.from_server, static_cast<unsigned int>(c.from_server.size()));
    vexa_packet<long long>::push(reply, 3);
    server->reply_for(29, reply);
    vexa_testing::log_catcher log({"query_plugins: "});

    std::vector<quor_lumvar::plugin_description> list;
    s->cb_query_plugins(list);
    EXPECT_EQ(list, c.listed);
    EXPECT_EQ(log.snapshot().size(), c.fell_back ? 1u : 0u);
  }
}

TEST(GuiSession, TheDaemonPackageIsTheFileBesideTheProgram) {
  world& w = the_world();
  const vexa::object<cb> s = make_session(false);
  try {
    s->vskr_daemon_package_file();
    ADD_FAILURE() << "no file, no path";
  } catch (const vexa::exception& e) {
    EXPECT_STREQ(e.what(), "vskr_daemon_package_file");
  }
  vexa_testing::write_file(w.folder.file("resources/vskr_daemon.json"), "{}");
  EXPECT_EQ(s->vskr_daemon_package_file(), lumvar_qml::get_resource_path("", "vskr_daemon.json"));
}

TEST(GuiSession, OnlyTheClientSideTakesAttachedSessions) {
  static std::vector<std::string> heard;
  lumvar_qml::session_parts().attached = [](cb& s, const netbuf& payload) {
    heard.push_back(s.state_path() + " " + payload.to_string());
  };
  const vexa::object<cb> desk = make_session(false);
  const vexa::object<cb> client = make_session(true);
  EXPECT_THROW(desk->cb_attached_sessions(netbuf()), vexa::exception);
  client->cb_attached_sessions(netbuf::from_string("list"));
  EXPECT_EQ(heard, strings{"ss.2_c list"});
}

TEST(GuiSession, AFirstConnectWaitsForTheHandlerPageOnce) {
  world& w = the_world();
  vexa_testing::write_file(w.folder.file("resources/qml/session.qml"), "import QtQuick 2.0\nItem {}\n");
  quor_lumvar::configuration_simple("config.qml")->set("session", "qml/session.qml");
  vexa_testing::flag_switch wait(k_wait_flag, true);
  vexa_testing::log_catcher log;
  vexa::object<cb> s = make_session(false);
  ASSERT_NE(s->handler_page(), nullptr);
  const QPointer<QQuickView> page(s->handler_page());
  // The page loads from the event loop.
  EXPECT_TRUE(process_until([&] { return page->rootObject() != nullptr; }));
  EXPECT_EQ(lines_with(log, "session handler: online").size(), 1u);

  s->cb_before_connect(1);  // a reconnect waits for nothing
  EXPECT_TRUE(lines_with(log, "waiting session handler").empty());
  s->cb_before_connect(0);
  // The page's one report was taken: the second new connection waits its
  // full time, and goes on all the same.
  s->cb_before_connect(0);
  EXPECT_EQ(lines_with(log, s->m_log_name + "cb: waiting session handler").size(), 2u);
  EXPECT_EQ(lines_with(log, s->m_log_name + "cb: ok").size(), 2u);

  ASSERT_TRUE(release_and_wait(s));
  EXPECT_TRUE(process_until([&] { return page.isNull(); }));
}

TEST(GuiSession, WithoutTheFlagOrAPageTheConnectWaitsForNothing) {
  world& w = the_world();
  vexa_testing::write_file(w.folder.file("resources/qml/session.qml"), "import QtQuick 2.0\nItem {}\n");
  struct Case {
    const char* name;
    const char* page;
    bool flag;
  };
  const Case cases[] = {{"flag off", "qml/session.qml", false}, {"no page", "qml/missing.qml", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quor_lumvar::configuration_simple("config.qml")->set("session", c.page);
    vexa_testing::flag_switch wait(k_wait_flag, c.flag);
    vexa_testing::log_catcher log;
    vexa::object<cb> s = make_session(false);
    s->cb_before_connect(0);
    EXPECT_TRUE(lines_with(log, "waiting session handler").empty());
    EXPECT_TRUE(lines_with(log, "session handler: online").empty());
    EXPECT_TRUE(release_and_wait(s));
  }
}

TEST(GuiSession, TheLastReferenceEndsTheSession) {
  vexa::object<cb> s = make_session(true);
  const std::string name = s->m_log_name;
  EXPECT_EQ(lumvar_qml::counters::lumvar_session.load(), 1);
  vexa_testing::log_catcher log;
  ASSERT_TRUE(release_and_wait(s));
  EXPECT_EQ(lumvar_qml::counters::lumvar_session.load(), 0);
  EXPECT_EQ(lines_with(log, name + "cb: in").size(), 1u);
}

// Whether wanted appears in items in its order, other items between.
bool in_order(const strings& items, const strings& wanted) {
  size_t next = 0;
  for (const std::string& item : items)
    if (next < wanted.size() && item == wanted[next]) ++next;
  return next == wanted.size();
}

TEST(GuiSession, ADeskAndAClientMeetThroughTheGridAndEndTogether) {
  world& w = the_world();
  net_test::grid_process grid(vexa_testing::read_file(net_test::grid_source_dir() + "/scenarios/session.json"));
  ASSERT_NE(grid.port(), 0) << grid.errors();
  const std::string address = "127.0.0.1:" + std::to_string(grid.port());
  const auto to_grid = [&](cb& s) {
    s.m_config->set_map("connect_params", {{"connect", address},
                                           {"original", address},
                                           {"force", "direct"},
                                           {"noreadopt", "1"},
                                           {"key_cs", grid.relay_key()}});
  };
  vexa_testing::log_catcher log;
  vexa::object<cb> desk = make_session(false);
  to_grid(*desk);
  desk->m_config->set("auth.username", "demo");
  desk->m_config->set("auth.password", "demo");
  const std::string code_file = w.folder.file("code.txt");
  desk->m_config->set("options.code-output-file", code_file);
  desk->requestcode();
  ASSERT_TRUE(process_until([&] { return vexa::file_exists(code_file); })) << testing::PrintToString(statuses(log, *desk));
  const std::string code = desk->m_config->get("session_params.code");
  ASSERT_FALSE(code.empty());
  EXPECT_EQ(vexa_testing::read_file(code_file).substr(0, code.size() + 1), code + " ");

  vexa::object<cb> client = make_session(true);
  to_grid(*client);
  client->m_config->set("session_params.code", code);
  client->connect();
  ASSERT_TRUE(process_until([&] { return text_at(*desk, "status") == "continue" && text_at(*client, "status") == "continue"; }))
      << testing::PrintToString(statuses(log, *desk)) << testing::PrintToString(statuses(log, *client));
  // The marker follows the status.
  EXPECT_TRUE(process_until([] { return qml_lumvar_connected_counter::instances.load() == 2; }));

  desk->stop();
  ASSERT_TRUE(process_until(
      [&] { return text_at(*desk, "status") == "disconnected" && text_at(*client, "status") == "disconnected"; }))
      << testing::PrintToString(statuses(log, *desk)) << testing::PrintToString(statuses(log, *client));
  EXPECT_TRUE(process_until([] { return qml_lumvar_connected_counter::instances.load() == 0; }));
  for (cb* s : {desk.get(), client.get()}) {
    SCOPED_TRACE(s->state_path());
    const strings seen = statuses(log, *s);
    EXPECT_TRUE(in_order(seen, {"init", "connected", "waiting", "continue", "disconnected"})) << testing::PrintToString(seen);
    EXPECT_EQ(seen.back(), "disconnected");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "error"), 0);
  }
  EXPECT_TRUE(release_and_wait(desk));
  EXPECT_TRUE(release_and_wait(client));
}

// A port of the loopback address that nothing listens on.
int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

// Points the session with a code at a port that nothing listens on;
// false when no such port could be had.
bool to_closed_port(cb& s) {
  const int port = closed_port();
  if (port == 0) return false;
  const std::string address = "127.0.0.1:" + std::to_string(port);
  s.m_config->set_map("connect_params",
                      {{"connect", address}, {"original", address}, {"force", "direct"}, {"noreadopt", "1"}});
  s.m_config->set("session_params.code", "123456789");
  return true;
}

TEST(GuiSession, AClientThatCannotReachTheGridShowsTheErrorAndEnds) {
  vexa::object<cb> client = make_session(true);
  const vexa::refc_obj<page_handlers> pages(new page_handlers(*client, {"message.async"}, R"({"action":"ok"})"));
  ASSERT_TRUE(to_closed_port(*client));
  vexa_testing::log_catcher log;
  client->connect();
  ASSERT_TRUE(process_until([&] { return text_at(*client, "status") == "disconnected"; }))
      << testing::PrintToString(statuses(log, *client));
  const strings seen = statuses(log, *client);
  EXPECT_TRUE(in_order(seen, {"error", "disconnected"})) << testing::PrintToString(seen);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "continue"), 0);
  const std::string error = text_at(*client, "connect.error");
  EXPECT_FALSE(error.empty());
  quorjson::element shown;
  shown.get("text").make_string() = error;
  shown.get("title").make_string() = "tr(main)[]Connection Error";
  EXPECT_EQ(pages->calls(), strings{"message.async " + shown.to_javascript()});
  pages->state_callback_clear();
  EXPECT_TRUE(release_and_wait(client));
}

// A stop that comes before the connect thread has connected (here before
// the start: the thread finds it the same way) ends the session like any
// other stop: "disconnected" on its node, its registrations gone, so that
// the last reference ends it and the session count goes back.
TEST(GuiSession, ASessionStoppedBeforeItConnectsEnds) {
  struct Case {
    const char* name;
    bool client;
  };
  const Case cases[] = {{"client", true}, {"desk", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = lumvar_qml::counters::lumvar_session.load();
    vexa::object<cb> s = make_session(c.client);
    const QPointer<QQuickView> page(s->handler_page());
    ASSERT_TRUE(to_closed_port(*s));
    vexa_testing::log_catcher log;
    s->stop();
    if (c.client) {
      s->connect();
    } else {
      s->requestcode();
    }
    ASSERT_TRUE(process_until([&] { return text_at(*s, "status") == "disconnected"; }))
        << testing::PrintToString(statuses(log, *s));
    EXPECT_EQ(lines_with(log, s->m_log_name + "quorlumvar: session stopped, not connecting").size(), 1u);
    const strings seen = statuses(log, *s);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "error"), 0) << testing::PrintToString(seen);
    EXPECT_EQ(seen.back(), "disconnected");
    EXPECT_EQ(lines_with(log, s->m_log_name + "cb: cleared").size(), 1u);
    s = vexa::object<cb>();
    EXPECT_TRUE(process_until([&] { return lumvar_qml::counters::lumvar_session.load() == before && page.isNull(); }));
  }
}

}  // namespace
