#include "qml_lumvar/session/idle_timeout.h"

#include <gtest/gtest.h>

#include <QPointer>
#include <QSignalSpy>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "QtUtils/user_activity.h"
#include "base/core/object.h"
#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/session_plugin_list.h"
#include "gui_session_world.h"
#include "heard_callback.h"
#include "vexa-rpt/relay-mux/rpt_mux.h"
#include "qml_lumvar/session/gui_session.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"

namespace {

using namespace gui_session_world;

const char k_idle_flag[] = "2020-10-21 QUORLUMVAR-5567 stop session on idle";

// The watchers the time-out made, with their thresholds; the test says
// when the user is idle.
struct made_watchers {
  std::vector<QPointer<lumvar_qml::user_activity>> watchers;
  std::vector<int> thresholds;
};
made_watchers& made() {
  static made_watchers m;
  return m;
}

void record_watchers() {
  made() = made_watchers();
  lumvar_qml::make_user_activity() = [](int threshold) {
    auto* watcher = new lumvar_qml::user_activity;
    made().watchers.emplace_back(watcher);
    made().thresholds.push_back(threshold);
    return watcher;
  };
}

quorjson::element number(long long n) {
  quorjson::element e;
  e.make_number() = n;
  return e;
}

void set_times(cb& s, const quorjson::element& minutes, const quorjson::element& seconds) {
  s.state_node().settings_init();
  for (const auto& [key, value] : {std::pair{"main.session_idle_timeout", &minutes},
                                   std::pair{"main.session_idle_dialog", &seconds}}) {
    if (value->is_null()) continue;
    EXPECT_TRUE(s.state_node().settings_set(key, *value, plugin_abi::settings_origin::DefaultValue)) << key;
  }
}

// The plug-in host's part of the latest session, as the program makes it:
// the test reaches that session's program through it.
quor_lumvar::plugin_list* g_latest_plugins = nullptr;

void keep_plugin_lists() {
  the_world();  // which installs the program's own factory first
  quor_lumvar::install_session_plugins_factory([](quor_lumvar::session& owner) {
    auto made = std::make_unique<quor_lumvar::plugin_list>(owner);
    g_latest_plugins = made.get();
    return std::unique_ptr<quor_lumvar::session_plugins_i>(std::move(made));
  });
}

// Listens to the session's "chat.append" as the chat plug-in does.
vexa_abi::refc_obj<heard::recorder> chat_of_latest_session() {
  vexa_abi::refc_obj<heard::recorder> chat(new heard::recorder);
  const std::string name = "chat.append";
  EXPECT_EQ(g_latest_plugins->program()->callback_manage(xapi_in<std::string>::local(), &name, chat.get(), true), 0);
  return chat;
}

void stop_listening(const vexa_abi::refc_obj<heard::recorder>& chat) {
  const std::string name = "chat.append";
  g_latest_plugins->program()->callback_manage(xapi_in<std::string>::local(), &name, chat.get(), false);
}

std::vector<std::map<std::string, std::string>> lines_of(const heard::recorder& chat) {
  std::vector<std::map<std::string, std::string>> lines;
  for (const std::string& bytes : chat.packets) {
    netbuf packet = netbuf::from_string(bytes);
    vexa::pop_string_map(packet, lines.emplace_back());
  }
  return lines;
}

bool stopping(cb& s) {
  vexa::rec_lock lock(s.m_lock);
  return !s.m_keep_running;
}

TEST(IdleTimeout, TheTimesGiveTheWatchersThresholdAndTheQuestionsLength) {
  struct Case {
    const char* name;
    quorjson::element minutes;  // null: not set
    quorjson::element seconds;
    const char* logged;
    int threshold;  // -1: no watcher
    const char* asked;  // the question's argument; "" when it stops without one
  };
  const Case cases[] = {
      {"no time-out", {}, number(30), "timeout: 0s dialog: 30s", -1, ""},
      {"time-out 0", number(0), number(30), "timeout: 0s dialog: 30s", -1, ""},
      {"a question longer than the time-out", number(1), number(120), "timeout: 60s dialog: 120s", 1,
       "session_idle_dialog 120"},
      {"the longest question", number(20), number(700), "timeout: 1200s dialog: 700s", 600,
       "session_idle_dialog 600"},
      {"no question", number(2), number(-5), "timeout: 120s dialog: -5s", 120, ""},
  };
  record_watchers();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    made() = made_watchers();
    vexa::object<cb> s = make_session(false);
    const vexa::refc_obj<page_handlers> pages(new page_handlers(*s, {"session_idle_dialog"}, "0"));
    set_times(*s, c.minutes, c.seconds);
    vexa_testing::log_catcher log;
    lumvar_qml::watch_idle_time(*s, true);
    EXPECT_EQ(lines_with(log, s->m_log_name + "cb: session idle times " + c.logged).size(), 1u)
        << testing::PrintToString(log.snapshot());
    if (c.threshold < 0) {
      EXPECT_TRUE(made().watchers.empty());
    } else {
      ASSERT_EQ(made().thresholds, std::vector<int>{c.threshold});
      emit made().watchers[0]->active(false);
      const bool asks = std::string(c.asked) != "";
      ASSERT_TRUE(process_until([&] { return asks ? !pages->calls().empty() : stopping(*s); }));
      EXPECT_EQ(pages->calls(), asks ? strings{c.asked} : strings{});
    }
    pages->state_callback_clear();
    EXPECT_TRUE(release_and_wait(s));
  }
}

TEST(IdleTimeout, TheAnswerKeepsOrStopsTheSessionAndSaysWhy) {
  struct Case {
    const char* answer;
    bool stops;
    bool inactivity;
  };
  const Case cases[] = {{"0", false, false}, {"1", true, false}, {"2", true, true}, {R"("later")", true, true}};
  const std::vector<std::map<std::string, std::string>> note = {
      {{"header", "simple"}, {"text", "ended the session due to inactivity."}, {"translate", "true"}}};
  record_watchers();
  keep_plugin_lists();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    made() = made_watchers();
    g_latest_plugins = nullptr;
    vexa::object<cb> s = make_session(false);
    ASSERT_NE(g_latest_plugins, nullptr) << "the session made no plug-in list";
    const vexa_abi::refc_obj<heard::recorder> chat = chat_of_latest_session();
    const vexa::refc_obj<page_handlers> pages(new page_handlers(*s, {"session_idle_dialog"}, c.answer));
    set_times(*s, number(1), number(30));
    vexa_testing::log_catcher log;
    lumvar_qml::watch_idle_time(*s, true);
    ASSERT_EQ(made().watchers.size(), 1u);
    emit made().watchers[0]->active(false);
    ASSERT_TRUE(process_until([&] { return !lines_with(log, "session_idle_dialog stops: ").empty(); }));
    EXPECT_EQ(stopping(*s), c.stops);
    EXPECT_EQ(s->m_ended_by_inactivity.load(), c.inactivity);
    EXPECT_EQ(pages->calls(), strings{"session_idle_dialog 30"});
    // Only an end for inactivity tells the peer in the chat why.
    EXPECT_EQ(lines_of(*chat.get()), c.inactivity ? note : decltype(note){});
    stop_listening(chat);
    if (!c.stops) {
      // Going on, the next idle time asks again; the user's return asks
      // nothing.
      emit made().watchers[0]->active(true);
      emit made().watchers[0]->active(false);
      EXPECT_EQ(pages->calls().size(), 2u);
    }
    pages->state_callback_clear();
    EXPECT_TRUE(release_and_wait(s));
  }
}

TEST(IdleTimeout, ARunningFileTransferKeepsTheSession) {
  record_watchers();
  vexa::object<cb> s = make_session(false);
  const vexa::refc_obj<page_handlers> pages(new page_handlers(*s, {"session_idle_dialog"}, "0"));
  set_times(*s, number(1), number(30));
  lumvar_qml::watch_idle_time(*s, true);
  ASSERT_EQ(made().watchers.size(), 1u);
  s->state_node().set_int("filexfer.active_net", 1);
  emit made().watchers[0]->active(false);
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_TRUE(pages->calls().empty());
  s->state_node().set_int("filexfer.active_net", 0);
  emit made().watchers[0]->active(false);
  EXPECT_TRUE(process_until([&] { return pages->calls().size() == 1; }));
  pages->state_callback_clear();
  EXPECT_TRUE(release_and_wait(s));
}

// Answers "session_idle_dialog" only when the test says.
class held_question final : public plugin::state_callback_proxy {
public:
  explicit held_question(const cb& s) {
    m_node = s.state_node();
    EXPECT_TRUE(state_callback_add("session_idle_dialog"));
  }
  vexa::fut<quorjson::element> handle_callback_ex(const std::string&, const quorjson::element&) override {
    asked = true;
    return answer;
  }
  vexa::fut<quorjson::element> answer;
  std::atomic<bool> asked{false};
};

TEST(IdleTimeout, TheEndOfTheDesksSessionStopsTheWatchAndALateAnswerIsIgnored) {
  vexa_testing::flag_switch idle(k_idle_flag, true);
  record_watchers();
  vexa::object<cb> s = make_session(false);
  const vexa::refc_obj<held_question> question(new held_question(*s));
  set_times(*s, number(1), number(30));
  s->cb_session_continue();
  ASSERT_TRUE(process_until([] { return made().watchers.size() == 1; }));
  emit made().watchers[0]->active(false);
  ASSERT_TRUE(question->asked.load());
  vexa_testing::log_catcher log;
  s->clear_callbacks();
  EXPECT_TRUE(process_until([] { return made().watchers[0].isNull(); }));
  question->answer.set(number(2));
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_TRUE(lines_with(log, "session_idle_dialog stops").empty());
  EXPECT_FALSE(stopping(*s));
  question->state_callback_clear();
  EXPECT_TRUE(release_and_wait(s));
}

// The program's own factory, kept before the cases replace it.
const lumvar_qml::user_activity_factory g_system_watchers = lumvar_qml::make_user_activity();

TEST(IdleTimeout, TheDefaultWatcherFollowsTheSystemsIdleTime) {
  the_world();
  const char* display = std::getenv("DISPLAY");
  const std::string saved = display ? display : "";
  // A display number no server has: the system's watcher stays quiet.
  setenv("DISPLAY", "unix:99999", 1);
  vexa_testing::log_catcher log({"user_activity:"});
  const std::unique_ptr<lumvar_qml::user_activity> watcher(g_system_watchers(300));
  ASSERT_NE(watcher, nullptr);
  auto* system = watcher->findChild<qt_utils::UserActivity*>();
  ASSERT_NE(system, nullptr);
  QSignalSpy active(watcher.get(), &lumvar_qml::user_activity::active);
  EXPECT_TRUE(process_until([&log] { return !log.snapshot().empty(); }));
  if (display)
    setenv("DISPLAY", saved.c_str(), 1);
  else
    unsetenv("DISPLAY");
  EXPECT_EQ(log.snapshot(), (strings{"user_activity: no idle time, not watching: no X display"}));
  EXPECT_EQ(active.count(), 0);

  // What the system's watcher says, the session's hears.
  emit system->active(false);
  ASSERT_EQ(active.count(), 1);
  EXPECT_FALSE(active[0][0].toBool());
}

}  // namespace
