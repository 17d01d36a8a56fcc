#include "qml_lumvar/session/session_end.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPointer>
#include <QQuickView>
#include <QWindow>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/core/exception.h"
#include "base/core/object.h"
#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/fut.h"
#include "common/config/configuration.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "common/settings/settings.h"
#include "gui_session_world.h"
#include "qml_lumvar/session/gui_session.h"
#include "qml_lumvar/startup/qml_layer_startup.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"
#include "vexa-rpt/relay-mux/rpt_mux.h"

namespace {

using namespace gui_session_world;
using string_map = std::map<std::string, std::string>;

const char k_headless_flag[] = "2017-12-28 QUORLUMVAR-4868 dont show eos when headless";
const char k_recording_flag[] = "2020-01-21 QUORLUMVAR-2931 show recording dialog when session recording stops";
const char k_idle_flag[] = "2020-10-21 QUORLUMVAR-5567 stop session on idle";
const char k_translate_flag[] = "2021-11-08 QUORLUMVAR-5895 fix untranslated inactivity dialog";

// The converter and the page writer of the dialog, recording what they
// were handed.
struct dialog_recorder {
  std::mutex mutex;
  std::vector<std::string> descriptions;
  std::vector<string_map> substitutions;
  std::vector<std::string> saved;
  string_map fields{{"survey.rating", "5"}, {"comment", "fine"}};
  std::string qml = "import QtQuick 2.0\nItem { objectName: \"eos\" }\n";
  std::string page = "qml_runtime/dlg1.qml";
};
dialog_recorder& recorder() {
  static dialog_recorder r;
  return r;
}

void record_dialogs() {
  lumvar_qml::dialog_pages().convert = [](const std::string& description, string_map& texts) {
    dialog_recorder& r = recorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.descriptions.push_back(description);
    r.substitutions.push_back(texts);
    if (r.qml == "throw") throw vexa::exception("xml_dialog_2_qml");
    texts = r.fields;
    return r.qml;
  };
  lumvar_qml::dialog_pages().save = [](const std::string& qml) {
    dialog_recorder& r = recorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.saved.push_back(qml);
    return r.page;
  };
}

// The session's queued session data, each packet as its name and map.
std::vector<std::pair<std::string, string_map>> queued(cb& s) {
  std::vector<netbuf> packets;
  {
    vexa::rec_lock lock(s.m_lock);
    packets = s.m_results;
  }
  std::vector<std::pair<std::string, string_map>> found;
  for (netbuf packet : packets) {
    string_map values;
    vexa::pop_string_map(packet, values);
    std::string name;
    vexa_packet<std::string>::pop(packet, name);
    found.emplace_back(name, values);
  }
  return found;
}

bool disconnected_twice(const vexa_testing::log_catcher& log, const cb& s) {
  const strings seen = statuses(log, s);
  return std::count(seen.begin(), seen.end(), "disconnected") == 2;
}

// Answers "chat.transcript" with a transcript; the other names as the
// session pages do, recording each call.
quorjson::element transcript_answer(const std::string& html) {
  quorjson::element e;
  e.make_string() = html;
  return e;
}

const char k_transcript[] = "<b>Anna</b>: say \"hi\" \\ } \nbye";

struct Ending {
  const char* name;
  const char* description;  // "options.eos_dialog"
  int send_chat;
  int headless;
  bool headless_flag;
  const char* silent;     // "session_params.shutdown_silent"
  const char* restored;   // "session_params.__restore_connection__"
  bool dialog_shown;
  bool chat_saved;
  const char* log_line;   // one the end logs
};

TEST(SessionEnd, TheEndShowsTheDialogAndSavesTheChatAsTheSessionsValuesSay) {
  const Ending cases[] = {
      {"dialog and chat", "<dialog/>", 1, 0, true, "", "", true, true,
       "setting wait for EOS: true, send chat: 1 headless_mode: 0"},
      {"dialog without chat", "<dialog/>", 0, 0, true, "", "", true, false, "saving eos"},
      {"silent shutdown", "<dialog/>", 1, 0, true, "true", "", false, false, "silent shutdown: ignore eos dialog"},
      {"restored connection", "<dialog/>", 1, 0, true, "false", "true", false, false,
       "restored connection: ignore eos dialog"},
      {"headless", "<dialog/>", 1, 1, true, "", "", false, true,
       "setting wait for EOS: true, send chat: 1 headless_mode: 1"},
      {"headless without the flag", "<dialog/>", 0, 1, false, "", "", true, false, "attached to session page"},
      {"chat only", "", 1, 0, true, "", "", false, true, "saving chat"},
      {"nothing to see to", "", 0, 0, true, "", "", false, false,
       "setting wait for EOS: false, send chat: 0 headless_mode: 0"},
  };
  record_dialogs();
  for (const Ending& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::flag_switch headless(k_headless_flag, c.headless_flag);
    {
      std::lock_guard<std::mutex> lock(recorder().mutex);
      recorder().descriptions.clear();
      recorder().substitutions.clear();
      recorder().saved.clear();
    }
    vexa::object<cb> s = make_session(false);
    const vexa::refc_obj<page_handlers> pages(
        new page_handlers(*s, {"chat.transcript", "finalize_eos"}, transcript_answer(k_transcript).to_javascript()));
    vexa_testing::log_catcher log;
    s->cb_session_continue();
    s->state_node().set_string("options.eos_dialog", c.description);
    s->state_node().set_int("options.send_chat_transcript", c.send_chat);
    s->state_node().set_int("headless_mode", c.headless);
    s->state_node().set_string("session_params.shutdown_silent", c.silent);
    s->state_node().set_string("session_params.__restore_connection__", c.restored);
    s->cb_stopped();

    if (c.dialog_shown) {
      ASSERT_TRUE(process_until([&] { return pages->calls().size() == 2; })) << testing::PrintToString(pages->calls());
      EXPECT_EQ(text_at(*s, "running_eos"), "true");
      EXPECT_EQ(cb::dialog_callback::instances.load(), 1);
      EXPECT_EQ(pages->calls()[1], R"(finalize_eos "qml_runtime/dlg1.qml")");
      {
        std::lock_guard<std::mutex> lock(recorder().mutex);
        EXPECT_EQ(recorder().descriptions, strings{c.description});
        EXPECT_EQ(recorder().saved, strings{recorder().qml});
        ASSERT_EQ(recorder().substitutions.size(), 1u);
        EXPECT_EQ(recorder().substitutions[0].at("@CHAT_TRANSCRIPT@"), k_transcript);
      }
      EXPECT_EQ(s->state_node().get("eos.data").to_javascript(),
                R"({"comment":{"k":"comment","v":"fine"},"survey_rating":{"k":"survey.rating","v":"5"}})");
      // The page, as our dialog components do.
      plugin::state_set(s->state_node(), "eos",
                        parsed(R"({"results":"survey","data":{"a":{"k":"rating","v":"4"},"b":{"k":"why","v":"x"}}})"));
      const vexa::fut<quorjson::element> done = s->state_node().call("xmldialog_done", {}, false);
      EXPECT_EQ(done.status(), vexa::fut_set);
    }
    ASSERT_TRUE(process_until([&] { return disconnected_twice(log, *s); })) << testing::PrintToString(statuses(log, *s));
    EXPECT_EQ(lines_with(log, s->m_log_name + "cb: " + c.log_line).size(), 1u) << testing::PrintToString(log.snapshot());
    // Finalize ran exactly when there was something to save.
    EXPECT_EQ(text_at(*s, "running_eos"), c.dialog_shown || c.chat_saved ? "false" : "");
    EXPECT_EQ(cb::dialog_callback::instances.load(), 0);

    std::vector<std::pair<std::string, string_map>> wanted;
    if (c.dialog_shown) wanted.push_back({"survey", {{"rating", "4"}, {"why", "x"}}});
    if (c.chat_saved) wanted.push_back({"desk_chat", {{"CHAT_TRANSCRIPT", k_transcript},
                                                      {"CHAT_TRANSCRIPT_PLAIN", "Anna: say \"hi\" \\ } \nbye"}}});
    EXPECT_EQ(queued(*s), wanted);
    // Nothing but the transcript and the dialog page was asked for.
    const strings calls = pages->calls();
    EXPECT_EQ(calls.size(), c.dialog_shown ? 2u : 1u) << testing::PrintToString(calls);
    pages->state_callback_clear();
    EXPECT_TRUE(release_and_wait(s));
  }
}

TEST(SessionEnd, ASessionThatNeverMetItsPeerDisconnectsAtOnceWithoutAskingForTheChat) {
  record_dialogs();
  vexa::object<cb> s = make_session(true);
  s->state_node().set_string("options.eos_dialog", "<dialog/>");
  s->state_node().set_int("options.send_chat_transcript", 1);
  vexa_testing::log_catcher log;
  s->cb_stopped();
  ASSERT_TRUE(process_until([&] { return disconnected_twice(log, *s); })) << testing::PrintToString(statuses(log, *s));
  EXPECT_TRUE(lines_with(log, "setting wait for EOS").empty());
  EXPECT_EQ(lines_with(log, s->m_log_name + "cb: disconnecting").size(), 1u);
  EXPECT_TRUE(queued(*s).empty());
  EXPECT_EQ(qml_lumvar_connected_counter::instances.load(), 0);
  EXPECT_TRUE(release_and_wait(s));
}

TEST(SessionEnd, AFailedTranscriptEndsTheSessionWithoutTheDialog) {
  record_dialogs();
  vexa::object<cb> s = make_session(false);
  // No page serves "chat.transcript".
  vexa_testing::log_catcher log;
  s->cb_session_continue();
  s->state_node().set_string("options.eos_dialog", "<dialog/>");
  s->state_node().set_int("options.send_chat_transcript", 1);
  s->cb_stopped();
  ASSERT_TRUE(process_until([&] { return disconnected_twice(log, *s); })) << testing::PrintToString(statuses(log, *s));
  EXPECT_EQ(lines_with(log, s->m_log_name + "cb: chat err: ").size(), 1u);
  EXPECT_TRUE(lines_with(log, "session finalize").empty());
  EXPECT_TRUE(queued(*s).empty());
  // The dialog's handler stays until the session's node goes.
  EXPECT_TRUE(release_and_wait(s));
}

// Holds the box of "message.async" open until the test closes it.
class held_box final : public plugin::state_callback_proxy {
public:
  explicit held_box(const cb& s) {
    m_node = s.state_node();
    EXPECT_TRUE(state_callback_add("message.async"));
  }
  vexa::fut<quorjson::element> handle_callback_ex(const std::string&, const quorjson::element&) override {
    return answer;
  }
  vexa::fut<quorjson::element> answer;
};

TEST(SessionEnd, AnOpenConnectionErrorBoxHoldsTheDisconnectUntilItCloses) {
  vexa::object<cb> s = make_session(true);
  const vexa::refc_obj<held_box> box(new held_box(*s));
  vexa_testing::log_catcher log;
  s->cb_connect_error("no route");
  s->cb_stopped();
  // The end decision and the failed transcript are through; the box is not.
  ASSERT_TRUE(process_until([&] { return !lines_with(log, s->m_log_name + "cb: clearing").empty(); }));
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(text_at(*s, "status"), "error");
  box->answer.set(parsed(R"({"action":"ok"})"));
  ASSERT_TRUE(process_until([&] { return disconnected_twice(log, *s); })) << testing::PrintToString(statuses(log, *s));
  box->state_callback_clear();
  EXPECT_TRUE(release_and_wait(s));
}

TEST(SessionEnd, ADialogThatCannotBeShownStillSavesTheChat) {
  record_dialogs();
  struct Case {
    const char* name;
    const char* qml;   // the converter's answer; "throw": it fails
    const char* page;  // the writer's answer
    bool fields_saved;  // the converter's fields, under the default name
  };
  const Case cases[] = {{"no page written", "Item {}", "", true}, {"the converter fails", "throw", "", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder().qml = c.qml;
    recorder().page = c.page;
    vexa::object<cb> s = make_session(false);
    const vexa::refc_obj<page_handlers> pages(
        new page_handlers(*s, {"chat.transcript", "finalize_eos"}, transcript_answer("hi").to_javascript()));
    vexa_testing::log_catcher log;
    s->cb_session_continue();
    s->state_node().set_string("options.eos_dialog", "<dialog/>");
    s->state_node().set_int("options.send_chat_transcript", 1);
    s->cb_stopped();
    ASSERT_TRUE(process_until([&] { return disconnected_twice(log, *s); })) << testing::PrintToString(statuses(log, *s));
    std::vector<std::pair<std::string, string_map>> wanted;
    if (c.fields_saved) wanted.push_back({"results", recorder().fields});
    wanted.push_back({"desk_chat", {{"CHAT_TRANSCRIPT", "hi"}, {"CHAT_TRANSCRIPT_PLAIN", "hi"}}});
    EXPECT_EQ(queued(*s), wanted);
    EXPECT_EQ(pages->calls(), strings{"chat.transcript null"});
    EXPECT_EQ(text_at(*s, "running_eos"), "false");
    EXPECT_EQ(cb::dialog_callback::instances.load(), 0);
    pages->state_callback_clear();
    EXPECT_TRUE(release_and_wait(s));
  }
  recorder().qml = "Item {}";
  recorder().page = "qml_runtime/dlg1.qml";
}

TEST(SessionEnd, ASessionWithoutChatHandsTheConverterNoSubstitutions) {
  record_dialogs();
  recorder().substitutions.clear();
  vexa::object<cb> s = make_session(false);
  const vexa::refc_obj<page_handlers> pages(new page_handlers(*s, {"chat.transcript", "finalize_eos"}, R"("")"));
  vexa_testing::log_catcher log;
  s->cb_session_continue();
  s->state_node().set_string("options.eos_dialog", "<dialog/>");
  s->cb_stopped();
  ASSERT_TRUE(process_until([&] { return pages->calls().size() == 2; }));
  {
    std::lock_guard<std::mutex> lock(recorder().mutex);
    ASSERT_EQ(recorder().substitutions.size(), 1u);
    EXPECT_TRUE(recorder().substitutions[0].empty());
  }
  s->state_node().call("xmldialog_done", {}, false);
  ASSERT_TRUE(process_until([&] { return disconnected_twice(log, *s); }));
  // The page wrote no "eos" of its own: the fields it was given are saved.
  EXPECT_EQ(queued(*s), (std::vector<std::pair<std::string, string_map>>{{"results", recorder().fields}}));
  pages->state_callback_clear();
  EXPECT_TRUE(release_and_wait(s));
}

TEST(SessionEnd, TheInactivityNoteComesOnlyWhenTheIdleTimeOutEndedTheSession) {
  struct Case {
    const char* name;
    bool idle_flag;
    bool translate_flag;
    bool ended_by_inactivity;
    int headless;
    const char* message;  // "" for none
  };
  const Case cases[] = {
      {"translated", true, true, true, 0,
       R"(message.async {"text":"tr(main)The session ended because of inactivity.","title":"tr(main)Connection Closed"})"},
      {"untranslated", true, false, true, 0,
       R"(message.async {"text":"The session ended because of inactivity.","title":"Connection Closed"})"},
      {"ended otherwise", true, true, false, 0, ""},
      {"headless", true, true, true, 1, ""},
      {"without the time-out", false, true, true, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::flag_switch idle(k_idle_flag, c.idle_flag);
    vexa_testing::flag_switch translate(k_translate_flag, c.translate_flag);
    vexa_testing::flag_switch close("2020-12-21 QUORLUMVAR-5595 close all session dialogs before closing page windows",
                                    false);
    vexa::object<cb> s = make_session(true);
    const vexa::refc_obj<page_handlers> pages(new page_handlers(*s, {"message.async"}));
    vexa_testing::log_catcher log;
    s->cb_session_continue();
    s->state_node().set_int("headless_mode", c.headless);
    s->m_ended_by_inactivity = c.ended_by_inactivity;
    s->cb_stopped();
    ASSERT_TRUE(process_until([&] { return disconnected_twice(log, *s); }));
    EXPECT_EQ(pages->calls(), std::string(c.message).empty() ? strings{} : strings{c.message});
    pages->state_callback_clear();
    EXPECT_TRUE(release_and_wait(s));
  }
}

TEST(SessionEnd, TheEndOfTheRegisteredLinkedSessionTellsThePagesToSwitch) {
  struct Case {
    const char* name;
    std::string registered;  // "*": this session's path
    bool switched;
  };
  const Case cases[] = {{"registered", "*", true}, {"another registered", "ss.9_c", false}, {"none", "", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa::object<cb> s = make_session(true, "", "window-1");
    const vexa::refc_obj<page_handlers> pages(new page_handlers(*s, {"attached_switch"}));
    s->m_config->set("session_params.sid_string", "sid-7");
    const std::string registered = c.registered == "*" ? s->state_path() : c.registered;
    quor_lumvar::configuration_simple("window-1")->erase_value("sid-7");
    if (!registered.empty()) quor_lumvar::configuration_simple("window-1")->set("sid-7", registered);
    vexa_testing::log_catcher log;
    s->cb_stopped();
    ASSERT_TRUE(process_until([&] { return disconnected_twice(log, *s); }));
    EXPECT_EQ(pages->calls(), c.switched ? strings{R"(attached_switch "window-1")"} : strings{});
    EXPECT_EQ(quor_lumvar::configuration_simple("window-1")->get("sid-7"), c.switched ? "" : registered);
    pages->state_callback_clear();
    EXPECT_TRUE(release_and_wait(s));
  }
}

TEST(SessionEnd, TheDialogDescriptionComesFromTheSidesFileEachTimeThePeerConnects) {
  world& w = the_world();
  std::filesystem::create_directories(w.folder.file("resources/conf_static"));
  vexa_testing::write_file(w.folder.file("resources/conf_static/dialogs.ini"), "[en]\neos_dialog=<desk/>\n");
  vexa_testing::write_file(w.folder.file("resources/conf_static/dialogs_client.ini"), "[en]\nother=x\n");
  vexa_testing::log_catcher log;
  vexa::object<cb> desk = make_session(false);
  vexa::object<cb> client = make_session(true);
  desk->cb_session_continue();
  client->cb_session_continue();
  EXPECT_EQ(text_at(*desk, "options.eos_dialog"), "<desk/>");
  EXPECT_EQ(text_at(*client, "options.eos_dialog"), "");
  EXPECT_EQ(lines_with(log, client->m_log_name + "cb: not showing eos: ").size(), 1u);
  EXPECT_TRUE(lines_with(log, desk->m_log_name + "cb: not showing eos").empty());
  EXPECT_TRUE(release_and_wait(desk));
  EXPECT_TRUE(release_and_wait(client));
}

// The recording page that the end opened, or null.
QQuickView* recording_page() {
  for (QWindow* window : QGuiApplication::topLevelWindows())
    if (auto* view = qobject_cast<QQuickView*>(window); view && view->source().toString().endsWith("OpenRecording.qml"))
      return view;
  return nullptr;
}

TEST(SessionEnd, TheRecordingPageOpensUnlessTheSettingSaysNoAndHoldsTheProgram) {
  world& w = the_world();
  std::filesystem::create_directories(w.folder.file("resources/qml/common"));
  vexa_testing::write_file(w.folder.file("resources/qml/common/OpenRecording.qml"), "import QtQuick 2.0\nItem {}\n");
  // The setting as the recording plug-in declares it.
  quor_lumvar::settings::schema_add(
      "recording", parsed(R"({"info":{"name":"recording"},"settings":{"open_at_end":{"text":"Open","type":"text"}}})"));
  struct Case {
    const char* name;
    const char* first;
    const char* destination;
    bool stops_flag;
    const char* open_at_end;  // null: not set
    bool opened;
  };
  const Case cases[] = {
      {"recorded", "/rec/a.qrec", "/rec/a.qrec", true, nullptr, true},
      {"setting yes", "/rec/a.qrec", "", false, "yes", true},
      {"setting false", "/rec/a.qrec", "/rec/a.qrec", true, "false", false},
      {"not recorded", "", "/rec/a.qrec", true, nullptr, false},
      {"recording not stopped", "/rec/a.qrec", "", true, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::flag_switch stops(k_recording_flag, c.stops_flag);
    const int sessions = lumvar_qml::counters::lumvar_session.load();
    vexa::object<cb> s = make_session(false);
    s->state_node().set_string("recording.destination_first", c.first);
    s->state_node().set_string("recording.destination", c.destination);
    s->state_node().settings_init();
    if (c.open_at_end)
      s->state_node().settings_set("recording.open_at_end", parsed(std::string("\"") + c.open_at_end + "\""),
                                   plugin_abi::settings_origin::DefaultValue);
    if (c.open_at_end) {
      ASSERT_EQ(s->state_node().settings_get_string("recording.open_at_end"), c.open_at_end);
    }
    vexa_testing::log_catcher log;
    s->cb_stopped();
    ASSERT_TRUE(process_until([&] { return disconnected_twice(log, *s); }));
    if (!c.opened) {
      for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
      EXPECT_EQ(recording_page(), nullptr);
      EXPECT_TRUE(release_and_wait(s));
      EXPECT_EQ(lumvar_qml::counters::lumvar_session.load(), sessions);
      continue;
    }
    ASSERT_TRUE(process_until([] { return recording_page() && recording_page()->isVisible(); }));
    const QPointer<QQuickView> page(recording_page());
    // The session goes; the page still counts as one.
    ASSERT_TRUE(release_and_wait(s));
    EXPECT_EQ(lumvar_qml::counters::lumvar_session.load(), sessions + 1);
    page->close();
    EXPECT_TRUE(process_until([&] { return page.isNull() && lumvar_qml::counters::lumvar_session.load() == sessions; }));
  }
}

}  // namespace
