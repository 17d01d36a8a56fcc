// Our pages as the program ships them, in views of the program over the
// real state tree; recording handlers stand in for the program's actions
// and the session's commands, and the test plays the user.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QColor>
#include <QDateTime>
#include <QPointer>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../support/page_items.h"
#include "../support/page_world.h"
#include "../support/session_page.h"
#include "chat_side.h"
#include "base/core/refc.h"
#include "base/files/lz_extract.h"
#include "base/files/fs.h"
#include "base/files/xfile.h"
#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "base/tasks/fut.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "common/config/configuration_init.h"
#include "common/webapi/session_list.h"
#include "grid_process.h"
#include "../support/local_grid_web.h"
#include "qml_lumvar/view/quor_quick_view.h"
#include "qml_lumvar/services/view_settings.h"
#include "qml_lumvar/view/open_qml_file.h"

namespace {

using page_items::named;
using page_items::press;
using page_items::text_of;
using page_items::window_named;
using page_world::root;
using strings = std::vector<std::string>;

// The text must itself be JSON, so a string value carries its own quotes: R"("demo")" gives the
// string demo, while 1 gives a number. The tests below pass state values, call arguments and
// handler answers through here.
quorjson::element json(const std::string& text) {
  quorjson::element e;
  quorjson::element::parse_json(e, text.data(), static_cast<int32_t>(text.size()));
  return e;
}

// Serves names on a node with fixed answers and records each call as
// "name argument".
class recording_handlers final : public plugin::state_callback_proxy {
public:
  // The node is set before the names are added, because state_callback_add is given a name alone.
  // A name that cannot be added fails the test at this point, with the name printed, and not later
  // as a call that nobody answers.
  recording_handlers(const std::string& node, const std::vector<std::pair<std::string, std::string>>& answers)
      : answers_(answers) {
    m_node = plugin_abi::state_ref(root().child(node));
    for (const auto& answer : answers_) EXPECT_TRUE(state_callback_add(answer.first)) << answer.first;
  }
  // The call is recorded before its answer is looked up, so a test that sees the record knows the
  // call came in, though not yet that the caller has the answer. A call without an argument is
  // recorded with null, as in "stop null".
  quorjson::element handle_callback(const std::string& name, const quorjson::element& argument) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(name + " " + argument.to_javascript());
    for (const auto& answer : answers_)
      if (answer.first == name) return json(answer.second);
    return {};
  }
  // Returns a copy made under the lock, so a caller can count or compare it while further calls
  // are still being recorded. Two uses of calls() in one expression may therefore see different
  // lengths.
  strings calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

private:
  const std::vector<std::pair<std::string, std::string>> answers_;
  std::mutex mutex_;
  strings calls_;
};

// A handler set that goes (its names with it) at the end of its scope.
struct handlers {
  // Names are registered as soon as the object exists, so declare it before opening a page that
  // calls them at load.
  handlers(const std::string& node, const std::vector<std::pair<std::string, std::string>>& answers)
      : on(new recording_handlers(node, answers)) {}
  // The names are taken off the node here and do not wait for the last reference to go. Tests that
  // build a set on the same node in each turn of a loop, such as "new", need the names free again
  // for the next turn.
  ~handlers() { on->state_callback_clear(); }
  vexa::refc_obj<recording_handlers> on;
};

// The answer of a call once it has one, as text.
std::string answer_of(const vexa::fut<quorjson::element>& answer) {
  // Gives three kinds of text, so that a plain comparison also prints the cause: "pending" when
  // the wait ended without an answer, "failed: " with the description, or the answer as JSON. The
  // exception is looked at before get(). A string answer keeps its quotes, a number such as 0
  // reads "0".
  if (!page_world::wait_for([&] { return answer.status() != vexa::fut_pending; })) return "pending";
  if (const vexa::exception* e = answer.exception()) return "failed: " + e->description();
  return answer.get().to_javascript();
}

// Ready alone is not enough for the tests: they go on to use the root object, so both are waited
// for. False means the wait ran out, for instance on a page with an error.
bool loaded(QQuickView* view) {
  return page_world::wait_for([&] { return view->status() == QQuickView::Ready && view->rootObject(); });
}

// The resources are the archives the build packs.
class pages : public page_folders {
protected:
  // The order matters: the world is started first, then the base makes its folders, and the page
  // archives are unpacked last, before a test opens a page from them.
  void SetUp() override {
    page_world::start();
    page_folders::SetUp();
    unpack_page_archives(QUOR_PAGE_ARCHIVES);
  }
  // Taken down in the reverse order of use: first the handler page, then the windows still open,
  // and the folders with the page files last. Tests can therefore leave a session window open when
  // they end.
  void TearDown() override {
    handler_.reset();
    page_world::close_windows();
    page_folders::TearDown();
  }

  // The session handler page on path and its session window, which is up
  // while the session is with its peer.
  QWindow* session_page(const std::string& path) { return session_page::open(handler_, path); }

  // Handed to session_page::open, which takes it by reference since a unique_ptr cannot be copied.
  // It belongs to the fixture so that the handler page lives through the test body and goes in
  // TearDown.
  std::unique_ptr<QuorQuickView> handler_;
};

// Each case opens a fresh main page on its own "config", checks what the page calls by itself, and
// then goes on as the user: sign in if needed, ask for a code, and join with a typed one. The last
// steps are the same for all cases, so they allow for calls already made at the start.
TEST_F(pages, the_main_page_asks_for_the_code_or_joins_as_the_start_said_and_else_on_the_users_word) {
  struct Case {
    const char* name;
    std::string config;  // the node "config"
    strings fired;       // at once
    std::string user;
    std::string field;   // the join field afterwards
  };
  // Two members without the outer braces, so that a case can append its own start option before
  // closing the object.
  const std::string grid = R"("config":{"grid_conf":"grid.test"},"auth":{"username":"demo","password":"pw"})";
  // The expected text follows the recorded form, in which keys stand in alphabetical order:
  // password comes before username here although the config above names them the other way round.
  const std::string request = R"(request_code {"auth":{"password":"pw","username":"demo"},"grid_conf":"grid.test"})";
  const Case cases[] = {
      {"--get-code", "{" + grid + R"(,"skip_start":{"get-code":"true"}})", {request}, "demo", ""},
      {"--connect CODE", "{" + grid + R"(,"join_session":{"connect":"987654321"}})",
       {R"(connect {"code":"987654321","grid_conf":"grid.test"})"}, "demo", "987654321"},
      {"neither", "{" + grid + "}", {}, "demo", ""},
      {"no user: signs in by typing", R"({"config":{"grid_conf":"grid.test"}})", {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The config is in the tree, and the handlers are in place, before the page opens, because the
    // page acts on its start options while it loads.
    plugin::state_set(root(), "config", json(c.config));
    // The answers are the paths of new sessions. The test plays those sessions by writing below
    // them: the code under ss.41_d, the status under ss.42_c.
    handlers actions("new", {{"request_code", R"("ss.41_d")"}, {"connect", R"("ss.42_c")"}});
    std::unique_ptr<QuorQuickView> view(openQMLFile("qml/first.qml", false, ""));
    ASSERT_TRUE(view);
    ASSERT_TRUE(loaded(view.get()));
    EXPECT_EQ(view->title(), QStringLiteral("Quor Lumvar"));
    // Its colour comes from the shared script of the library archive.
    EXPECT_EQ(view->rootObject()->property("color").value<QColor>(), QColor("#1d5c7a"));
    // Expected calls are waited for. Where none is expected there is nothing to wait for, so the
    // event loop runs once to give an unwanted call the chance to show up before the comparison.
    if (!c.fired.empty()) {
      ASSERT_TRUE(page_world::wait_for([&] { return actions.on->calls().size() == c.fired.size(); }));
    } else {
      QTest::qWait(0);
    }
    EXPECT_EQ(actions.on->calls(), c.fired);
    EXPECT_EQ(text_of(view.get(), "user"), c.user.empty() ? "" : "Signed in as " + c.user);
    EXPECT_EQ(text_of(view.get(), "joinCode"), c.field);
    if (c.user.empty()) {
      // No code without an account: the user signs in first.
      press(view.get(), "getCode");
      QTest::qWait(0);
      // The press before must have left the record as it was: for the case without a user, that is
      // still empty. After the sign-in the same button leads to the request.
      EXPECT_EQ(actions.on->calls(), c.fired);
      named(view.get(), "userName")->setProperty("text", "demo");
      named(view.get(), "password")->setProperty("text", "pw");
      press(view.get(), "signIn");
      EXPECT_EQ(text_of(view.get(), "user"), "Signed in as demo");
    }

    // Else the user asks for the code; it shows once the session has one.
    const auto asked = [&] {
      // Searches the whole record and not just its end, because in the "--connect CODE" case a
      // connect call stands before the request.
      for (const std::string& call : actions.on->calls())
        if (call == request) return true;
      return false;
    };
    // In the "--get-code" case the page has asked by itself at the start, so the button is left
    // alone and the wait below succeeds at once.
    if (!asked()) press(view.get(), "getCode");
    ASSERT_TRUE(page_world::wait_for(asked));
    plugin::state_set(root(), "ss.41_d.session_params.code", json(R"("123456789")"));
    EXPECT_TRUE(page_world::wait_for([&] { return text_of(view.get(), "code") == "123456789"; }))
        << text_of(view.get(), "code");

    // A code typed into the field joins, once no other join runs.
    plugin::state_set(root(), "ss.42_c.status", json(R"("disconnected")"));
    QObject* field = named(view.get(), "joinCode");
    ASSERT_TRUE(field);
    field->setProperty("text", "555666777");
    // The count is taken relative to what came before, since the cases differ: after "--connect
    // CODE" the record holds connect and request_code, so the new join makes three, while after
    // "--get-code" it makes two.
    const size_t before = actions.on->calls().size();
    press(view.get(), "connect");
    ASSERT_TRUE(page_world::wait_for([&] { return actions.on->calls().size() == before + 1; }));
    EXPECT_EQ(actions.on->calls().back(), R"(connect {"code":"555666777","grid_conf":"grid.test"})");
  }
}

// How a session ended shows on the main window, which is back; the desk
// can ask for a new code at once.
TEST_F(pages, the_main_page_says_why_the_last_session_ended) {
  struct Case {
    const char* name;
    // True when this side asked for the code, false when it joined with one. It chooses the button
    // pressed, the _d or _c ending of the session's path and the extra checks at the end.
    bool desk;
    // Written to the session's status in this order. The word "cancel" is no status: it stands for
    // the user pressing the button at that point.
    strings statuses;
    const char* reason;  // what the session window left, or none
    const char* ended;
    const char* error;
  };
  const Case cases[] = {
      {"the supporter left", true, {"waiting", "continue", "disconnected"}, nullptr,
       "Your supporter left the session.", ""},
      {"the desk ended it", true, {"waiting", "continue", "disconnected"}, "The session has ended.",
       "The session has ended.", ""},
      {"the desk's peer left", false, {"waiting", "continue", "disconnected"}, nullptr,
       "The remote side left the session.", ""},
      {"the desk's named owner left", false, {"waiting", "continue", "disconnected"}, nullptr,
       "Dana left the session.", ""},
      {"an orphaned code", false, {"waiting", "canceled"}, "This session is no longer available.",
       "This session is no longer available.", ""},
      {"a refused sign-in", true, {"waiting", "canceled"}, nullptr, "",
       "The sign-in was refused. Check your user name and password and sign in again."},
      // The user gives up a join that waits: "Cancel" stops it.
      {"a cancelled join", false, {"waiting", "cancel", "disconnected"}, nullptr, "Connecting was cancelled.", ""},
  };
  // A new number for each case gives it a session node of its own: ss.70_d, ss.71_d, ss.72_c and
  // so on. An end_reason or username left by one case would otherwise show up in the next.
  int number = 70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "ss." + std::to_string(number++) + (c.desk ? "_d" : "_c");
    plugin::state_set(root(), "config", json(R"({"config":{"grid_conf":"grid.test"},"auth":{"username":"demo"}})"));
    // Both actions answer with the same path, so the case's session is found whichever button
    // started it.
    handlers actions("new", {{"request_code", "\"" + path + "\""}, {"connect", "\"" + path + "\""}});
    handlers session(path, {{"stop", "null"}});
    std::unique_ptr<QuorQuickView> view(openQMLFile("qml/first.qml", false, ""));
    ASSERT_TRUE(view);
    ASSERT_TRUE(loaded(view.get()));
    if (c.desk) {
      press(view.get(), "getCode");
    } else {
      // The code is typed in groups with spaces, as a user may enter it. This test checks that one
      // call is made, not the form in which the code is passed on.
      named(view.get(), "joinCode")->setProperty("text", "123 456 789");
      press(view.get(), "connect");
    }
    // The session's path reaches the page as the answer to this call, so the call has to be there
    // before the session's state starts to move.
    ASSERT_TRUE(page_world::wait_for([&] { return actions.on->calls().size() == 1; }));
    if (c.desk) plugin::state_set(root(), path + ".session_params.code", json(R"("123456789")"));
    // A prefix test: rfind from position 0 finds "Dana" only at the very start. It holds for the
    // one case whose expected text begins with the owner's name, and only there is the name
    // written to the session.
    if (std::string(c.ended).rfind("Dana", 0) == 0)
      plugin::state_set(root(), path + ".session_params.username", json(R"("Dana")"));
    for (size_t i = 0; i < c.statuses.size(); ++i) {
      // While a join waits, the connect button reads "Cancel" and sends stop to the session. The
      // "disconnected" that follows in the list then plays the session's reaction to that stop.
      if (c.statuses[i] == "cancel") {
        EXPECT_EQ(text_of(view.get(), "connect"), "Cancel");
        press(view.get(), "connect");
        ASSERT_TRUE(page_world::wait_for([&] { return session.on->calls() == strings{"stop null"}; }));
        continue;
      }
      // The reason goes in just before the last status, so that it is already there when the page
      // learns that the session has ended. Cases without a reason leave it to the page to find the
      // words.
      if (i + 1 == c.statuses.size() && c.reason)
        plugin::state_set(root(), path + ".end_reason", json("\"" + std::string(c.reason) + "\""));
      plugin::state_set(root(), path + ".status", json("\"" + c.statuses[i] + "\""));
      // Lets the page handle this status before the next one replaces it. The texts depend on the
      // way the end was reached: "disconnected" after "continue" reads differently from the same
      // status after a cancelled wait.
      QTest::qWait(0);
    }
    EXPECT_TRUE(page_world::wait_for([&] { return text_of(view.get(), "ended") == c.ended; }))
        << text_of(view.get(), "ended");
    EXPECT_EQ(text_of(view.get(), "error"), c.error);
    if (c.desk) {
      EXPECT_EQ(text_of(view.get(), "getCode"), "Get a new code");
      // The button is enabled exactly when the error text is empty (its first character is the
      // terminator). After a refused sign-in it still reads "Get a new code" but stays disabled
      // until the user has signed in again.
      EXPECT_EQ(named(view.get(), "getCode")->property("enabled").toBool(), *c.error == 0);
      // The title carries the reason too, as in "Quor Lumvar: Your supporter left the session."
      // With no such text, as after the refused sign-in, it is the plain program name.
      EXPECT_EQ(view->title().toStdString(), *c.ended ? std::string("Quor Lumvar: ") + c.ended : "Quor Lumvar");
    }
  }
}

TEST_F(pages, a_failed_action_shows_its_text_on_the_main_page) {
  // The get-code option makes the page ask by itself while loading, so the failure arrives without
  // any button being pressed. That is why the error is waited for.
  plugin::state_set(root(), "config",
                    json(R"({"auth":{"username":"demo","password":"pw"},"skip_start":{"get-code":"true"}})"));
  // Nobody serves "new": the call fails.
  std::unique_ptr<QuorQuickView> view(openQMLFile("qml/first.qml", false, ""));
  ASSERT_TRUE(view);
  ASSERT_TRUE(loaded(view.get()));
  EXPECT_TRUE(page_world::wait_for([&] { return text_of(view.get(), "error") != ""; }));
  EXPECT_EQ(text_of(view.get(), "error"), "no handler");
}

TEST_F(pages, the_main_page_opens_the_product_flags_by_button_and_by_its_keys) {
  // Static, so that the lambdas can use it without capturing anything. It outlives the test body,
  // hence the clear() that follows for a repeated run in the same process.
  static std::vector<bool> opened;
  opened.clear();
  // Puts a recorder in place of the editor: each opening leaves one entry with the flag it was
  // given, and no editor window appears in the test.
  lumvar_qml::set_flag_editor_opener([](bool quit_after_save) { opened.push_back(quit_after_save); });
  std::unique_ptr<QuorQuickView> view(openQMLFile("qml/first.qml", false, ""));
  ASSERT_TRUE(view);
  ASSERT_TRUE(loaded(view.get()));
  EXPECT_EQ(text_of(view.get(), "productFlags"), "Product flags");
  press(view.get(), "productFlags");
  EXPECT_TRUE(page_world::wait_for([] { return opened.size() == 1; }));
  // The button could be pressed in a page that was not shown, but the key combination needs a
  // window that is exposed and active, or the shortcut does not fire. Both are waited for because
  // the window system grants them in its own time.
  view->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
  view->requestActivate();
  ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
  QTest::keyClick(view.get(), Qt::Key_F, Qt::ControlModifier | Qt::ShiftModifier);
  EXPECT_TRUE(page_world::wait_for([] { return opened.size() == 2; }));
  // Both ways in must ask for an editor that does not quit the program after saving, and neither
  // may open it twice.
  EXPECT_EQ(opened, (std::vector<bool>{false, false}));
  // The opener is shared by the whole program, so the recorder is taken out again before the next
  // test.
  lumvar_qml::set_flag_editor_opener(nullptr);
}

// Each case calls the message handler as a plug-in would, finds the window by its title, checks
// how it looks, answers it as the user and reads the answer from the still open call.
TEST_F(pages, a_message_is_a_window_of_its_title_and_rich_text_answering_the_button_pressed) {
  // Kept open through all the cases, together with the session page below: the paths
  // "message.async" and "ss.50_d.message.async" are both called here.
  std::unique_ptr<QuorQuickView> root_page(openQMLFile("qml/root.qml", true, ""));
  ASSERT_TRUE(root_page);
  ASSERT_TRUE(loaded(root_page.get()));
  ASSERT_TRUE(session_page("ss.50_d"));
  struct Case {
    const char* name;
    std::string path;
    std::string message;
    std::string press;  // empty: the window is closed
    std::string answer;
  };
  const Case cases[] = {
      {"one button by default", "ss.50_d.message.async", R"({"title":"Connection Error","text":"<b>no</b> grid"})",
       "button_ok", R"({"action":"ok"})"},
      {"a question answered yes", "ss.50_d.message.async",
       R"({"title":"Question","text":"Go <i>on</i>?","buttons":"yes|no","titlesForButtons":{"yes":"Go","no":"Stay"}})",
       "button_yes", R"({"action":"yes"})"},
      {"a question answered no", "ss.50_d.message.async", R"({"title":"Question","text":"x","buttons":"yes|no"})",
       "button_no", R"({"action":"no"})"},
      {"a closed window", "ss.50_d.message.async", R"({"title":"Closed","text":"x","buttons":"yes|no"})", "",
       R"({"action":"close"})"},
      {"a message of no session", "message.async", R"({"title":"Program","text":"<b>all</b> well"})", "button_ok",
       R"({"action":"ok"})"},
      // Texts to translate stand in for the plain ones.
      {"translated texts", "ss.50_d.message.async",
       R"({"title":"x","title_tr":"Stopped","text":"x","text_tr":"The <b>session</b> stopped."})", "button_ok",
       R"({"action":"ok"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const quorjson::element message = json(c.message);
    const vexa::fut<quorjson::element> answer = root().call(c.path, message, false);
    // Works out the text the user should see: the value under the key with "_tr" if there is one,
    // else the plain one. With title "x" and title_tr "Stopped", the expected title is "Stopped".
    const auto shown = [&](const std::string& key) {
      const std::string translated = message.c_get_value_auto(key + "_tr", nullptr, "");
      return translated.empty() ? message.c_get_value_auto(key, nullptr, "") : translated;
    };
    const QString title = QString::fromStdString(shown("title"));
    ASSERT_TRUE(page_world::wait_for([&] { return page_world::shown_window(title) != nullptr; }));
    QWindow* box = page_world::shown_window(title);
    EXPECT_EQ(box->objectName(), QStringLiteral("messageBox"));
    QObject* text = named(box, "messageText");
    ASSERT_TRUE(text);
    EXPECT_EQ(text->property("text").toString().toStdString(), shown("text"));
    // The markup in a message is meant to take effect, unlike that in chat lines and status texts,
    // which are checked to be plain. The text property itself still holds the tags as sent.
    EXPECT_EQ(text->property("textFormat").toInt(), static_cast<int>(Qt::RichText));
    if (const quorjson::element* titles = message.c_get("titlesForButtons")) {
      EXPECT_EQ(text_of(box, "button_yes"), titles->c_get_value_auto("yes", nullptr, ""));
    }
    // The call must not be answered by merely showing the window. It stays open until the user
    // presses a button or closes the box.
    EXPECT_EQ(answer.status(), vexa::fut_pending);
    // The window may be deleted or only hidden after the answer. The QPointer turns null on
    // deletion, so the wait below covers both without touching a dead object.
    QPointer<QWindow> gone(box);
    page_items::answer_window(box, c.press);
    EXPECT_EQ(answer_of(answer), c.answer);
    // The next case looks its window up by title, and two cases share "Question", so the old box
    // must be gone before the loop goes on.
    EXPECT_TRUE(page_world::wait_for([&] { return gone.isNull() || !gone->isVisible(); }));
  }
}

// The answer is a number: 0 to go on, 1 to end, 2 when nobody reacted in time. Closing the window
// counts as going on, so a stray close does not end the session.
TEST_F(pages, the_idle_question_answers_continue_end_or_the_time_out) {
  ASSERT_TRUE(session_page("ss.53_d"));
  struct Case {
    const char* name;
    // The time to react, passed to the question as its argument. A minute keeps the question open
    // while the test presses a button; one second lets it run out within the wait.
    int seconds;
    std::string press;  // empty: the time runs out
    std::string answer;
  };
  const Case cases[] = {
      {"continue", 60, "idle_continue", "0"},
      {"end", 60, "idle_stop", "1"},
      {"closed", 60, "close", "0"},
      {"the time ran out", 1, "", "2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quorjson::element seconds;
    // make_number() turns the empty element into a number and gives a reference to it, so the
    // assignment sets the value that is sent.
    seconds.make_number() = c.seconds;
    const vexa::fut<quorjson::element> answer = root().call("ss.53_d.session_idle_dialog", seconds, false);
    ASSERT_TRUE(page_world::wait_for([] { return window_named("idleQuestion") != nullptr; }));
    QWindow* question = window_named("idleQuestion");
    // The seconds are looked for as part of the text, so its wording can change as long as the
    // number the call gave is in it.
    EXPECT_NE(text_of(question, "idleText").find(std::to_string(c.seconds)), std::string::npos);
    if (c.press == "close") {
      question->close();
    } else if (!c.press.empty()) {
      press(question, QString::fromStdString(c.press));
    }
    EXPECT_EQ(answer_of(answer), c.answer);
    // Windows are found here by object name, which is the same in each case. Without this wait the
    // next case could pick up the question that is just closing.
    EXPECT_TRUE(page_world::wait_for([] { return window_named("idleQuestion") == nullptr; }));
  }
}

// The peer's request that needs the desktop service asks in the consent
// window: "Install" (Alt+I) answers "ok" and the window stays to say how
// the installation went; "Not now" (Esc) refuses and closes it.
TEST_F(pages, the_desktop_service_is_installed_only_on_install_and_the_window_says_how_it_went) {
  ASSERT_TRUE(session_page("ss.54_d"));
  struct Case {
    const char* name;
    // "Alt+I" and "Esc" are sent as keys, "install" and "notNow" press the buttons named allow and
    // deny, and an empty value closes the window.
    std::string press;  // a button's name, else the keys
    std::string answer;
    std::string outcome;  // the plug-in's word afterwards; empty: none
    std::string status;   // the window's last words
  };
  const Case cases[] = {
      {"Alt+I, installed", "Alt+I", R"({"action":"ok"})", "true", "The desktop service is installed"},
      {"Install, not installed", "install", R"({"action":"ok"})", "false",
       "The desktop service could not be installed"},
      {"Esc", "Esc", R"({"action":"cancel"})", "", ""},
      {"Not now", "notNow", R"({"action":"cancel"})", "", ""},
      {"closed", "", R"({"action":"cancel"})", "", ""},
  };
  // Key events reach the page's shortcuts only in the active window, so each key press first asks
  // for activation and waits for it. It is needed again for the second Esc, as the window may have
  // lost it meanwhile.
  const auto keys = [](QWindow* window, int key, Qt::KeyboardModifiers modifiers) {
    window->requestActivate();
    EXPECT_TRUE(QTest::qWaitForWindowActive(window));
    QTest::keyClick(window, static_cast<Qt::Key>(key), modifiers);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexa::fut<quorjson::element> answer = root().call(
        "ss.54_d.desktop.daemon_install",
        json(R"({"title":"Install the desktop service","text":"Operator would like to install the desktop service )"
             R"(with administrator rights on this computer, for restart and resume.","request":"restart_init",)"
             R"("expecting":"ok"})"),
        false);
    ASSERT_TRUE(page_world::wait_for([] { return window_named("consentWindow") != nullptr; }));
    QWindow* window = window_named("consentWindow");
    EXPECT_EQ(window->title(), QStringLiteral("Install the desktop service"));
    EXPECT_EQ(text_of(window, "consentText"),
              "Operator would like to install the desktop service with administrator rights on this computer, for "
              "restart and resume.");
    EXPECT_EQ(text_of(window, "allow"), "Install");
    EXPECT_EQ(text_of(window, "deny"), "Not now");
    // The consent window can also show a choice. This request brings none, so that part has to
    // stay out of sight.
    EXPECT_FALSE(named(window, "consentChoice")->property("visible").toBool());
    if (c.press == "Alt+I") {
      keys(window, Qt::Key_I, Qt::AltModifier);
    } else if (c.press == "Esc") {
      keys(window, Qt::Key_Escape, Qt::NoModifier);
    } else {
      page_items::answer_window(window, c.press == "install" ? "allow" : c.press == "notNow" ? "deny" : "");
    }
    EXPECT_EQ(answer_of(answer), c.answer);
    // A refusal, by button, key or closing, ends the matter: the window goes and no outcome is
    // reported. Only the two accepted cases go on below.
    if (c.outcome.empty()) {
      EXPECT_TRUE(page_world::wait_for([] { return window_named("consentWindow") == nullptr; }));
      continue;
    }
    // With the answer given, the window changes from asking to reporting: the status line appears
    // and the Install button goes, so that the request cannot be accepted a second time.
    EXPECT_EQ(text_of(window, "consentStatus"), "Installing the desktop service…");
    EXPECT_FALSE(named(window, "allow")->property("visible").toBool());
    // The outcome comes as a second call on the same session, with the value as a string:
    // {"installed":"true"} or {"installed":"false"}. The call is answered with an empty object at
    // once; the window's words follow.
    EXPECT_EQ(answer_of(root().call("ss.54_d.desktop.daemon_installed", json(R"({"installed":")" + c.outcome + "\"}"),
                                    false)),
              "{}");
    EXPECT_TRUE(page_world::wait_for([&] { return text_of(window, "consentStatus") == c.status; }))
        << text_of(window, "consentStatus");
    // Now Esc only closes it.
    keys(window, Qt::Key_Escape, Qt::NoModifier);
    EXPECT_TRUE(page_world::wait_for([] { return window_named("consentWindow") == nullptr; }));
  }
  // An outcome without a window that asked goes nowhere.
  EXPECT_EQ(answer_of(root().call("ss.54_d.desktop.daemon_installed", json(R"({"installed":"true"})"), false)), "{}");
}

TEST_F(pages, the_end_dialog_page_opens_on_the_sessions_node_and_answers_there) {
  // The page is written to the runtime folder before the call that names it. Its title property
  // becomes the window's title, by which the test finds it, and its finish() does what a survey's
  // last button would: store the result, then report it done.
  put(instance.file("qml_runtime/dlg90.qml"), R"(import QtQuick 2.15
import QuorLumvar 1.0
Item {
  property string title: "Survey"
  width: 300; height: 200
  QuorState { id: node }
  function finish() {
    node.stateSet("eos", {results: "survey", data: {rating: {k: "rating", v: "5"}}})
    node.callHandler("xmldialog_done")
  }
}
)");
  ASSERT_TRUE(session_page("ss.54_d"));
  handlers session("ss.54_d", {{"xmldialog_done", "null"}});
  EXPECT_EQ(answer_of(root().call("ss.54_d.finalize_eos", json(R"("qml_runtime/dlg90.qml")"), false)), "{}");
  ASSERT_TRUE(page_world::wait_for([] { return page_world::shown_window("Survey") != nullptr; }));
  QWindow* dialog = page_world::shown_window("Survey");
  // The window holds the page in a loader. The loader's item is the page's own root object, the
  // one that has finish().
  QObject* loader = named(dialog, "dialogPage");
  ASSERT_TRUE(loader);
  auto* page = loader->property("item").value<QObject*>();
  ASSERT_TRUE(page);
  ASSERT_TRUE(QMetaObject::invokeMethod(page, "finish"));
  ASSERT_TRUE(page_world::wait_for([&] { return !session.on->calls().empty(); }));
  // The page called the handler without a path, so its arrival on ss.54_d shows that the page's
  // node is the session's. The missing argument is recorded as null.
  EXPECT_EQ(session.on->calls(), strings{"xmldialog_done null"});
  // The result must be in the tree under the session too, stored as a nested object. The keys read
  // back in alphabetical order, so data comes before results although the page set them the other
  // way round.
  EXPECT_EQ(root().get("ss.54_d.eos").to_javascript(), R"({"data":{"rating":{"k":"rating","v":"5"}},"results":"survey"})");
  // The window stays while the end runs and goes when it is done.
  plugin::state_set(root(), "ss.54_d.running_eos", json(R"("true")"));
  // Nothing should happen here, so there is nothing to wait for. One run of the event loop gives a
  // wrong close the chance to show before the window is checked.
  QTest::qWait(0);
  EXPECT_TRUE(page_world::shown_window("Survey"));
  plugin::state_set(root(), "ss.54_d.running_eos", json(R"("false")"));
  EXPECT_TRUE(page_world::wait_for([] { return page_world::shown_window("Survey") == nullptr; }));
}

// Follows one connected session on the desk's side: code, state in words, running time and title,
// then the two ways to stop it.
TEST_F(pages, the_session_window_shows_the_session_and_its_stop) {
  // The window asks for the running time in seconds through timestamp and shows it as hours,
  // minutes and seconds: 42 becomes "0:00:42".
  handlers session("ss.55_d", {{"timestamp", "42"}, {"stop", "null"}});
  plugin::state_set(root(), "ss.55_d.status", json(R"("continue")"));
  QWindow* window = session_page("ss.55_d");
  ASSERT_TRUE(window);
  plugin::state_set(root(), "ss.55_d.session_params.code", json(R"("123456789")"));
  EXPECT_TRUE(page_world::wait_for([&] { return text_of(window, "code") == "123456789"; }));
  EXPECT_EQ(text_of(window, "status"), "Your supporter is connected");
  EXPECT_TRUE(page_world::wait_for([&] { return text_of(window, "timestamp") == "0:00:42"; }))
      << text_of(window, "timestamp");
  EXPECT_EQ(window->title(), QStringLiteral("Quor Lumvar Session 123456789"));
  // The desk shows no desktop.
  QObject* desktop = named(window, "desktopView");
  ASSERT_TRUE(desktop);
  EXPECT_FALSE(desktop->property("item").value<QObject*>());

  press(window, "stop");
  // Counts the stops and does not compare the whole record, because the window's own timestamp
  // calls stand in it as well, in a number that depends on time.
  const auto stops = [&] {
    const strings calls = session.on->calls();
    return std::count(calls.begin(), calls.end(), "stop null");
  };
  EXPECT_TRUE(page_world::wait_for([&] { return stops() == 1; })) << stops();
  // Closing the window stops the session too.
  window->close();
  // The button's stop does not use up the one from closing: the count has to reach two, one for
  // each act of the user.
  EXPECT_TRUE(page_world::wait_for([&] { return stops() == 2; })) << stops();
}

// The status line says where the session stands in the user's words,
// from the session's, the view's and the stream's state; never a state's
// own name.
TEST_F(pages, the_status_line_puts_the_sessions_state_in_words) {
  struct Case {
    // Becomes the ending of the session's path and so decides whose words are used: c for the side
    // that joined, d for the desk.
    const char* side;
    // Pairs of a key below the session's path and its JSON value, written in order once the window
    // is open.
    std::vector<std::pair<std::string, std::string>> state;
    const char* press;
    const char* status;
  };
  // The cases also fix what goes before what: control set to 1 gives "Controlling" even without a
  // state, a deleted view or stream counts as none although its node and image remain, and a lost
  // connection replaces the words for a connected session.
  const std::vector<Case> cases = {
      {"c", {}, nullptr, "Connected to the remote computer"},
      {"c", {}, "view", "Waiting for the remote side to allow viewing"},
      {"c", {{"desktop.view.id_1.image.path", R"("frame_1")"}, {"desktop.view.id_1.state", R"("running")"}}, nullptr,
       "Viewing"},
      {"c",
       {{"desktop.view.id_1.image.path", R"("frame_1")"}, {"desktop.view.id_1.control", "1"}},
       nullptr,
       "Controlling"},
      // A view that ended keeps its node.
      {"c",
       {{"desktop.view.id_1.image.path", R"("frame_1")"}, {"desktop.view.id_1.state", R"("deleted")"}},
       nullptr,
       "Connected to the remote computer"},
      {"c", {{"connection.status", R"("down")"}}, nullptr, "Connection lost, reconnecting..."},
      // The desk's account, as the server names the session's owner.
      {"c", {{"session_params.username", R"("Dana <b>")"}}, nullptr, "Connected to Dana <b>"},
      {"c", {{"session_params.username", R"("Dana")"}}, "view", "Waiting for Dana to allow viewing"},
      {"d", {}, nullptr, "Your supporter is connected"},
      // On the desk that is its own name.
      {"d", {{"session_params.username", R"("Dana")"}}, nullptr, "Your supporter is connected"},
      {"d", {{"desktop.stream.id_1.state", R"("running")"}}, nullptr, "Your supporter is viewing your screen"},
      {"d",
       {{"desktop.stream.id_1.options.control_keyboard", R"("true")"},
        {"desktop.stream.id_1.options.control_mouse", R"("true")"}},
       nullptr,
       "Your supporter is controlling your screen"},
      {"d", {{"desktop.stream.id_1.state", R"("deleted")"}}, nullptr, "Your supporter is connected"},
      {"d", {{"connection.status", R"("down")"}}, nullptr, "Connection lost, reconnecting..."},
  };
  // Each case gets a session node of its own, ss.60_c, ss.61_c and so on, so that a view or stream
  // written for one does not count in the next.
  int number = 60;
  for (const Case& c : cases) {
    const std::string path = "ss." + std::to_string(number++) + "_" + c.side;
    SCOPED_TRACE(path + " " + c.status);
    // desktop.request is served for the cases that press "view": the window then waits for the
    // other side's consent, which never comes here, and that waiting is the state under test.
    handlers session(path, {{"timestamp", "0"}, {"desktop.request", "null"}});
    QWindow* window = session_page(path);
    ASSERT_TRUE(window);
    for (const auto& [key, value] : c.state) plugin::state_set(root(), path + "." + key, json(value));
    if (c.press) press(window, c.press);
    EXPECT_TRUE(page_world::wait_for([&] { return text_of(window, "status") == c.status; }))
        << text_of(window, "status");
    // The user name comes from outside the page, and one case has markup in it: "Dana <b>" must
    // show just so. The value 0 is Qt's plain text format.
    EXPECT_EQ(named(window, "status")->property("textFormat").toInt(), 0) << "plain text";
    window->close();
  }
}

// A session the relay no longer knows cannot come back: the window ends
// it, and the main window says why.
TEST_F(pages, a_session_that_cannot_resume_is_stopped_with_its_reason) {
  handlers session("ss.59_c", {{"timestamp", "0"}, {"stop", "null"}});
  QWindow* window = session_page("ss.59_c");
  ASSERT_TRUE(window);
  plugin::state_set(root(), "ss.59_c.connection.channel_status", json(R"("invalid_reconnect")"));
  EXPECT_TRUE(page_world::wait_for([&] {
    const strings calls = session.on->calls();
    // The count must be exactly one among the timestamp calls.
    return std::count(calls.begin(), calls.end(), "stop null") == 1;
  }));
  // Read after the stop was seen, so the window has to write the reason before it asks for the
  // stop. The main page takes its text for an ended session from this key.
  EXPECT_EQ(root().get("ss.59_c.end_reason").to_javascript(), R"("This session is no longer available.")");
  window->close();
}

// The chat lines the window shows, top to bottom: sender and time, then
// the words.
std::vector<std::pair<std::string, std::string>> chat_lines(QWindow* window) {
  std::vector<std::pair<std::string, std::string>> shown;
  for (QQuickItem* line : page_items::items_top_to_bottom(window, "chatLine")) {
    QObject* sender = named(line, "chatSender");
    QObject* words = named(line, "chatText");
    // A line whose parts are not both there is left out of the result. Callers wait for the number
    // of lines they expect and thus come back for it.
    if (!sender || !words) continue;
    EXPECT_EQ(words->property("textFormat").toInt(), 0) << "the words are plain text";
    shown.emplace_back(sender->property("text").toString().toStdString(), words->property("text").toString().toStdString());
  }
  return shown;
}

// The window's chat against the real chat of this side and of the peer:
// what the user types goes out as typed, the peer's markup and links show
// as the text the peer typed, each line under its sender and time.
TEST_F(pages, the_chat_sends_what_is_typed_and_shows_both_sides_lines_as_typed) {
  handlers session("ss.57_d", {{"timestamp", "0"}});
  // The desk's chat sits on the same path as the session window, so that the window works with it.
  // The peer's has a path of its own in the same tree and no window.
  chat_testing::chat_side desk(quor_lumvar::session::SESSION_DESK, "ss.57_d");
  chat_testing::chat_side peer(quor_lumvar::session::SESSION_CLIENT, "chat_peer_57");
  QWindow* window = session_page("ss.57_d");
  ASSERT_TRUE(window);

  const std::string typed = R"(hi <b>there</b> & "you")";
  named(window, "chatField")->setProperty("text", QString::fromStdString(typed));
  press(window, "chatSend");
  EXPECT_EQ(text_of(window, "chatField"), "");
  // Sending from the page takes its time, so the line is waited for. The exchange with the peer
  // further down is direct and is checked without a wait.
  ASSERT_TRUE(page_world::wait_for([&] { return desk.line_count() == 1; }));
  EXPECT_EQ(desk.line(0, "text"), typed);
  const std::vector<std::string> sent = desk.sent();
  ASSERT_EQ(sent.size(), 1u);
  peer.program().received_channel(2, netbuf::from_string(sent[0]));
  ASSERT_EQ(peer.line_count(), 1u);
  // The receiving side stores the words with markup escaped: <b> becomes &lt;b&gt; and & becomes
  // &amp;, while the quotes stay. The sender's own line above is stored unchanged.
  EXPECT_EQ(peer.line(0, "text"), R"(hi &lt;b&gt;there&lt;/b&gt; &amp; "you")");

  // An image and a link are what a rich text would load or open. The window has to show the tags
  // as characters.
  const std::string answer = R"(<img src="http://images.test/x.png"> see <a href="file:///etc/passwd">this</a>)";
  // The peer sends by command since it has no window. sync() waits until the command is done, so
  // that sent() below has the line, with its line break.
  peer.command("send", linked_program::text(answer + "\nbye")).sync();
  const std::vector<std::string> back = peer.sent();
  ASSERT_EQ(back.size(), 1u);
  desk.program().received_channel(2, netbuf::from_string(back[0]));

  std::vector<std::pair<std::string, std::string>> shown;
  // The lambda refills shown on each try, so after the wait it holds the very two lines that
  // satisfied it and the checks below need no second look at the window.
  ASSERT_TRUE(page_world::wait_for([&] {
    shown = chat_lines(window);
    return shown.size() == 2;
  })) << shown.size();
  // Each sender with the hour and minute its line was stored.
  EXPECT_THAT(shown[0].first, testing::MatchesRegex("You  [0-9][0-9]:[0-9][0-9]"));
  EXPECT_EQ(shown[0].second, typed);
  EXPECT_THAT(shown[1].first, testing::MatchesRegex("Supporter  [0-9][0-9]:[0-9][0-9]"));
  // The desk has stored this line escaped, as the peer did above. Equality with the typed text
  // shows that the window undoes the escaping, and exactly once.
  EXPECT_EQ(shown[1].second, answer + "\nbye");

  // A plug-in's notice of this side reads after this side's name.
  desk.command("append", json(R"({"text":"has started desktop showing.","header":"simple"})")).sync();
  ASSERT_TRUE(page_world::wait_for([&] {
    shown = chat_lines(window);
    return shown.size() == 3;
  })) << shown.size();
  // MatchesRegex has to match the whole text, so this line carries the time alone. The name has
  // moved into the words, where "Desk" comes before the notice.
  EXPECT_THAT(shown[2].first, testing::MatchesRegex("[0-9][0-9]:[0-9][0-9]"));
  EXPECT_EQ(shown[2].second, "Desk has started desktop showing.");
  window->close();
}

TEST_F(pages, the_client_window_shows_the_first_view_of_the_desktop_once_there_is_one) {
  handlers session("ss.56_c", {{"timestamp", "0"}});
  QWindow* window = session_page("ss.56_c");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->title(), QStringLiteral("Quor Lumvar Client"));
  QObject* loader = named(window, "desktopView");
  ASSERT_TRUE(loader);
  // Unlike on the desk, the loader has an item here from the start, before any view exists. Its
  // path stays empty until an image arrives.
  ASSERT_TRUE(page_world::wait_for([&] { return loader->property("item").value<QObject*>() != nullptr; }));
  QObject* video = loader->property("item").value<QObject*>();
  EXPECT_STREQ(video->metaObject()->className(), "QQuorDeclarativeVideoOutput");
  EXPECT_EQ(video->property("path").toString(), QString());
  // id_2 has an image and id_1 has only a state, so the first view that can be shown is id_2. Once
  // id_1 gets an image below, it comes first and the picture changes to frame_1.
  plugin::state_set(root(), "ss.56_c.desktop.view.id_2.image.path", json(R"("frame_2")"));
  plugin::state_set(root(), "ss.56_c.desktop.view.id_1.state", json(R"("created")"));
  EXPECT_TRUE(page_world::wait_for([&] { return video->property("path").toString() == "frame_2"; }));
  plugin::state_set(root(), "ss.56_c.desktop.view.id_1.image.path", json(R"("frame_1")"));
  EXPECT_TRUE(page_world::wait_for([&] { return video->property("path").toString() == "frame_1"; }));
  // Fitted, or one pixel to one with scrolling, as the user chooses.
  EXPECT_EQ(video->property("fillMode").toInt(), 1);
  press(window, "actualSize");
  EXPECT_EQ(video->property("fillMode").toInt(), 5);
  // The button names what its next press will do, so in the one to one mode it offers the way
  // back.
  EXPECT_EQ(text_of(window, "actualSize"), "Fit to window");
  press(window, "actualSize");
  EXPECT_EQ(video->property("fillMode").toInt(), 1);

  // A linked session takes over: this one's window goes.
  EXPECT_EQ(answer_of(root().call("ss.56_c.attached_switch", json(R"("b_ss.56_c")"), false)),
            R"({"switched":"b_ss.56_c"})");
  EXPECT_TRUE(page_world::wait_for([] { return window_named("sessionWindow") == nullptr; }));
  // The expected list is as long as the record and holds nothing but timestamp calls. Any other
  // call, above all a stop when the window goes, would differ from it: the switched session must
  // live on.
  EXPECT_EQ(session.on->calls(), strings(session.on->calls().size(), "timestamp null"));
}

TEST_F(pages, the_recording_page_names_the_recording) {
  // The file's place is in the tree before the page opens. The page is given the session's path
  // and finds the value below it.
  plugin::state_set(root(), "ss.57_d.recording.destination_first", json(R"("/tmp/records/session 1.mp4")"));
  std::unique_ptr<QuorQuickView> view(openQMLFile("qml/common/OpenRecording.qml", false, "ss.57_d"));
  ASSERT_TRUE(view);
  ASSERT_TRUE(loaded(view.get()));
  EXPECT_EQ(view->title(), QStringLiteral("Session recording"));
  EXPECT_EQ(text_of(view.get(), "recordingText"), "The session was recorded to /tmp/records/session 1.mp4");
}

// The other computer's information as the joining side sees it: the
// window from the toolbar, the summary, the live figures in words, and the
// report and log asked for through the system information's commands.
TEST_F(pages, the_computer_information_shows_the_other_computer_in_words_and_asks_for_its_report_and_log) {
  handlers session("ss.61_c", {{"timestamp", "0"}});
  // The detailed report answers 1, and this number names the request from then on: the page
  // cancels with 1, and the test reports progress under remote.1.
  handlers sysinfo("ss.61_c.sysinfo",
                   {{"detailed_report", "1"}, {"cancel", "null"}, {"tracking", "null"}, {"remote_log", "null"}});
  plugin::state_set(root(), "ss.61_c.sysinfo",
                    json(R"j({"compatibility_mode":0,"simple":{"host":"desk","domain":"lan","osname":"Linux 6.1",)j"
                         R"j("os":{"name":"Debian GNU/Linux","version":"12","build":"6.1"},"cpu_count":2,)j"
                         R"j("cpu_info":["Model X (2000 MHz)","Model X (2000 MHz)"],"ram_total":"7.7 GB"}})j"));
  QWindow* window = session_page("ss.61_c");
  ASSERT_TRUE(window);
  press(window, "computerInfoButton");
  ASSERT_TRUE(page_world::wait_for([] { return window_named("computerInfo") != nullptr; }));
  QWindow* info = window_named("computerInfo");
  EXPECT_EQ(info->title(), QStringLiteral("Computer information"));
  EXPECT_TRUE(page_world::wait_for([&] { return text_of(info, "infoName") == "desk.lan"; }));
  EXPECT_EQ(text_of(info, "infoSystem"), "Debian GNU/Linux 12");
  // Equal processor entries are counted together: two times "Model X (2000 MHz)" becomes "2 ×
  // Model X (2000 MHz)". The name above joins host and domain, and the system is put together from
  // the os entry, not from osname.
  EXPECT_EQ(text_of(info, "infoProcessors"), "2 × Model X (2000 MHz)");
  EXPECT_EQ(text_of(info, "infoMemory"), "7.7 GB");

  press(info, "liveFigures");
  ASSERT_TRUE(page_world::wait_for([&] { return sysinfo.on->calls().size() == 1; }));
  EXPECT_EQ(sysinfo.on->calls(), strings{R"(tracking "enable")"});
  struct Case {
    const char* key;    // below "tracking_data"
    // Null leaves the tree as the case before set it, as one value feeds several figures. Such a
    // case depends on its predecessor, so the order of the list matters.
    const char* value;
    const char* label;  // what shows
    const char* words;
  };
  // The power cases show that the mains decide: without them the text is "On battery" with the
  // charge, 1 of 3 giving 33 %, even though battery_charging is 1. With them it is "Plugged in",
  // with or without a battery.
  const Case cases[] = {
      {"high",
       R"({"cpu_usage":12,"memory":47,"network_speed":[{"download_speed":"1.5 KB/s","upload_speed":"0.0 B/s"}]})",
       "figureLoad", "12 %"},
      {"high", nullptr, "figureMemory", "47 %"},
      {"high", nullptr, "figureNetwork", "Down 1.5 KB/s, up 0.0 B/s"},
      {"medium", R"({"AC":[{"battery_present":1,"battery_current_capacity":1,"battery_max_capacity":3,)"
                 R"("AC_power_supply":0,"battery_charging":1}]})",
       "figurePower", "On battery, 33 %"},
      {"medium", R"({"AC":[{"battery_present":1,"battery_current_capacity":3,"battery_max_capacity":3,)"
                 R"("AC_power_supply":1,"battery_charging":0}]})",
       "figurePower", "Plugged in"},
      {"medium", R"({"AC":[{"battery_present":0,"AC_power_supply":1}]})", "figurePower", "Plugged in"},
      {"low", R"({"displays":[{"width":1440,"height":900},{"width":1920,"height":1080}],)"
              R"("volumes":[{"path":"/","size_free_b":"10.0 GB","size_total_b":"40.0 GB"}]})",
       "figureDisplays", "1440 × 900, 1920 × 1080"},
      {"low", nullptr, "figureVolumes", "/: 10.0 GB free of 40.0 GB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.label);
    if (c.value) plugin::state_set(root(), std::string("ss.61_c.sysinfo.tracking_data.") + c.key, json(c.value));
    EXPECT_TRUE(page_world::wait_for([&] { return text_of(info, c.label) == c.words; })) << text_of(info, c.label);
  }

  press(info, "detailedReport");
  ASSERT_TRUE(page_world::wait_for([&] { return text_of(info, "reportStatus") == "Asking…"; }))
      << text_of(info, "reportStatus") << " " << testing::PrintToString(sysinfo.on->calls());
  QObject* cancel = named(info, "cancelReport");
  ASSERT_TRUE(cancel);
  EXPECT_TRUE(cancel->property("visible").toBool());
  press(info, "cancelReport");
  // The statuses are written by the test, in place of the program that fetches the report. The
  // report keeps following its number after the cancel was asked for, and the status "faled" is
  // the one shown as "Failed".
  for (const auto& [status, words] : std::vector<std::pair<const char*, const char*>>{
           {"start", "Asking…"}, {"received", "Received"}, {"done", "Opened"}, {"faled", "Failed"}}) {
    SCOPED_TRACE(status);
    plugin::state_set(root(), "ss.61_c.sysinfo.remote.1.status", json(std::string("\"") + status + "\""));
    EXPECT_TRUE(page_world::wait_for([&] { return text_of(info, "reportStatus") == words; }));
  }
  // After the last status nothing is running any more, so there is nothing left to cancel.
  EXPECT_FALSE(cancel->property("visible").toBool());

  press(info, "programLog");
  EXPECT_TRUE(page_world::wait_for([&] { return text_of(info, "logStatus") == "Asking…"; }));
  // The log has a single status without a number, and here "received" already reads "Opened",
  // whereas for the report "received" and "done" are told apart.
  plugin::state_set(root(), "ss.61_c.sysinfo.log", json(R"("received")"));
  EXPECT_TRUE(page_world::wait_for([&] { return text_of(info, "logStatus") == "Opened"; }));

  press(info, "liveFigures");
  ASSERT_TRUE(page_world::wait_for([&] { return sysinfo.on->calls().size() == 5; }));
  // The whole record in order. "cancel 1" shows that the report's answer reached the page before
  // the cancel, and the second press on the live figures switches them off again.
  EXPECT_EQ(sysinfo.on->calls(), (strings{R"(tracking "enable")", "detailed_report null", "cancel 1",
                                          "remote_log null", R"(tracking "disable")"}));

  // A peer that offers no live figures.
  plugin::state_set(root(), "ss.61_c.sysinfo.compatibility_mode", json("1"));
  plugin::state_set(root(), "ss.61_c.sysinfo.compatibility.simple", json(R"({"host":"old-desk"})"));
  EXPECT_TRUE(page_world::wait_for([&] { return text_of(info, "notOffered") == "Not offered by the other computer" &&
                                                named(info, "notOffered")->property("visible").toBool(); }));
  EXPECT_FALSE(named(info, "liveFigures")->property("enabled").toBool());
  EXPECT_EQ(text_of(info, "infoName"), "old-desk");
}

// The session's tunnels as the joining side's user handles them: Add asks
// for the port typed, a running tunnel and its connections show in words
// with Remove and Close, a saved tunnel starts with one click, and a
// tunnel's error reaches a message box of its own.
TEST_F(pages, the_tunnels_window_adds_shows_and_ends_tunnels_and_shows_their_errors) {
  handlers session("ss.62_c", {{"timestamp", "0"}});
  // The list holds one saved tunnel. The window asks for it when it opens and makes a button of
  // it, with via as the name and the url in brackets.
  handlers forwarding("ss.62_c.port_forward",
                      {{"start", "1"},
                       {"stop", "1"},
                       {"list", R"({"_ssh_schema":{"url":"ssh://localhost:22","via":"SSH","no_write":1}})"}});
  QWindow* window = session_page("ss.62_c");
  ASSERT_TRUE(window);
  press(window, "tunnelsButton");
  ASSERT_TRUE(page_world::wait_for([] { return window_named("tunnels") != nullptr; }));
  QWindow* tunnels = window_named("tunnels");
  EXPECT_EQ(tunnels->title(), QStringLiteral("Port forwarding"));
  ASSERT_TRUE(page_world::wait_for([&] {
    return text_of(tunnels, "savedTunnel") == "Open SSH (ssh://localhost:22)";
  })) << text_of(tunnels, "savedTunnel");
  EXPECT_EQ(text_of(tunnels, "remoteAddress"), "localhost");
  // Port 0 leaves the choice of the local port to the system. The one really used is read from the
  // running tunnel later.
  EXPECT_EQ(text_of(tunnels, "localPort"), "0");

  named(tunnels, "remotePort")->setProperty("text", "8000");
  press(tunnels, "addTunnel");
  press(tunnels, "savedTunnel");
  ASSERT_TRUE(page_world::wait_for([&] { return forwarding.on->calls().size() == 3; }));
  // The typed port goes out as the number 8000, not as text. The saved tunnel is started with the
  // very fields the list gave, only in alphabetical order.
  EXPECT_EQ(forwarding.on->calls(),
            (strings{"list {}", R"(start {"local":{"port":0},"remote":{"addr":"localhost","port":8000}})",
                     R"(start {"no_write":1,"url":"ssh://localhost:22","via":"SSH"})"}));

  // The test plays the tunnel core here. The tunnel was asked for with local port 0, so the window
  // takes the port to show from listen_ports, and names it once although it is listed for both
  // ipv4 and ipv6.
  plugin::state_set(root(), "ss.62_c.port_forward.rules.r_1",
                    json(R"({"remote":{"addr":"localhost","port":8000},"local":{"port":0},)"
                         R"("listen_ports":"ipv4:40123,ipv6:40123","hash":"abc"})"));
  ASSERT_TRUE(page_world::wait_for([&] {
    return text_of(tunnels, "tunnelText") == "localhost:8000 on the other computer → this computer's port 40123";
  })) << text_of(tunnels, "tunnelText");
  struct Case {
    const char* connection;
    const char* words;
  };
  const Case cases[] = {
      {R"({"status":"prepared","hash":"abc"})", "Connecting"},
      {R"({"status":"connected","hash":"abc","remote":{"address":"127.0.0.1","port":51000}})",
       "Open (from 127.0.0.1:51000)"},
      {R"({"status":"stopped","hash":"abc"})", "Closed"},
      {R"({"status":"","hash":"abc"})", "Ended"},
  };
  // The cases rewrite the same connection c_3, so one line goes through the states. It belongs to
  // the tunnel through the hash "abc" that both carry, and an empty status reads "Ended".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connection);
    plugin::state_set(root(), "ss.62_c.port_forward.cn.c_3", json(c.connection));
    EXPECT_TRUE(page_world::wait_for([&] { return text_of(tunnels, "connectionText") == c.words; }))
        << text_of(tunnels, "connectionText");
  }
  // A connection of another tunnel is not listed under this one.
  plugin::state_set(root(), "ss.62_c.port_forward.cn.c_3.hash", json(R"("other")"));
  EXPECT_TRUE(page_world::wait_for([&] { return named(tunnels, "connectionText") == nullptr; }));
  plugin::state_set(root(), "ss.62_c.port_forward.cn.c_3.hash", json(R"("abc")"));
  // The line was taken away by the other hash and is made anew, so its button has to be waited for
  // before it can be pressed.
  ASSERT_TRUE(page_world::wait_for([&] { return named(tunnels, "closeConnection") != nullptr; }));
  press(tunnels, "closeConnection");
  press(tunnels, "removeTunnel");
  ASSERT_TRUE(page_world::wait_for([&] { return forwarding.on->calls().size() == 5; }));
  // One handler ends both kinds: it gets the key under which the connection or the tunnel stands
  // in the tree, c_3 or r_1.
  EXPECT_EQ(forwarding.on->calls()[3], R"(stop "c_3")");
  EXPECT_EQ(forwarding.on->calls()[4], R"(stop "r_1")");

  // The tunnel core shows a failed start through the session's messages.
  const vexa::fut<quorjson::element> shown =
      root().call("ss.62_c.message.async", json(R"({"text":"cannot listen on port 70000","title":"Tunnel"})"), false);
  ASSERT_TRUE(page_world::wait_for([] { return window_named("messageBox") != nullptr; }));
  QWindow* box = window_named("messageBox");
  EXPECT_EQ(box->title(), QStringLiteral("Tunnel"));
  EXPECT_EQ(text_of(box, "messageText"), "cannot listen on port 70000");
  press(box, "button_ok");
  EXPECT_EQ(answer_of(shown), R"({"action":"ok"})");
}

// The main page's recent sessions: a local grid's web API, signed in to with
// the page's own credentials, lists one finished session of the user's;
// this program's own sessions come from the session list updater as the
// GUI session object feeds it.
namespace recent {

// Milliseconds since the epoch. It has to equal createdOn in the grid's JSON below, which as a raw
// string cannot use the constant.
constexpr long long k_held_at = 1767000000000;

// Started at the first use and kept until the program ends, so the tests that need a grid share
// one process. They check port() first: 0 means that it did not come up, and errors() says why.
const net_test::grid_process& web_grid() {
  static const net_test::grid_process running(R"({"webapi": {"accounts": {"demo": "pw"}, "weblogin": true,
      "sessions": {"2001": {"status": "finished", "code": "111222333", "name": "Anna's laptop",
                            "createdOn": 1767000000000}}}})");
  return running;
}

// The test's system browser: it records each page it is asked to open and,
// unless told to stay, signs in there as the user would and follows the
// page on to the program's listener.
const char* const k_browser = R"(#!/usr/bin/env python3
import os, sys, urllib.parse, urllib.request
with open(os.environ["PAGES_BROWSER_OPENED"], "a") as record:
    record.write(sys.argv[1] + "\n")
if not os.environ.get("PAGES_BROWSER_STAYS"):
    browser = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    browser.open(sys.argv[1], timeout=30).read()
    browser.open(sys.argv[1], urllib.parse.urlencode({"username": "demo", "password": "pw"}).encode(), timeout=30).read()
)";

// The text at path of the state tree; empty when there is none or it is
// null.
std::string state_text(const std::string& path) {
  quorjson::element value;
  std::string text;
  // A missing path leaves text empty, so callers can wait for a value to go without telling apart
  // a removed key and a null one.
  if (root().try_get(path, value)) quorjson::simplify(&value, text);
  return text;
}

// The browser above first on PATH, its record in a file of the test's own,
// for the life of the object.
class test_browser {
public:
  // The old PATH is kept before it is changed, and stands behind the new folder so that python3
  // and other programs are still found. The script needs the execute bit to be started as
  // xdg-open, and it learns where to write its record from the environment it inherits.
  test_browser() : path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    vexa::create_directory_tree(folder_.file("bin"), 0, nullptr);
    vexa::put_file(folder_.file("bin/xdg-open"), k_browser);
    ::chmod(folder_.file("bin/xdg-open").c_str(), 0755);
    ::setenv("PATH", (folder_.file("bin") + ":" + path_).c_str(), 1);
    ::setenv("PAGES_BROWSER_OPENED", folder_.file("opened").c_str(), 1);
  }
  // PAGES_BROWSER_STAYS is removed here too, in case a test ends while the browser was told to
  // stay. Otherwise the setting would reach later tests of the same process.
  ~test_browser() {
    ::setenv("PATH", path_.c_str(), 1);
    ::unsetenv("PAGES_BROWSER_OPENED");
    ::unsetenv("PAGES_BROWSER_STAYS");
  }
  // A copy would put the environment back a second time, while the other object still relies on
  // it.
  test_browser(const test_browser&) = delete;
  test_browser& operator=(const test_browser&) = delete;

  // One line for each page opened, oldest first. The file is made by the first opening, so a
  // missing file means none and gives an empty list.
  strings opened() const {
    std::string text;
    try {
      vexa::get_file(text, folder_.file("opened"));
    } catch (const vexa::exception&) {
      // Nothing opened yet.
    }
    return net_test::lines_of(text);
  }
  // The script reads this when it starts, so it holds for the browsers opened afterwards and does
  // not change one already running.
  void stay(bool staying) {
    if (staying)
      ::setenv("PAGES_BROWSER_STAYS", "1", 1);
    else
      ::unsetenv("PAGES_BROWSER_STAYS");
  }

private:
  vexa_testing::temp_folder folder_;
  const std::string path_;
};

// Takes name as the object name of a repeated item and gives each one's text in the order seen on
// the screen, or an empty list if none is there.
strings lines(QWindow* window, const char* name) {
  strings shown;
  for (QQuickItem* item : page_items::items_top_to_bottom(window, name))
    shown.push_back(item->property("text").toString().toStdString());
  return shown;
}

}  // namespace recent

TEST_F(pages, the_main_page_lists_recent_sessions_through_the_web_sign_in_and_drops_them_at_sign_out) {
  using ::testing::AllOf;
  using ::testing::ElementsAre;
  using ::testing::EndsWith;
  using ::testing::StartsWith;
  // Without a running grid the checks below would fail in ways that say little, so its own error
  // output is shown here.
  ASSERT_NE(recent::web_grid().port(), 0) << recent::web_grid().errors();
  local_grid_web::serve("grid.web", recent::web_grid());
  plugin::state_set(root(), "config", json(R"({"config":{"grid_conf":"grid.web"}})"));
  handlers actions("new", {{"request_code", R"("ss.71_d")"}, {"connect", R"("ss.72_c")"}});
  std::unique_ptr<QuorQuickView> view(openQMLFile("qml/first.qml", false, ""));
  ASSERT_TRUE(view);
  ASSERT_TRUE(loaded(view.get()));
  const auto recent = [&] { return recent::lines(view.get(), "recentSession"); };
  // Fills in both fields each time, so it works for the first attempt and again after a sign-out.
  const auto sign_in = [&](const char* password) {
    named(view.get(), "userName")->setProperty("text", "demo");
    named(view.get(), "password")->setProperty("text", password);
    press(view.get(), "signIn");
  };

  // A refused web sign-in says why; the code and the join go on.
  sign_in("wrong");
  EXPECT_TRUE(page_world::wait_for([&] {
    return text_of(view.get(), "webError") == "Recent sessions are not available: wrong username or password";
  })) << text_of(view.get(), "webError");
  EXPECT_EQ(recent(), strings{});
  press(view.get(), "getCode");
  named(view.get(), "joinCode")->setProperty("text", "444555666");
  press(view.get(), "connect");
  ASSERT_TRUE(page_world::wait_for([&] { return actions.on->calls().size() == 2; }));
  // Though the web sign-in was refused, both actions must have reached the program, in the order
  // of the presses.
  EXPECT_THAT(actions.on->calls(), ElementsAre(StartsWith("request_code "), StartsWith("connect ")));
  // The page watches the session once the call's answer reached it.
  ASSERT_TRUE(page_world::wait_for([&] { return text_of(view.get(), "code") == "Getting a code..."; }));
  plugin::state_set(root(), "ss.71_d.status", json(R"("disconnected")"));
  // Sign out becomes available only after the session has ended, which the status above brought
  // about. Pressed earlier it would do nothing.
  ASSERT_TRUE(page_world::wait_for([&] { return named(view.get(), "signOut")->property("enabled").toBool(); }));
  press(view.get(), "signOut");

  // Signed in, the server's session shows in words.
  sign_in("pw");
  // Formatted from the same moment in the local time zone, so the expected text is right wherever
  // the test runs.
  const std::string when =
      QDateTime::fromMSecsSinceEpoch(recent::k_held_at).toString(QStringLiteral("yyyy-MM-dd hh:mm")).toStdString();
  const std::string anna = "Code 111222333 \u00b7 Anna's laptop \u00b7 " + when + " \u00b7 finished";
  EXPECT_TRUE(page_world::wait_for([&] { return recent() == strings{anna}; })) << ::testing::PrintToString(recent());
  EXPECT_EQ(text_of(view.get(), "recentTitle"), "Recent sessions");
  EXPECT_EQ(text_of(view.get(), "webError"), "");

  // This program's own session joins the list, the latest first, and
  // follows its state.
  const vexa::refc_obj<quor_lumvar::i_sessions_updater> sessions = quor_lumvar::get_sessions_updater("grid.web");
  sessions->session_added("555666777", "ss.73_d");
  sessions->code_changed("555666777", "555666777");
  // Added, it shows with no code until its code comes.
  EXPECT_TRUE(page_world::wait_for([&] {
    const strings shown = recent();
    // Waits for the code and not just for two lines, because the new session shows up before its
    // code does.
    return shown.size() == 2 && shown[0].starts_with("Code 555666777 ");
  })) << ::testing::PrintToString(recent());
  EXPECT_THAT(recent(), ElementsAre(AllOf(StartsWith("Code 555666777 \u00b7 "), EndsWith(" waiting for the partner")),
                                    anna));
  sessions->session_connected("555666777");
  EXPECT_TRUE(page_world::wait_for([&] { return !recent().empty() && recent()[0].ends_with(" in progress"); }))
      << ::testing::PrintToString(recent());

  // The latest three show.
  for (const char* id : {"555666778", "555666779"}) sessions->session_added(id, std::string("ss.74_d"));
  EXPECT_TRUE(page_world::wait_for([&] {
    const strings shown = recent();
    return shown.size() == 3 && std::find(shown.begin(), shown.end(), anna) == shown.end();
  })) << ::testing::PrintToString(recent());

  // Sign out ends the web session and the list.
  const std::string grid_auth = "grids." + quor_lumvar::grid_path_segment("grid.web") + ".auth.weblogin";
  // The sign-in is checked to be there first. Otherwise its absence after the sign-out would prove
  // nothing.
  EXPECT_FALSE(recent::state_text(grid_auth).empty());
  press(view.get(), "signOut");
  // The list empties with the press itself, so it is compared without a wait. Ending the web
  // session involves the server and is waited for further down.
  EXPECT_EQ(recent(), strings{});
  EXPECT_EQ(named(view.get(), "recentTitle")->property("visible").toBool(), false);
  EXPECT_TRUE(page_world::wait_for([&] { return recent::state_text(grid_auth).empty(); }));
  // The updater belongs to the grid and not to this page, so its sessions would outlast the test.
  // The browser test uses the same grid and expects exactly one session in the list.
  for (const char* id : {"555666777", "555666778", "555666779"}) sessions->session_removed(id);
}

// A grid that this program has no definition of has no web API to sign in
// to: the page says so, and the code is the user's all the same.
TEST_F(pages, the_main_page_without_the_grids_web_api_says_so_and_gets_the_code) {
  plugin::state_set(root(), "config", json(R"({"config":{"grid_conf":"grid.undefined"}})"));
  handlers actions("new", {{"request_code", R"("ss.91_d")"}});
  std::unique_ptr<QuorQuickView> view(openQMLFile("qml/first.qml", false, ""));
  ASSERT_TRUE(view);
  ASSERT_TRUE(loaded(view.get()));
  EXPECT_FALSE(named(view.get(), "webLogin")->property("visible").toBool());
  named(view.get(), "userName")->setProperty("text", "demo");
  named(view.get(), "password")->setProperty("text", "pw");
  press(view.get(), "signIn");
  // Known without asking any server, so the text is there right after the press. The user is
  // signed in all the same, as the request below shows with its credentials.
  EXPECT_EQ(text_of(view.get(), "webError"), "Recent sessions are not available: this grid has no web access.");
  EXPECT_FALSE(named(view.get(), "recentTitle")->property("visible").toBool());
  press(view.get(), "getCode");
  ASSERT_TRUE(page_world::wait_for([&] { return actions.on->calls().size() == 1; }));
  EXPECT_EQ(actions.on->calls()[0],
            R"(request_code {"auth":{"password":"pw","username":"demo"},"grid_conf":"grid.undefined"})");
}

// Where the grid offers the web login, the main page signs in through the
// system browser: the browser's answer names the user, its token goes to the
// desk's login in place of a password and its web session lists the recent
// sessions.
TEST_F(pages, the_main_page_signs_in_through_the_browser_where_the_grid_offers_it) {
  using ::testing::HasSubstr;
  using ::testing::StartsWith;
  ASSERT_NE(recent::web_grid().port(), 0) << recent::web_grid().errors();
  local_grid_web::serve("grid.web", recent::web_grid());
  // In place before the page opens, so that no step of this test can start the real browser of the
  // machine.
  recent::test_browser browser;
  plugin::state_set(root(), "config", json(R"({"config":{"grid_conf":"grid.web"}})"));
  handlers actions("new", {{"request_code", R"("ss.81_d")"}});
  std::unique_ptr<QuorQuickView> view(openQMLFile("qml/first.qml", false, ""));
  ASSERT_TRUE(view);
  ASSERT_TRUE(loaded(view.get()));
  // An item that does not exist counts as not visible, so the lambda can be used in waits while
  // the page is still changing.
  const auto visible = [&](const char* name) {
    QObject* item = named(view.get(), name);
    return item && item->property("visible").toBool();
  };
  // Whether the grid offers the web login is learnt from the grid itself, so the button appears
  // some time after the page has loaded.
  ASSERT_TRUE(page_world::wait_for([&] { return visible("webLogin"); }));

  // A login the user gives up in the browser ends with Cancel.
  browser.stay(true);
  press(view.get(), "webLogin");
  // Both sides must have come this far: the page waits, and the browser has written its record.
  // Otherwise the cancel could come before the browser had opened anything.
  ASSERT_TRUE(page_world::wait_for([&] { return visible("webLoginWaiting") && browser.opened().size() == 1; }));
  press(view.get(), "cancelWebLogin");
  EXPECT_TRUE(page_world::wait_for([&] { return visible("webLogin") && !visible("webLoginWaiting"); }));
  EXPECT_EQ(text_of(view.get(), "user"), "");

  // The next one signs in.
  browser.stay(false);
  press(view.get(), "webLogin");
  EXPECT_TRUE(page_world::wait_for([&] { return text_of(view.get(), "user") == "Signed in as demo"; }))
      << text_of(view.get(), "error");
  const strings opened = browser.opened();
  ASSERT_EQ(opened.size(), 2u);
  const std::string page = "http://127.0.0.1:" + std::to_string(recent::web_grid().port()) + "/weblogin/";
  EXPECT_THAT(opened[1], StartsWith(page));
  // Each login gets a page address of its own, so a page left over from the cancelled login is not
  // the one that signs in later.
  EXPECT_NE(opened[0], opened[1]);
  EXPECT_FALSE(visible("webLogin"));
  // The one session is the finished one that the grid holds for demo. It shows that the browser's
  // sign-in also serves the web API, with no password typed.
  EXPECT_TRUE(page_world::wait_for([&] { return recent::lines(view.get(), "recentSession").size() == 1; }));

  press(view.get(), "getCode");
  ASSERT_TRUE(page_world::wait_for([&] { return actions.on->calls().size() == 1; }));
  // Only the beginning is compared, since the token after "weblogin-" differs from login to login.
  EXPECT_THAT(actions.on->calls()[0], StartsWith(R"(request_code {"auth":{"username":"demo","weblogin":"weblogin-)"));
  EXPECT_THAT(actions.on->calls()[0], Not(HasSubstr("password")));
  // The page watches the session once the call's answer reached it.
  ASSERT_TRUE(page_world::wait_for([&] { return text_of(view.get(), "code") == "Getting a code..."; }));
  // As long as the session runs, signing out is not possible. Its end is played here, and the
  // button is waited for below.
  plugin::state_set(root(), "ss.81_d.status", json(R"("disconnected")"));

  // Signed out, the browser's sign-in is offered again.
  ASSERT_TRUE(page_world::wait_for([&] { return named(view.get(), "signOut")->property("enabled").toBool(); }));
  press(view.get(), "signOut");
  EXPECT_TRUE(page_world::wait_for([&] { return visible("webLogin"); }));
  EXPECT_EQ(recent::lines(view.get(), "recentSession"), strings{});
}

}  // namespace
