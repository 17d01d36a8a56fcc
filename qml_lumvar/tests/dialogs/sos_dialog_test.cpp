/*
 * Drives the sos dialog from its description in a dialog file to the answer its user gives. The
 * fixture replaces the converter with one that returns a fixed page and records its input, and
 * wraps the step that saves the page. Each test then starts a dialog through show_sos_dialog,
 * takes the dialog's node from the log line it writes, and plays the user on the page or directly
 * on that node. The recorder is shared by the tests and is reset before each of them.
 */
#include "qml_lumvar/dialogs/sos_dialog.h"

#include <gtest/gtest.h>

#include <QPointer>
#include <QQuickItem>
#include <QQuickView>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "../support/page_world.h"
#include "base/core/exception.h"
#include "base/json/json.h"
#include "base/tasks/fut.h"
#include "qml_lumvar/dialogs/dialog_pages.h"
#include "qml_lumvar/startup/qml_layer_startup.h"
#include "testing/log_catcher.h"

namespace {

using string_map = std::map<std::string, std::string>;

// A dialog page as the converter makes one: it records the user's choice
// as "eos.ok" on its node and calls "xmldialog_done" there. play() is the
// user: "accept", "decline" (eos.ok false), "done" (no eos.ok) or "text"
// (eos.ok a text that is no boolean).
const char k_dialog_page[] = R"(import QtQuick 2.15
import QuorLumvar 1.0
Item {
  property string title: "Before the session"
  width: 200; height: 100
  QuorState { id: node }
  function play(how) {
    if (how === "accept") node.stateSet("eos.ok", true)
    if (how === "decline") node.stateSet("eos.ok", false)
    if (how === "text") node.stateSet("eos.ok", "yes")
    node.callHandler("xmldialog_done")
  }
}
)";

// The converter hands back qml and records what it was given; the writer
// is the program's, unless fail_save.
struct recorder {
  std::vector<std::string> descriptions;
  std::vector<string_map> substitutions;
  // Replaced by an empty text, this plays a converter that produced nothing.
  std::string qml = k_dialog_page;
  bool fail_save = false;
};
// The two replaced calls capture nothing, so they reach the recorder through this one static
// object.
recorder& recorded() {
  static recorder r;
  return r;
}

class sos_dialog : public page_folders {
protected:
  void SetUp() override {
    page_world::start();
    page_folders::SetUp();
    recorded() = recorder();
    // The texts are copied at the moment of the call, so a later change to the caller's map does
    // not show in the record.
    lumvar_qml::dialog_pages().convert = [](const std::string& description, string_map& texts) {
      recorded().descriptions.push_back(description);
      recorded().substitutions.push_back(texts);
      return recorded().qml;
    };
    lumvar_qml::dialog_pages().save = [](const std::string& qml) {
      // An empty string is the writer's report of failure; otherwise a real file is written, which
      // the first test looks for in qml_runtime.
      return recorded().fail_save ? std::string() : saveQMLDialogData(qml);
    };
  }
  void TearDown() override {
    lumvar_qml::dialog_pages() = saved_calls_;
    page_folders::TearDown();
  }

  // The whole folder goes first, so an empty text means that the file is absent, not that the one
  // from the previous case stays.
  void dialog_files(const std::string& desk, const std::string& client) {
    std::filesystem::remove_all(resources.file("conf_static"));
    if (!desk.empty()) put(resources.file("conf_static/dialogs.ini"), desk);
    if (!client.empty()) put(resources.file("conf_static/dialogs_client.ini"), client);
  }

  // Finds the window by the title that k_dialog_page sets. The result is null while no such window
  // is shown, so callers poll it.
  static QQuickView* dialog_window() {
    return dynamic_cast<QQuickView*>(page_world::shown_window(QStringLiteral("Before the session")));
  }

  // A null value reads as the empty string, which keeps it apart from a stored "0" or "1".
  static std::string at(const std::string& path) {
    quorjson::element value;
    page_world::root().try_get(path, value);
    return value.is_null() ? std::string() : value.to_javascript();
  }

  // Copied while the fixture is constructed, before SetUp replaces the calls, so TearDown puts the
  // program's own ones back.
  const lumvar_qml::dialog_page_calls saved_calls_ = lumvar_qml::dialog_pages();
};

TEST_F(sos_dialog, the_dialog_is_shown_when_the_sides_file_describes_it_and_answers_what_the_page_recorded) {
  const std::string desk = "[en]\nsos_dialog=<dialog title=\"desk\"/>\n";
  const std::string client = "[en]\nsos_dialog=<dialog title=\"client\"/>\n";
  // Every case without a dialog expects this same single line, whether the description, the
  // conversion or the writing failed.
  const std::string not_run = "sos_dialog: not showing sos: " + vexa::exception::function("run").description();
  struct Case {
    const char* name;
    std::string action;
    std::string desk_file, client_file;
    std::string qml = k_dialog_page;  // the converter's text
    bool fail_save = false;
    std::string play = "";            // the user's part; "close" closes the window
    bool shown = true;
    bool answer = false;
    // When empty, the converter must not have been called at all.
    std::string description = "";     // handed to the converter
  };
  // Only "connect" takes the client's file; the other actions take the desk's. "accepted" and
  // "accepted on the client" have both files in place and differ in the action, so the description
  // that reaches the converter shows which file was read.
  const Case cases[] = {
      {"no dialog file", "request_code", "", "", k_dialog_page, false, "", false},
      {"no section in the file", "request_code", "[en]\neos_dialog=<dialog/>\n", "", k_dialog_page, false, "", false},
      {"connect reads the client's file only", "connect", desk, "", k_dialog_page, false, "", false},
      {"the converter gives nothing", "request_code", desk, "", "", false, "", false, false, "<dialog title=\"desk\"/>"},
      {"the page cannot be written", "request_code", desk, "", k_dialog_page, true, "", false, false,
       "<dialog title=\"desk\"/>"},
      {"accepted", "request_code", desk, client, k_dialog_page, false, "accept", true, true, "<dialog title=\"desk\"/>"},
      {"accepted on the client", "connect", desk, client, k_dialog_page, false, "accept", true, true,
       "<dialog title=\"client\"/>"},
      {"declined", "resume_session", desk, "", k_dialog_page, false, "decline", true, false, "<dialog title=\"desk\"/>"},
      {"done without eos.ok", "join_invite", desk, "", k_dialog_page, false, "done", true, false,
       "<dialog title=\"desk\"/>"},
      {"eos.ok no boolean", "request_code", desk, "", k_dialog_page, false, "text", true, false,
       "<dialog title=\"desk\"/>"},
      {"window closed without done", "request_code", desk, "", k_dialog_page, false, "close", true, false,
       "<dialog title=\"desk\"/>"},
  };
  // Taken before the first dialog, so that each case can check that releasing its dialog brings
  // the counter back to the same value.
  const int counted = lumvar_qml::counters::lumvar_sos_dialog_cb.load();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dialog_files(c.desk_file, c.client_file);
    recorded() = recorder();
    recorded().qml = c.qml;
    recorded().fail_save = c.fail_save;
    vexa_testing::log_catcher log({"sos_dialog: "});
    vexa::refc_obj<sos_dialog_callback> dialog = lumvar_qml::show_sos_dialog(c.action);
    if (c.description.empty()) {
      EXPECT_TRUE(recorded().descriptions.empty());
    } else {
      // This has to stop the test on a mismatch, because the next line reads the first
      // substitution, which exists only if the converter was called.
      ASSERT_EQ(recorded().descriptions, std::vector<std::string>{c.description});
      EXPECT_TRUE(recorded().substitutions.at(0).empty());
    }
    if (!c.shown) {
      EXPECT_FALSE(dialog);
      EXPECT_EQ(log.snapshot(), std::vector<std::string>{not_run});
      // One turn of the event loop gives a window that was queued in spite of the refusal the
      // chance to appear.
      QTest::qWait(0);
      EXPECT_FALSE(dialog_window());
      continue;
    }
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->client_side(), c.action == "connect");
    const std::vector<std::string> lines = log.snapshot();
    ASSERT_EQ(lines.size(), 1u);
    const std::string prefix = "sos_dialog: starting sos in: dialogs.sos.dlg";
    ASSERT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
    // The node is the tail of the log line. "dialogs.sos." has 12 characters, so a node
    // "dialogs.sos.dlg7" has its page in "qml_runtime/dlg7.qml".
    const std::string node = lines[0].substr(lines[0].find("dialogs.sos."));
    EXPECT_TRUE(std::filesystem::exists(instance.file("qml_runtime/" + node.substr(12) + ".qml")));
    EXPECT_EQ(at(node + ".sos_done"), "0");

    // The root object is awaited too, since play() is invoked on it.
    ASSERT_TRUE(page_world::wait_for([] { return dialog_window() && dialog_window()->rootObject(); }));
    // The pointer turns null when the view is deleted, which is how the end of the window is
    // noticed below.
    QPointer<QQuickView> window(dialog_window());
    EXPECT_EQ(dialog->answer().status(), vexa::fut_pending);
    if (c.play == "close") {
      window->close();
    } else {
      // The parameter of a QML function without a type is a QVariant, so the text has to be passed
      // as one.
      QMetaObject::invokeMethod(window->rootObject(), "play", Q_ARG(QVariant, QString::fromStdString(c.play)));
    }
    ASSERT_TRUE(page_world::wait_for([&] { return dialog->answer().status() != vexa::fut_pending; }));
    ASSERT_FALSE(dialog->answer().exception());
    EXPECT_EQ(dialog->answer().get(), c.answer);
    EXPECT_EQ(at(node + ".sos_done"), "1");
    // The handler went with the answer: a second call finds nobody.
    const vexa::fut<quorjson::element> again = page_world::root().call(node + ".xmldialog_done", {}, false);
    EXPECT_TRUE(page_world::wait_for([&] { return again.status() != vexa::fut_pending; }));
    EXPECT_TRUE(again.exception());
    // Closing the window after the answer changes nothing.
    if (window) window->close();
    // Waiting until the view is deleted lets everything that closing sets off happen before the
    // answer is read again.
    ASSERT_TRUE(page_world::wait_for([&] { return window.isNull(); }));
    EXPECT_EQ(dialog->answer().get(), c.answer);
    // Drops the test's reference; the counter returns to its start only if nothing else still
    // holds the callback.
    dialog = {};
    EXPECT_EQ(lumvar_qml::counters::lumvar_sos_dialog_cb.load(), counted);
  }
}

// Both dialogs come from the same description and action, so only their nodes and page files can
// keep the answers apart.
TEST_F(sos_dialog, two_dialogs_at_once_have_their_own_page_files_and_nodes) {
  dialog_files("[en]\nsos_dialog=<dialog/>\n", "");
  vexa_testing::log_catcher log({"sos_dialog: starting sos in: "});
  vexa::refc_obj<sos_dialog_callback> first = lumvar_qml::show_sos_dialog("request_code");
  vexa::refc_obj<sos_dialog_callback> second = lumvar_qml::show_sos_dialog("request_code");
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  const std::vector<std::string> lines = log.snapshot();
  ASSERT_EQ(lines.size(), 2u);
  const std::string first_node = lines[0].substr(lines[0].find("dialogs.sos."));
  const std::string second_node = lines[1].substr(lines[1].find("dialogs.sos."));
  EXPECT_NE(first_node, second_node);
  // Both windows carry the same title, so they are counted here instead of being looked up with
  // dialog_window().
  ASSERT_TRUE(page_world::wait_for([] {
    int shown = 0;
    for (QWindow* window : QGuiApplication::topLevelWindows())
      if (window->isVisible() && window->title() == "Before the session") ++shown;
    return shown == 2;
  }));

  // The second page accepts: the first stays open.
  page_world::root().set_string(second_node + ".eos.ok", "true");
  // Repeats what "accept" does in the page, in the same order: eos.ok is on the node before the
  // handler is called. Here it is the text "true", not a boolean, and it still counts as a yes.
  page_world::root().call(second_node + ".xmldialog_done", {}, false);
  ASSERT_TRUE(page_world::wait_for([&] { return second->answer().status() != vexa::fut_pending; }));
  EXPECT_TRUE(second->answer().get());
  EXPECT_EQ(first->answer().status(), vexa::fut_pending);
  EXPECT_EQ(at(first_node + ".sos_done"), "0");
  // The title matches both dialogs. For the second, already answered, closing has no effect on the
  // answer; for the first it is the end without a choice, which answers false.
  for (QWindow* window : QGuiApplication::topLevelWindows())
    if (window->title() == "Before the session") window->close();
  ASSERT_TRUE(page_world::wait_for([&] { return first->answer().status() != vexa::fut_pending; }));
  EXPECT_FALSE(first->answer().get());
}

}  // namespace
