// The session window's recording controls over a stub recording node:
// each state's words and buttons, what Record and Stop recording ask the
// plug-in, and the session page's answers to the peer's wish to record.

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <QWindow>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "../support/noted_calls.h"
#include "../support/page_folders.h"
#include "../support/page_items.h"
#include "../support/page_world.h"
#include "../support/session_page.h"
#include "base/core/exception.h"
#include "base/json/json.h"
#include "base/tasks/fut.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "common/settings/settings.h"
#include "qml_lumvar/view/quor_quick_view.h"
#include "two_sides.h"

namespace {

using page_items::named;
using page_items::press;
using page_items::text_of;
using page_items::window_named;
using strings = std::vector<std::string>;

quorjson::element json(const std::string& text) {
  quorjson::element e;
  quorjson::element::parse_json(e, text.data(), static_cast<int32_t>(text.size()));
  return e;
}

// The recording plug-in's node as the page sees it: notes each action,
// answers "start" with the future the test gives, and makes the file
// "<folder>/session 1.qsr" on "destination.select" where the test lets it.
class stub_recording final : public plugin::state_callback_proxy, public noted_calls {
public:
  // The call is noted as name, blank and argument in JavaScript form, so a start without argument
  // reads "start null" and a folder text keeps its quotes. "start" hands out the test's own
  // future, settled or still pending, which lets a test choose when the page hears its answer.
  vexa::fut<quorjson::element> handle_callback_ex(const std::string& name, const quorjson::element& argument) override {
    vexa::fut<quorjson::element> answer;
    note(name + " " + argument.to_javascript());
    // Guards the two values the test sets from its side. The note above is taken before this lock,
    // so the record of calls does not depend on it.
    std::lock_guard<std::mutex> hold(mutex_);
    if (name == "start") return start_;
    // For the argument "/tmp/records" the destination becomes "/tmp/records/session 1.qsr". With
    // makes_file_ off the action still gets its answer but the destination stays as it was, which
    // is how a folder that takes no file looks to the page.
    if (name == "destination.select" && makes_file_) {
      quorjson::element file;
      file.make_string() = argument.to_stdstring() + "/session 1.qsr";
      plugin::state_set(m_node, "destination", file);
    }
    // A null destination is what the page reads as the end of a recording, so this write alone
    // turns its line to "Recording stopped".
    if (name == "stop") plugin::state_set(m_node, "destination", json("null"));
    // Reached by every action but "start": the answer is settled before it is returned, so the
    // page never waits on these.
    answer.set({});
    return answer;
  }
  // The answer of the next "start"s.
  void answer_start(const vexa::fut<quorjson::element>& start) {
    // The stored future shares its state with the test's copy: a test may pass it pending, press
    // Record, and call set on its own copy later. Call this before Record is pressed, since
    // "start" returns whatever is stored at that moment.
    std::lock_guard<std::mutex> hold(mutex_);
    start_ = start;
  }
  void make_files(bool makes) {
    std::lock_guard<std::mutex> hold(mutex_);
    makes_file_ = makes;
  }

private:
  // Private, so that no test can delete the stub or put it on the stack; its life is left to the
  // vexa::refc_obj that holds it.
  ~stub_recording() override = default;
  std::mutex mutex_;
  vexa::fut<quorjson::element> start_;
  bool makes_file_ = true;
};

// A future that is settled before anyone waits on it, for tests where the time of the answer does
// not matter.
vexa::fut<quorjson::element> answered(const char* value) {
  vexa::fut<quorjson::element> answer;
  answer.set(json(value));
  return answer;
}

// The session page on the desk's side of the two-side fixture, with its
// session window up.
class recording_controls : public page_folders {
protected:
  // The order matters: the settings are declared before they are written, and the page is opened
  // last, when the values it shows and the actions it calls are in place.
  void SetUp() override {
    page_world::start();
    page_folders::SetUp();
    unpack_page_archives(QUOR_PAGE_ARCHIVES);
    // The settings as the recording plug-in declares them, once a process.
    static const bool declared = [] {
      // "allow_stop" is a boolean whose default is written as the text "true". The case that
      // erases the setting relies on this default to bring the Stop button back.
      quor_lumvar::settings::schema_add("recording", json(R"({"info":{"name":"recording"},"settings":{)"
                                                          R"("destination":{"type":"folder","text":"Folder"},)"
                                                          R"("allow_stop":{"type":"boolean","default":"true",)"
                                                          R"("text":"Allow stopping"}}})"));
      return true;
    }();
    (void)declared;
    side_ = std::make_unique<two_sides::side>(false);
    // Both values are written for each test, whatever the one before did to them. The folder is
    // the one the page's field starts with and the one k_idle expects.
    ASSERT_TRUE(side_->set_setting("recording.destination", json(R"("/tmp/records")")));
    ASSERT_TRUE(side_->set_setting("recording.allow_stop", json(R"("true")")));
    recording_ = vexa::refc_obj<stub_recording>(new stub_recording);
    // The stub writes "destination" through this node, so it has to be set before the page can
    // call an action.
    recording_->m_node = side_->node("recording");
    for (const char* name : {"start", "stop", "destination.select"}) ASSERT_TRUE(recording_->state_callback_add(name));
    ASSERT_TRUE(session_page::open(page_, side_->path()));
  }
  // Goes down in the reverse order of use: the page goes first, while the node and the side it was
  // opened on still exist. The turn of the event loop lets deferred deletions run before the
  // callbacks are cleared and the side is released.
  void TearDown() override {
    page_world::close_windows();
    page_.reset();
    QTest::qWait(0);
    recording_->state_callback_clear();
    side_.reset();
    page_folders::TearDown();
  }

  static QWindow* window() { return window_named("sessionWindow"); }
  void set(const char* key, const char* value) { plugin::state_set(side_->root(), key, json(value)); }
  // Null takes the running session's value away, so that the declared default counts again. A
  // failed ASSERT here leaves only this helper, and the calling test goes on.
  void set_allow_stop(const char* value) {
    if (value) {
      ASSERT_TRUE(side_->set_setting("recording.allow_stop", json(value)));
    } else {
      ASSERT_TRUE(side_->root().settings_erase("recording.allow_stop", plugin_abi::settings_origin::RunningSession));
    }
  }
  // A missing item, a hidden one and an empty text all read as "", so the empty line in a case
  // means that no words are on show.
  std::string line() {
    QObject* item = named(window(), "recordingLine");
    return item && item->property("visible").toBool() ? item->property("text").toString().toStdString() : "";
  }
  // The shown controls, each with its words.
  std::set<std::string> shown() {
    // A hidden or missing control leaves no entry, so comparing the whole set also proves that
    // none of the other controls is on show. A Record button that is visible but greyed reads
    // "recordButton: Record (disabled)".
    std::set<std::string> shown;
    for (const char* name : {"recordingFolder", "recordButton", "stopRecordingButton"}) {
      QObject* item = named(window(), name);
      if (!item || !item->property("visible").toBool()) continue;
      // The brackets make a std::string of the right-hand part first; without them two character
      // pointers would be added, which does not compile.
      std::string words = name + (": " + item->property("text").toString().toStdString());
      if (!item->property("enabled").toBool()) words += " (disabled)";
      shown.insert(words);
    }
    return shown;
  }
  // Words and controls must match in the same look, so a moment with the new words and the old
  // buttons does not pass.
  bool shows(const std::string& words, const std::set<std::string>& controls) {
    return page_world::wait_for([&] { return line() == words && shown() == controls; });
  }
  // Shortcuts of a window answer only while it is the active one, hence the wait before the key is
  // sent. As in set_allow_stop, a failed ASSERT ends just this helper.
  void keys(QWindow* at, Qt::Key key, Qt::KeyboardModifiers modifiers) {
    at->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(at));
    QTest::keyClick(at, key, modifiers);
  }
  void record_by(bool key) {
    if (key) keys(window(), Qt::Key_R, Qt::ControlModifier | Qt::AltModifier);
    else press(window(), "recordButton");
  }

  std::unique_ptr<two_sides::side> side_;
  vexa::refc_obj<stub_recording> recording_;
  std::unique_ptr<QuorQuickView> page_;
};

// The two sets exclude each other: the folder field and Record show while nothing records, and
// Stop recording takes their place while a file is being written.
const std::set<std::string> k_idle = {"recordingFolder: /tmp/records", "recordButton: Record"};
const std::set<std::string> k_stoppable = {"stopRecordingButton: Stop recording"};

// The page tells its state from the destination alone: a text that is not empty is a running
// recording. The number 5 and the empty text count like null, and since a recording went before
// them, their line is "Recording stopped". "another file" changes to "the next file" without a
// null between, so the line has to follow the path itself.
TEST_F(recording_controls, each_state_has_its_words_and_buttons) {
  struct Case {
    const char* name;
    const char* destination;  // "recording.destination" as JSON
    const char* line;
    std::set<std::string> controls;
  };
  // In turn: "Recording stopped" needs the recording before it.
  const Case cases[] = {
      {"nothing recorded yet", "null", "", k_idle},
      {"recording", R"("/tmp/records/a.qsr")", "Recording into /tmp/records/a.qsr", k_stoppable},
      {"stopped", "null", "Recording stopped", k_idle},
      {"stopped again", "null", "Recording stopped", k_idle},
      {"another file", R"("/tmp/records/b c.qsr")", "Recording into /tmp/records/b c.qsr", k_stoppable},
      {"the next file", R"("/tmp/records/d.qsr")", "Recording into /tmp/records/d.qsr", k_stoppable},
      {"no text", "5", "Recording stopped", k_idle},
      {"markup stays text", R"("/tmp/<b>x</b>.qsr")", "Recording into /tmp/<b>x</b>.qsr", k_stoppable},
      {"an empty path", R"("")", "Recording stopped", k_idle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set("recording.destination", c.destination);
    // The wait gives the page time to settle. The two comparisons after it add no new condition,
    // but print the differing words or controls when the wait has failed.
    EXPECT_TRUE(shows(c.line, c.controls)) << line();
    EXPECT_EQ(line(), c.line);
    EXPECT_EQ(shown(), c.controls);
  }
  // The text property returns the raw string even where the item would draw "<b>" as bold, so the
  // markup case above cannot tell the two apart. Only the format shows that the tags are drawn as
  // written.
  EXPECT_EQ(named(window(), "recordingLine")->property("textFormat").toInt(), Qt::PlainText);
}

// Read as the plug-in reads it before it stops: the declared yes-or-no,
// its default yes.
TEST_F(recording_controls, stop_recording_shows_only_where_the_setting_allows_stopping) {
  set("recording.destination", R"("/tmp/records/a.qsr")");
  struct Case {
    const char* allow_stop;  // the setting as JSON; null: none, the default
    bool shown;
  };
  // The text "true" and the value 1, as number or as text, allow stopping; "yes" and the empty
  // text do not, nor do "false" and 0. The destination stays the same through all cases, so the
  // button has to follow a change of the setting by itself.
  const Case cases[] = {
      {R"("false")", false}, {R"("true")", true}, {"0", false}, {"1", true},
      {R"("yes")", false},   {R"("1")", true},    {R"("")", false}, {nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allow_stop ? c.allow_stop : "none");
    set_allow_stop(c.allow_stop);
    // While recording, the folder field and Record are hidden as well, so without permission to
    // stop no control is left and the expected set is empty.
    const std::set<std::string> controls = c.shown ? k_stoppable : std::set<std::string>{};
    EXPECT_TRUE(shows("Recording into /tmp/records/a.qsr", controls));
    EXPECT_EQ(shown(), controls);
  }
}

// Record first calls "start", and only the answer 1 leads on to "destination.select" with the
// folder in the field. A 0, an answer that is no number or a failed future ends there, and the
// line gives the reason. After a select that leaves the destination null, the line names the
// folder in which no file could be made.
TEST_F(recording_controls, record_asks_to_start_and_selects_the_folder_only_on_yes) {
  struct Case {
    const char* name;
    bool key;            // Ctrl+Alt+R, else the button
    const char* folder;  // typed into the field; null: the setting's
    const char* start;   // the start's answer as JSON; null: it fails
    bool makes_file;
    strings calls;
    const char* line;
  };
  const Case cases[] = {
      {"allowed", false, nullptr, "1", true, {"start null", R"(destination.select "/tmp/records")"},
       "Recording into /tmp/records/session 1.qsr"},
      {"allowed by key, another folder", true, "/home/u/rec", "1", true,
       {"start null", R"(destination.select "/home/u/rec")"}, "Recording into /home/u/rec/session 1.qsr"},
      {"refused", false, nullptr, "0", true, {"start null"}, "Recording refused"},
      {"refused by key", true, nullptr, "0", true, {"start null"}, "Recording refused"},
      {"an answer of no number", false, nullptr, "{}", true, {"start null"}, "Recording refused"},
      {"no file made", false, nullptr, "1", false, {"start null", R"(destination.select "/tmp/records")"},
       "No recording file could be made in /tmp/records"},
      {"the start fails", false, nullptr, nullptr, true, {"start null"}, "Recording could not start: no plug-in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set("recording.destination", "null");
    const std::string folder = c.folder ? c.folder : "/tmp/records";
    // Set in every case, because the field keeps the folder that an earlier case typed into it.
    named(window(), "recordingFolder")->setProperty("text", QString::fromStdString(folder));
    // A case that ended in a recording leaves Record hidden. The press has to wait until the null
    // destination has brought the button back, or it would find nothing to press.
    ASSERT_TRUE(page_world::wait_for([&] {
      QObject* record = named(window(), "recordButton");
      return record->property("visible").toBool() && record->property("enabled").toBool();
    }));
    vexa::fut<quorjson::element> start;
    if (c.start) start.set(json(c.start));
    else start.set_exception(vexa::exception("no plug-in"));
    // The answers are put in place and the old calls forgotten before the press, so that the list
    // compared below holds this case's calls alone.
    recording_->answer_start(start);
    recording_->make_files(c.makes_file);
    recording_->forget_calls();
    record_by(c.key);
    // The line alone would not do: three cases in a row end in "Recording refused", so it could
    // still be the words of the case before. The calls were emptied above and must have come anew.
    EXPECT_TRUE(page_world::wait_for([&] { return line() == c.line && recording_->calls() == c.calls; })) << line();
    EXPECT_EQ(recording_->calls(), c.calls);
    // The folder stays for the next Record where nothing records.
    const std::set<std::string> idle = {"recordingFolder: " + folder, "recordButton: Record"};
    // rfind with position 0 looks only at the start of the text, so it returns 0 for "Recording
    // into /home/u/rec/session 1.qsr" and npos for "Recording refused". The first expects the Stop
    // button, the second the idle controls.
    EXPECT_EQ(shown(), std::string(c.line).rfind("Recording into ", 0) == 0 ? k_stoppable : idle);
  }
}

TEST_F(recording_controls, the_question_to_the_peer_holds_record_until_its_answer) {
  // Left pending, so the page stays in its waiting state until the test settles the future further
  // down.
  vexa::fut<quorjson::element> start;
  recording_->answer_start(start);
  press(window(), "recordButton");
  EXPECT_TRUE(shows("Waiting for the other side to allow recording",
                    {"recordingFolder: /tmp/records", "recordButton: Record (disabled)"}))
      << line();
  // Asked again meanwhile, nothing more goes out.
  keys(window(), Qt::Key_R, Qt::ControlModifier | Qt::AltModifier);
  // Gives a second "start" the chance to arrive, so that the comparison below would see it.
  QTest::qWait(0);
  EXPECT_EQ(recording_->calls(), strings{"start null"});
  // Settling the test's copy also settles the one the page got from "start", and the page goes on
  // to select the folder without another press.
  start.set(json("1"));
  EXPECT_TRUE(shows("Recording into /tmp/records/session 1.qsr", k_stoppable)) << line();
  EXPECT_EQ(recording_->calls(), (strings{"start null", R"(destination.select "/tmp/records")"}));
}

TEST_F(recording_controls, the_folder_field_starts_with_the_setting_and_an_empty_one_records_nothing) {
  EXPECT_EQ(text_of(window(), "recordingFolder"), "/tmp/records");
  named(window(), "recordingFolder")->setProperty("text", QString());
  EXPECT_TRUE(shows("", {"recordingFolder: ", "recordButton: Record (disabled)"}));
  // The stub is ready to say yes, so an empty list of calls means that the page did not ask, not
  // that it was refused. The shortcut has to keep to the same rule as the disabled button.
  recording_->answer_start(answered("1"));
  keys(window(), Qt::Key_R, Qt::ControlModifier | Qt::AltModifier);
  QTest::qWait(0);
  EXPECT_TRUE(recording_->calls().empty());
}

TEST_F(recording_controls, stop_recording_stops_only_where_the_setting_allows_it) {
  struct Case {
    const char* name;
    const char* allow_stop;
    bool key;  // Ctrl+Alt+P, else the button where it shows
    strings calls;
    const char* line;
  };
  const Case cases[] = {
      {"allowed, button", R"("true")", false, {"stop null"}, "Recording stopped"},
      {"allowed, key", R"("true")", true, {"stop null"}, "Recording stopped"},
      {"not allowed, key", R"("false")", true, {}, "Recording into /tmp/records/f.qsr"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set("recording.destination", "null");
    // Changed while nothing records. The file set after it then starts a new recording for this
    // case, also when the case before has already stopped its own.
    set_allow_stop(c.allow_stop);
    set("recording.destination", R"("/tmp/records/f.qsr")");
    ASSERT_TRUE(page_world::wait_for([&] { return line() == "Recording into /tmp/records/f.qsr"; })) << line();
    recording_->forget_calls();
    // The case without permission goes by key, since the button is hidden then and could not be
    // pressed. The shortcut must leave both the recording and its line as they are.
    if (c.key) keys(window(), Qt::Key_P, Qt::ControlModifier | Qt::AltModifier);
    else press(window(), "stopRecordingButton");
    EXPECT_TRUE(page_world::wait_for([&] { return line() == c.line && recording_->calls() == c.calls; })) << line();
    EXPECT_EQ(recording_->calls(), c.calls);
  }
}

// Every key of the session window does one thing.
TEST_F(recording_controls, the_session_windows_keys_are_each_taken_once) {
  // An item is reached both as a child object and as a child item.
  std::set<QObject*> seen;
  // Hides the fixture's keys() within this test.
  std::vector<std::string> keys;
  const std::function<void(QObject*)> collect = [&](QObject* object) {
    // Stops the walk at an object met before. Without it a shortcut reached on both ways would be
    // counted twice and fail the test for no reason.
    if (!seen.insert(object).second) return;
    // Compared by class name because the shortcut's C++ class is not part of Qt's public headers,
    // so there is no type to cast to.
    if (std::string(object->metaObject()->className()) == "QQuickShortcut")
      keys.push_back(object->property("sequence").toString().toStdString());
    for (QObject* child : object->children()) collect(child);
    if (auto* item = qobject_cast<QQuickItem*>(object))
      for (QQuickItem* child : item->childItems()) collect(child);
  };
  collect(window());
  collect(qobject_cast<QQuickWindow*>(window())->contentItem());
  for (const char* key : {"Ctrl+Alt+R", "Ctrl+Alt+P", "Ctrl+Alt+D", "Ctrl+L"})
    EXPECT_EQ(std::count(keys.begin(), keys.end(), key), 1) << key;
  // Sorting puts equal sequences next to each other, so adjacent_find also finds a double among
  // keys that the list above does not name.
  std::sort(keys.begin(), keys.end());
  const auto twice = std::adjacent_find(keys.begin(), keys.end());
  // The message is built only when the check fails, and then twice points at an element, so the
  // end is never dereferenced.
  EXPECT_TRUE(twice == keys.end()) << *twice << " is taken twice";
}

// The request is made on the root the way the plug-in side would see it: the call returns a
// pending future, the page opens its consent window, and the local user's choice settles the
// future. Closing the window without a choice counts as declining.
TEST_F(recording_controls, the_peers_wish_to_record_is_answered_by_the_local_user) {
  struct Case {
    const char* name;
    const char* button;  // null: a key; empty: the window closed
    Qt::Key key;
    const char* answer;
  };
  const Case cases[] = {
      {"Allow", "allow", Qt::Key_unknown, R"({"action":"allow"})"},
      {"Decline", "deny", Qt::Key_unknown, R"({"action":"deny"})"},
      {"Alt+A", nullptr, Qt::Key_A, R"({"action":"allow"})"},
      {"Alt+D", nullptr, Qt::Key_D, R"({"action":"deny"})"},
      {"closed", "", Qt::Key_unknown, R"({"action":"deny"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexa::fut<quorjson::element> answer =
        side_->root().call("recording.remote_recording_request", json("{}"), false);
    ASSERT_TRUE(page_world::wait_for([] { return window_named("consentWindow") != nullptr; }));
    QWindow* consent = window_named("consentWindow");
    EXPECT_EQ(text_of(consent, "consentText"), "The other side wants to record this session. Allow?");
    EXPECT_EQ(text_of(consent, "allow"), "Allow");
    EXPECT_EQ(text_of(consent, "deny"), "Decline");
    // Tests the pointer, not the text: the empty name also goes to answer_window, and only null
    // takes the way by key.
    if (c.button) page_items::answer_window(consent, c.button);
    else keys(consent, c.key, Qt::AltModifier);
    ASSERT_TRUE(page_world::wait_for([&] { return answer.status() != vexa::fut_pending; }));
    // Checked before get(), so that a failed call is reported with its description. The
    // description is read only when there is an exception.
    ASSERT_EQ(answer.exception(), nullptr) << answer.exception()->description();
    EXPECT_EQ(answer.get().to_javascript(), c.answer);
    // The window must be gone before the next case, whose wait for "consentWindow" would otherwise
    // find this one and answer a request that is already settled.
    EXPECT_TRUE(page_world::wait_for([] { return window_named("consentWindow") == nullptr; }));
  }
}

}  // namespace
