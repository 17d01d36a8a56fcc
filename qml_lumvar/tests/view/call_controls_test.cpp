// The session page's audio call controls over a stub call control: each
// state's words and buttons, and what each button asks the talk plug-in.

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QTest>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "../support/noted_calls.h"
#include "../support/page_folders.h"
#include "../support/page_items.h"
#include "../support/page_world.h"
#include "base/json/json.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "qml_lumvar/view/open_qml_file.h"
#include "two_sides.h"

namespace {

using page_items::named;
using page_items::press;

// The window is made with a null parent, so it is a top-level window of its own and the page has
// to destroy it when it goes. Its title ends in the node's path with one trailing dot cut off, so
// "abc." gives "calls abc"; window() below finds the window by that title, so the two must change
// together.
constexpr char k_page[] = R"(import QtQuick 2.15
import QtQuick.Window 2.15
import QuorLumvar 1.0
import "session"
Item {
    QuorState { id: sessionNode }
    property Component windowComponent: Component {
        Window {
            title: "calls " + String(rootPath).replace(/\.$/, "")
            visible: true
            width: 640
            height: 80
            CallControls { node: sessionNode }
        }
    }
    property var window: windowComponent.createObject(null)
    Component.onDestruction: window.destroy()
}
)";

// The talk plug-in's call control as the page sees it: notes each action
// and answers "timestamp" with a fixed time.
class stub_talk final : public plugin::state_callback_proxy, public noted_calls {
public:
  // The timestamp branch returns before note(), so however often the page asks for the time,
  // calls() holds only the actions the buttons sent.
  quorjson::element handle_callback(const std::string& name, const quorjson::element& argument) override {
    quorjson::element answer;
    if (name == "talk.timestamp") {
      // In milliseconds: 42000 / 1000 = 42 seconds, which the page must show as "In call 0:42".
      answer.make_number() = 42000;
      return answer;
    }
    // Only the argument is kept, as JSON text, so the tests compare an action's keys and values
    // but not the handler name it came through.
    note(argument.to_javascript());
    return answer;
  }

private:
  // Private, so that the object can only live on the heap and end through its reference count;
  // talk_ holds a reference.
  ~stub_talk() override = default;
};

class call_controls : public page_folders {
protected:
  // The page file goes into qml/ because its import of "session" is resolved relative to its own
  // folder. Both handlers are in place before the page opens, so the page can call them from its
  // first moment.
  void SetUp() override {
    page_world::start();
    page_folders::SetUp();
    unpack_page_archives(QUOR_PAGE_ARCHIVES);
    put(resources.file("qml/calls_page.qml"), k_page);
    side_ = std::make_unique<two_sides::side>(false);
    talk_ = vexa::refc_obj<stub_talk>(new stub_talk);
    // The handlers sit on the same root node that set() writes to and whose path the page is
    // opened with.
    talk_->m_node = side_->root();
    ASSERT_TRUE(talk_->state_callback_add("talk.handler"));
    ASSERT_TRUE(talk_->state_callback_add("talk.timestamp"));
    page_.reset(openQMLFile("qml/calls_page.qml", true, side_->path()));
    ASSERT_TRUE(page_);
    // The result is not checked here: a page that fails to build also leaves Loading, and the loop
    // below then reports its errors.
    page_world::wait_for([&] { return page_->status() != QQuickView::Loading; });
    for (const QQmlError& error : page_->errors()) ADD_FAILURE() << error.toString().toStdString();
    ASSERT_TRUE(page_world::wait_for([&] { return window() != nullptr; }));
  }
  // The page goes before the handlers and the state it uses. The empty wait runs the event loop
  // once, as QML's destroy() only takes effect there.
  void TearDown() override {
    page_.reset();
    QTest::qWait(0);
    talk_->state_callback_clear();
    side_.reset();
    page_folders::TearDown();
  }

  QWindow* window() { return page_world::shown_window(QString::fromStdString("calls " + side_->path())); }
  // The value is parsed as JSON, so a string needs its own quotes: R"("1")" stores the string "1",
  // while a bare 1 would store a number.
  void set(const char* key, const char* json) {
    quorjson::element value;
    quorjson::element::parse_json(value, json, static_cast<int32_t>(std::string(json).size()));
    plugin::state_set(side_->root(), key, value);
  }
  // A missing or hidden item reads as "", so an expected "" means that the user sees no such text.
  std::string shown_text(const char* name) {
    QObject* item = named(window(), name);
    if (!item || !item->property("visible").toBool()) return "";
    return item->property("text").toString().toStdString();
  }
  // Each entry joins name and label, such as "muteButton: Unmute", so comparing whole sets catches
  // a wrong label and a button too many as well as a missing one.
  std::set<std::string> shown_buttons() {
    std::set<std::string> shown;
    for (const char* name : {"callButton", "acceptButton", "hangUpButton", "muteButton"}) {
      QObject* item = named(window(), name);
      if (item && item->property("visible").toBool()) shown.insert(name + (": " + item->property("text").toString().toStdString()));
    }
    return shown;
  }

  std::unique_ptr<two_sides::side> side_;
  vexa::refc_obj<stub_talk> talk_;
  std::unique_ptr<QQuickView> page_;
};

TEST_F(call_controls, each_state_has_its_words_and_buttons) {
  struct Case {
    const char* status;  // "talk.internal_status" as JSON
    const char* muted;   // "talk.audio.muted" as JSON
    const char* line;
    const char* microphone;
    std::set<std::string> buttons;
  };
  // Muting shows only during an established call: "connectionLost" with muted "1" expects neither
  // the microphone line nor the mute button.
  const Case cases[] = {
      {R"("")", R"("0")", "", "", {"callButton: Call"}},
      {R"("requestCall")", R"("0")", "Calling…", "", {"hangUpButton: Hang up"}},
      {R"("incomingCall")", R"("0")", "Incoming call", "", {"acceptButton: Accept", "hangUpButton: Decline"}},
      {R"("callDeclined")", R"("0")", "Call declined", "", {"callButton: Call"}},
      {R"("callEstablished")", R"("0")", "In call 0:42", "", {"hangUpButton: Hang up", "muteButton: Mute"}},
      {R"("callEstablished")", R"("1")", "In call 0:42", "Microphone off",
       {"hangUpButton: Hang up", "muteButton: Unmute"}},
      {R"("connectionLost")", R"("1")", "Connection lost", "", {"callButton: Call"}},
  };
  // One page goes through all cases in turn, so each also tests the change from the state before
  // it; between the two "callEstablished" cases only the muted value changes.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " muted " + c.muted);
    set("talk.audio.muted", c.muted);
    set("talk.internal_status", c.status);
    // The page hears of each change through the event loop.
    page_world::wait_for([&] {
      // A timeout is not reported here; the three checks below then say which part differs.
      return shown_text("callLine") == c.line && shown_text("microphoneLine") == c.microphone &&
             shown_buttons() == c.buttons;
    });
    EXPECT_EQ(shown_text("callLine"), c.line);
    EXPECT_EQ(shown_text("microphoneLine"), c.microphone);
    EXPECT_EQ(shown_buttons(), c.buttons);
  }
}

TEST_F(call_controls, each_button_asks_the_call_control_for_its_action) {
  struct Case {
    const char* status;
    const char* muted;
    const char* button;
    const char* action;
  };
  // "sound" is the state asked for, not the present one: with muted "0" the button asks for sound
  // "0", with muted "1" for sound "1".
  const Case cases[] = {
      {R"("")", R"("0")", "callButton", R"({"action":"request_call","audio":"1"})"},
      {R"("incomingCall")", R"("0")", "acceptButton", R"({"action":"accept_call","type":"audio"})"},
      {R"("incomingCall")", R"("0")", "hangUpButton", R"({"action":"end_call"})"},
      {R"("requestCall")", R"("0")", "hangUpButton", R"({"action":"end_call"})"},
      {R"("callEstablished")", R"("0")", "muteButton", R"({"action":"request","sound":"0"})"},
      {R"("callEstablished")", R"("1")", "muteButton", R"({"action":"request","sound":"1"})"},
      {R"("callEstablished")", R"("0")", "hangUpButton", R"({"action":"end_call"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " " + c.button);
    set("talk.audio.muted", c.muted);
    set("talk.internal_status", c.status);
    const std::string mute_text = std::string(c.muted) == R"("1")" ? "Unmute" : "Mute";
    // A visible button is not enough: from the first "muteButton" case to the second it stays
    // visible, and a press before its label turns from "Mute" to "Unmute" could still send the old
    // sound "0". In states without a mute button its text is empty and the label is not waited
    // for.
    ASSERT_TRUE(page_world::wait_for([&] {
      QObject* button = named(window(), c.button);
      const std::string mute = shown_text("muteButton");
      return button && button->property("visible").toBool() && (mute.empty() || mute == mute_text);
    }));
    // The calls pile up over the cases, and neighbouring ones expect the same "end_call", so the
    // count must grow before the last entry can be taken as this press's.
    const size_t before = talk_->calls().size();
    press(window(), c.button);
    ASSERT_TRUE(page_world::wait_for([&] { return talk_->calls().size() > before; }));
    EXPECT_EQ(talk_->calls().back(), c.action);
  }
}

}  // namespace
