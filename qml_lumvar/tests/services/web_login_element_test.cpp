/*
 * Drives the login dialog element from outside, through calls on the state tree's paths, the way a
 * page would. Each test sets the flags, registers the element, makes dialogs and compares the
 * outcome of a call as text. The browser is a shell script found first on PATH, which logs its
 * arguments and can load the hand-back URL on the local port. Calls and answers pass through the
 * GUI thread, so the tests turn the event loop until a future completes, or hold it still to force
 * an order. A login runs in a fixed order: ask for the port, request the URL, wait for the
 * response.
 */
#include "qml_lumvar/services/web_login_element.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QQmlComponent>
#include <QQmlEngine>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../support/quor_state_pages.h"
#include "appweblogin/info.h"
#include "base/json/json.h"
#include "base/log/errlog.h"
#include "base/tasks/fut.h"
#include "base/text/text.h"
#include "common/plugin-host/plugin_host.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "qml_lumvar/app/gui_executor.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

using state_pages::json;
using state_pages::root;

// The four names that use_flags switches, in the same order as the fields of flags.
const char* const k_callback = "2018-12-03 QUORLUMVAR-5203 appweblogindialog callback";
const char* const k_method = "2018-12-03 QUORLUMVAR-5203 appweblogindialog method localport";
const char* const k_own_key = "2019-10-18 QUORLUMVAR-5384 fix crash in webapp login";
const char* const k_key_check = "2020-06-22 QUORLUMVAR-5534 fix webapp login";
// The path without a number. With its own key a dialog answers on this text plus "_" and digits,
// such as "hidden_0"; with that flag off it answers here.
const char* const k_shared_path = "appweblogindialog.handle_element.hidden";

// Everything is on by default, so use_flags({}) means all on. The test tables fill it by position:
// {true, true, true, false} turns off key_check alone.
struct flags {
  bool callback = true;
  bool method = true;
  bool own_key = true;
  bool key_check = true;
};

// The test's system browser: it records the arguments of every call as one
// line ("<count> <arguments>") and, for a login page that names a local
// port and an answer, loads the hand-back as the login page would.
const char* const k_browser = R"(#!/bin/sh
printf '%s %s\n' "$#" "$*" >> "$WEB_LOGIN_OPENED"
port=$(printf '%s' "$1" | sed -n 's/.*[?&]port=\([0-9][0-9]*\).*/\1/p')
answer=$(printf '%s' "$1" | sed -n 's/.*[?&]answer=\([A-Za-z0-9]*\).*/\1/p')
if [ -n "$port" ]; then
  curl -sS --max-time 30 -o /dev/null "http://127.0.0.1:$port/__appweblogin__?response=$answer"
fi
)";

// The program's world once per process: the application with its GUI
// executor, the host with the state tree and the state element.
void start_world() {
  // The unary plus turns the captureless lambda into a plain function pointer.
  state_pages::start(+[] {
    init_executor();
    register_qml_state_types();
  });
}

// A future's outcome as text; the answers are json texts.
std::string outcome(const vexa::fut<quorjson::element>& f) {
  // The prefix keeps the three outcomes apart in one string: an empty answer reads "value: " and
  // an error "failed: " plus its description. The value is read only once the future is set.
  switch (f.status()) {
    case vexa::fut_pending:
      return "pending";
    case vexa::fut_failed:
      return "failed: " + f.exception()->description();
    case vexa::fut_set:
      break;
  }
  // A value that is no text gives a null pointer here and is shown as JavaScript with a prefix of
  // its own, so the number 5 cannot pass for the text "5".
  const std::string* text = f.get().c_string();
  return text ? "value: " + *text : "not text: " + f.get().to_javascript();
}

// Builds the same object with name and value that the login page hands to callHandler.
quorjson::element arguments(const std::string& name, const std::string& value) {
  quorjson::element a;
  a.get("name").make_string() = name;
  a.get("value").make_string() = value;
  return a;
}

// The outcome of a call of the tree, as a page's call would end.
std::string call_raw(const std::string& path, const quorjson::element& argument) {
  // The call is answered on the GUI thread, which is this one, so the loop has to turn here. If
  // the future is still pending when turn_until returns, the result is "pending" and the caller's
  // comparison fails with that word.
  const vexa::fut<quorjson::element> f = root().call(path, argument, false);
  state_pages::turn_until([&] { return f.status() != vexa::fut_pending; });
  return outcome(f);
}

// The default value makes an echo visible: a name that the element does not answer itself comes
// back as "value: given".
std::string call(const std::string& path, const std::string& name, const std::string& value = "given") {
  return call_raw(path, arguments(name, value));
}

// Empty text counts as no number, so a missing port fails the check.
bool all_digits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Loads the hand-back of a login on port with the given answer, as a
// browser would, and waits for the listener's reply.
void hand_back(const std::string& port, const std::string& answer) {
  // The event loop does not turn while curl runs. Whatever the listener posts to the GUI thread
  // meanwhile stays queued until the test turns the loop.
  vexa_testing::run_tool("curl -sS --max-time 30 -o /dev/null 'http://127.0.0.1:" + port +
                             "/__appweblogin__?response=" + answer + "'",
                         "");
}

// Per test a home, XDG folders and a browser of its own, on a PATH that
// finds it first.
class WebLogin : public ::testing::Test {
protected:
  WebLogin() {
    for (const char* name : {"home", "config", "data", "cache", "run", "bin"}) ::mkdir(folder_.file(name).c_str(), 0700);
    set_env("HOME", folder_.file("home"));
    set_env("XDG_CONFIG_HOME", folder_.file("config"));
    set_env("XDG_DATA_HOME", folder_.file("data"));
    set_env("XDG_CACHE_HOME", folder_.file("cache"));
    set_env("XDG_RUNTIME_DIR", folder_.file("run"));
    set_env("WEB_LOGIN_OPENED", opened_);
    // The old PATH is read before set_env replaces it and stays behind the test's folder, so that
    // sh, sed and curl are still found.
    set_env("PATH", folder_.file("bin") + ":" + std::getenv("PATH"));
    vexa_testing::write_file(folder_.file("bin/xdg-open"), k_browser);
    ::chmod(folder_.file("bin/xdg-open").c_str(), 0755);
  }
  ~WebLogin() override {
    // The dialogs go first, then the loop runs the work they left queued, all while the engine and
    // the test's environment still exist.
    dialogs_.clear();
    state_pages::settle();
    // A variable that was not set before is removed again; setting it to empty text would leave a
    // different environment.
    for (const auto& [name, value] : saved_env_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

  void set_env(const std::string& name, const std::string& value) {
    // Only the first change of a name saves the old value. A second one would otherwise store the
    // test's own value as the original.
    if (!saved_env_.count(name)) {
      const char* old = std::getenv(name.c_str());
      saved_env_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  // The element's flags as given, then its registration.
  void use_flags(const flags& f) {
    // The old switches are destroyed before new ones for the same flags are made, so that two sets
    // never overlap.
    switches_.clear();
    switches_.emplace_back(k_callback, f.callback);
    switches_.emplace_back(k_method, f.method);
    switches_.emplace_back(k_own_key, f.own_key);
    switches_.emplace_back(k_key_check, f.key_check);
    // Comes after the switches because the registration depends on them: the callback counter, for
    // one, is registered only with its flag on.
    QuorAppWebLogin::init();
  }

  // A dialog as a page makes it, owned by the test.
  AppWebLoginDialog* make_dialog() {
    // The QML text can be resolved only once the element is registered, so use_flags has to run
    // before this method.
    QQmlComponent component(&engine_);
    component.setData("import QuorLumvar 1.0\nQuorAppWebLoginDialog {}\n", QUrl("qrc:/dialog.qml"));
    QObject* made = component.create();
    EXPECT_NE(made, nullptr) << component.errorString().toStdString();
    auto* dialog = qobject_cast<AppWebLoginDialog*>(made);
    EXPECT_NE(dialog, nullptr);
    dialogs_.emplace_back(made);
    return dialog;
  }

  void drop_dialog(AppWebLoginDialog* dialog) {
    // Erasing the entry deletes the dialog at once, and the caller's pointer is dead afterwards.
    // Calls already queued for the dialog are not waited for.
    dialogs_.erase(std::remove_if(dialogs_.begin(), dialogs_.end(),
                                  [&](const std::unique_ptr<QObject>& d) { return d.get() == dialog; }),
                   dialogs_.end());
  }

  // Gives empty text when the dialog has no key of its own.
  static std::string path_of(AppWebLoginDialog* dialog) { return dialog->handle_element_hidden().toStdString(); }

  // The browser's record, one line per call, once it has count lines.
  std::vector<std::string> opened(size_t count) {
    // The browser may write its line after the call has been answered, hence the polling. If the
    // lines do not come, the last reading is returned and the caller's comparison shows what is
    // missing.
    std::vector<std::string> lines;
    vexa_testing::eventually([&] {
      lines = recorded();
      return lines.size() >= count;
    });
    return lines;
  }
  std::vector<std::string> recorded() const {
    // The file appears with the browser's first call, so no file means no calls.
    if (::access(opened_.c_str(), F_OK) != 0) return {};
    std::vector<std::string> lines;
    vexa::tokenize(&lines, vexa_testing::read_file(opened_), '\n');
    // Each record ends with a newline, which leaves an empty last token: "a\nb\n" splits into "a",
    // "b" and "".
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }

  // Has to stay the first member: members are initialised in the order of declaration, and the QML
  // engine below needs the application that start_world makes.
  const bool started_ = (start_world(), true);
  vexa_testing::temp_folder folder_;
  // Built from folder_, so it has to be declared after it.
  const std::string opened_ = folder_.file("opened");
  std::map<std::string, std::optional<std::string>> saved_env_;
  // A deque builds its elements in place and does not move them when it grows, so a switch need
  // not be movable.
  std::deque<vexa_testing::flag_switch> switches_;
  QQmlEngine engine_;
  // Declared after the engine and so destroyed before it.
  std::vector<std::unique_ptr<QObject>> dialogs_;
};

// CTest runs every case in a process of its own, so these are the run's
// first dialogs.
TEST_F(WebLogin, TheFirstTwoDialogsOfARunAnswerOnKeysZeroAndOne) {
  use_flags({});
  AppWebLoginDialog* first = make_dialog();
  AppWebLoginDialog* second = make_dialog();
  EXPECT_EQ(path_of(first), "appweblogindialog.handle_element.hidden_0");
  EXPECT_EQ(path_of(second), "appweblogindialog.handle_element.hidden_1");
  // Each answers on its own key, and only there.
  EXPECT_EQ(call(path_of(first), "appweblogin_other", "one"), "value: one");
  EXPECT_EQ(call(path_of(second), "appweblogin_other", "two"), "value: two");
  EXPECT_EQ(call(k_shared_path, "appweblogin_other"), "failed: no handler");
  // A dialog that went leaves no handler behind.
  const std::string gone = path_of(first);
  // The path was copied above because the dialog can no longer be asked once it is deleted.
  drop_dialog(first);
  EXPECT_EQ(call(gone, "appweblogin_other"), "failed: no handler");
  EXPECT_EQ(call(path_of(second), "appweblogin_other", "two"), "value: two");
}

TEST_F(WebLogin, TheFlagsDecideTheHandlerItsKeyAndTheLocalPortMethod) {
  // Built from the same exception type, so the test does not depend on how its description is
  // worded.
  const std::string wrong_key = "failed: " + vexa::exception::function("handle_callback_gui").description();
  struct Case {
    const char* name;
    flags f;
    bool callback;
    bool own_key;                 // handle_element_hidden names a key of the dialog's own
    std::string on_shared_key;    // "appweblogin_other" on the one shared key
    // Empty when the dialog has no own key; the call is then left out.
    std::string on_own_key;       // the same on the first dialog's own key
    bool method;
    // Empty when no handler is registered, which skips the port call.
    std::string local_port;       // where the dialog answers: "port" for a port number
  };
  const Case cases[] = {
      {"all on", {}, true, true, "failed: no handler", "value: given", true, "port"},
      {"5534 off: the own key is registered, the shared one expected", {true, true, true, false}, true, true,
       "failed: no handler", wrong_key, true, wrong_key},
      {"5384 off: one shared key, the first dialog answers", {true, true, false, true}, true, false, "value: given", "",
       true, "port"},
      {"5384 and 5534 off", {true, true, false, false}, true, false, "value: given", "", true, "port"},
      {"5203 callback off: no handler", {false, true, true, true}, false, false, "failed: no handler", "", true, ""},
      {"5203 method off: the given value", {true, false, true, true}, true, true, "failed: no handler", "value: given",
       false, "value: given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_flags(c.f);
    AppWebLoginDialog* first = make_dialog();
    AppWebLoginDialog* second = make_dialog();
    EXPECT_EQ(first->callbackAvailable(), c.callback);
    EXPECT_EQ(first->methodLocalPortAvailable(), c.method);
    const std::string own = path_of(first);
    EXPECT_EQ(vexa::starts_with(own, "appweblogindialog.handle_element.hidden_"), c.own_key) << own;
    if (c.own_key) {
      // The prefix contains underscores too, so the digits are taken after the last one:
      // "handle_element.hidden_12" gives "12". The number itself is left open, since every case
      // makes two more dialogs in the same process.
      EXPECT_TRUE(all_digits(own.substr(own.rfind('_') + 1))) << own;
      EXPECT_NE(path_of(second), own);
    } else {
      EXPECT_EQ(own, "");
      EXPECT_EQ(path_of(second), "");
    }
    EXPECT_EQ(call(k_shared_path, "appweblogin_other"), c.on_shared_key);
    if (c.own_key) {
      EXPECT_EQ(call(own, "appweblogin_other"), c.on_own_key);
    }

    const std::string answering = c.own_key ? own : k_shared_path;
    if (!c.local_port.empty()) {
      const std::string port = call(answering, "appweblogin_method_localport");
      if (c.local_port == "port") {
        // "value: " has seven characters, so "value: 40123" leaves "40123".
        EXPECT_TRUE(vexa::starts_with(port, "value: ") && all_digits(port.substr(7))) << port;
      } else {
        EXPECT_EQ(port, c.local_port);
      }
    }
    // Both dialogs have to be gone before the next case, or a handler left on the shared key could
    // answer in place of "no handler".
    drop_dialog(first);
    drop_dialog(second);
    state_pages::settle();
  }
}

TEST_F(WebLogin, EachNameAnswersAsTheElementSays) {
  use_flags({});
  AppWebLoginDialog* dialog = make_dialog();
  const std::string path = path_of(dialog);
  std::string device;
  try {
    device = appweblogin::web_login_info.get("appweblogin_info_device");
  } catch (const vexa::exception&) {
    device = "given";  // a machine without any name answers the given value
  }
  // This test never asks for a port, so the dialog is not listening and both steps that need a
  // listener fail.
  const std::string not_listening = "failed: localport is not active";
  struct Case {
    const char* name;
    std::string product;  // json of "config.platform_info.product"
    quorjson::element argument;
    std::string outcome;
  };
  const Case cases[] = {
      {"no product: the given value", "null", arguments("appweblogin_info_title", "given"), "value: given"},
      {"a product that is no text", "7", arguments("appweblogin_info_title", "given"), "value: given"},
      {"the product", "\"Quor Lumvar\"", arguments("appweblogin_info_title", "given"), "value: Quor Lumvar"},
      {"the user", "null", arguments("appweblogin_info_user", "given"),
       "value: " + appweblogin::web_login_info.get("appweblogin_info_user")},
      {"the device", "null", arguments("appweblogin_info_device", "given"), "value: " + device},
      {"an unknown fact: the given value", "null", arguments("appweblogin_info_colour", "given"), "value: given"},
      {"another appweblogin_ name", "null", arguments("appweblogin_other", "given"), "value: given"},
      {"any name", "null", arguments("something", "given"), "value: given"},
      {"no value", "null", json(R"({"name":"appweblogin_other"})"), "value: "},
      {"no name", "null", json(R"({"value":"v"})"), "value: v"},
      {"values that are no text", "null", json(R"({"name":5,"value":{"a":1}})"), "value: "},
      {"no object", "null", json("5"), "value: "},
      {"a request before the port", "null", arguments("appweblogin_request_url", "https://login.test/"), not_listening},
      {"the answer before the port", "null", arguments("appweblogin_response", ""), not_listening},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for every case, "null" included, because the state tree keeps the product of the case
    // before.
    ASSERT_TRUE(plugin::state_set(root(), "config.platform_info.product", json(c.product)));
    EXPECT_EQ(call_raw(path, c.argument), c.outcome);
  }
  // Nothing was opened.
  state_pages::settle();
  // The refused request must not have started the browser, so its record does not even exist.
  EXPECT_TRUE(recorded().empty());
}

// The page of a login: it asks for the port twice, has the browser open
// the login page with it and waits for the browser's answer.
const char* const k_login_page_properties = R"(
  property QtObject login: QuorAppWebLoginDialog {}
  property string port: ""
  function ask(name, value, then) {
    page.callHandler(login.handle_element_hidden(), {name: name, value: value},
                     function(r) { then(r) }, function(e) { note(name + " failed: " + e.source) })
  })";
// Each step starts inside the answer of the one before. Asking for the port twice shows that the
// second request does not open another listener.
const char* const k_login_page_body = R"(
  ask("appweblogin_method_localport", "", function(p) {
    port = p
    ask("appweblogin_method_localport", "", function(again) {
      note(again === p ? "one port" : "ports " + p + " and " + again)
      ask("appweblogin_request_url", url.replace("PORT", p), function(u) {
        note("opened " + (u === url.replace("PORT", p)))
        ask("appweblogin_response", "", function(r) { note("answer " + r) })
      })
    })
  }))";

TEST_F(WebLogin, TheBrowsersAnswerOnTheLocalPortReachesTheWaitingPage) {
  use_flags({});
  // The page puts the port it was given in place of PORT. The browser script then finds both port
  // and answer in the URL and loads the hand-back with XYZ.
  state_pages::page p(engine_, "", k_login_page_body,
                      std::string(k_login_page_properties) +
                          "\n  property string url: \"https://login.test/start?port=PORT&answer=XYZ\"");
  p.go();
  EXPECT_TRUE(p.shows("one port|opened true|answer XYZ")) << p.seen();
  const std::string port = p.element()->property("port").toString().toStdString();
  ASSERT_TRUE(all_digits(port)) << port;
  // The leading 1 is the script's argument count: the URL arrived as a single argument, with its
  // "&" intact.
  EXPECT_EQ(opened(1), std::vector<std::string>{"1 https://login.test/start?port=" + port + "&answer=XYZ"});
  // The listener stays until the page resets the element: the same port.
  auto* dialog = qobject_cast<AppWebLoginDialog*>(p.element()->property("login").value<QObject*>());
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(call(path_of(dialog), "appweblogin_method_localport"), "value: " + port);
  // The answer is kept, so asking again completes at once with the same text.
  EXPECT_EQ(call(path_of(dialog), "appweblogin_response"), "value: XYZ");
}

TEST_F(WebLogin, ResetAnswersTheWaitingPageWithEmptyTextAndDropsTheAnswerStillOnItsWay) {
  use_flags({});
  // This URL names neither port nor answer, so the browser script only records the call and the
  // page's wait stays open.
  state_pages::page p(engine_, "", k_login_page_body,
                      std::string(k_login_page_properties) + "\n  property string url: \"https://login.test/start\"");
  p.go();
  ASSERT_TRUE(p.shows("one port|opened true")) << p.seen();
  // The page's wait reaches the element.
  state_pages::settle();
  auto* dialog = qobject_cast<AppWebLoginDialog*>(p.element()->property("login").value<QObject*>());
  ASSERT_NE(dialog, nullptr);
  const std::string path = path_of(dialog);
  const std::string port = p.element()->property("port").toString().toStdString();
  ASSERT_TRUE(all_digits(port)) << port;

  // The browser answers; the answer's way to the dialog leads through the
  // GUI thread, which resets the element first.
  hand_back(port, "LATE");
  // The loop must not turn between the hand-back and this line. A settle here could deliver LATE
  // first, and the page would show "answer LATE" in place of the empty answer.
  dialog->reset();
  EXPECT_TRUE(p.shows("one port|opened true|answer ")) << p.seen();
  // The listener went with the reset: a later call finds no port.
  vexa_testing::run_tool("curl -sS --max-time 30 -o /dev/null 'http://127.0.0.1:" + port +
                             "/__appweblogin__?response=LATER' 2>/dev/null || true",
                         "");
  state_pages::settle();
  // Unchanged after the loop has run: neither LATE nor LATER added anything to the page.
  EXPECT_EQ(p.seen(), "one port|opened true|answer ");

  // Idle again: a new login needs a new listener, and the late answer
  // completed nothing of it.
  EXPECT_EQ(call(path, "appweblogin_request_url", "https://login.test/start"), "failed: localport is not active");
  EXPECT_EQ(call(path, "appweblogin_response"), "failed: localport is not active");
  const std::string second = call(path, "appweblogin_method_localport");
  ASSERT_TRUE(vexa::starts_with(second, "value: ")) << second;
  EXPECT_EQ(call(path, "appweblogin_request_url", "https://login.test/again"), "value: https://login.test/again");
  // Calls the tree directly, since call would turn the loop waiting for an answer that is sent
  // only further down.
  const vexa::fut<quorjson::element> waiting = root().call(path, arguments("appweblogin_response", ""), false);
  state_pages::settle();
  // Still open after the loop has run, which shows that LATE was not stored for the next login.
  EXPECT_EQ(outcome(waiting), "pending");
  hand_back(second.substr(7), "second");
  EXPECT_TRUE(state_pages::turn_until([&] { return waiting.status() != vexa::fut_pending; }));
  EXPECT_EQ(outcome(waiting), "value: second");
  // A reset leaves an answered login as it was.
  dialog->reset();
  EXPECT_EQ(outcome(waiting), "value: second");
}

TEST_F(WebLogin, TheListenersFailureReachesTheWaitingPage) {
  use_flags({});
  // Without its probe and CORS support the listener fails the login on a
  // request for another path.
  const vexa_testing::flag_switch cors("2022-02-04 LIB-1235 appweblogin support TCP probes and CORS for localport method",
                                       false);
  // The switch above is a local and holds to the end of the test, so the listener starts and runs
  // with the flag off.
  AppWebLoginDialog* dialog = make_dialog();
  const std::string path = path_of(dialog);
  const std::string port = call(path, "appweblogin_method_localport");
  ASSERT_TRUE(vexa::starts_with(port, "value: ")) << port;
  EXPECT_EQ(call(path, "appweblogin_request_url", "https://login.test/start"), "value: https://login.test/start");
  const vexa::fut<quorjson::element> waiting = root().call(path, arguments("appweblogin_response", ""), false);
  // The path is not the "/__appweblogin__" of a hand-back; the listener's error ends the wait and
  // names the path it was given.
  vexa_testing::run_tool("curl -sS --max-time 30 -o /dev/null 'http://127.0.0.1:" + port.substr(7) + "/other'", "");
  EXPECT_TRUE(state_pages::turn_until([&] { return waiting.status() != vexa::fut_pending; }));
  EXPECT_EQ(outcome(waiting), "failed: invalid URL path: /other");
}

TEST_F(WebLogin, OnlyWebAndMailLinksReachTheBrowser) {
  use_flags({});
  AppWebLoginDialog* dialog = make_dialog();
  const std::string path = path_of(dialog);
  // Without a port each request would fail with "localport is not active" and the link would not
  // be judged at all.
  ASSERT_TRUE(vexa::starts_with(call(path, "appweblogin_method_localport"), "value: "));
  struct Case {
    std::string url;
    bool opens;
  };
  // Accepted links come back, and reach the browser, exactly as given: "%20" stays encoded. A
  // refused link is named in the error.
  const Case cases[] = {
      {"https://login.test/start?x=1&y=%20z", true},
      {"http://login.test/", true},
      {"mailto:help@login.test?subject=login", true},
      {"file:///etc/passwd", false},
      {"/home/someone/page.html", false},
      {"javascript:alert(1)", false},
      {"ftp://login.test/", false},
      {"smb://server/share", false},
      {"-https://login.test/", false},
      {"https://bad host/", false},
      {"", false},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(call(path, "appweblogin_request_url", c.url),
              c.opens ? "value: " + c.url : "failed: failed to open URL: " + c.url);
    if (c.opens) expected.push_back("1 " + c.url);
  }
  // The browser runs detached: its calls may end in any order.
  std::vector<std::string> lines = opened(expected.size());
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
}

TEST_F(WebLogin, ACallThatArrivesAfterTheDialogWentAnswersEmptyTextAndTheCountersReturnToZero) {
  use_flags({});
  AppWebLoginDialog* dialog = make_dialog();
  // The counters belong to the process, so the exact numbers hold only while no other dialog is
  // alive in it.
  EXPECT_EQ(lumvar_qml::counters::qml_appweblogindialog.load(), 1);
  EXPECT_EQ(lumvar_qml::counters::qml_appweblogindialog_callback.load(), 1);
  const std::string path = path_of(dialog);
  ASSERT_TRUE(vexa::starts_with(call(path, "appweblogin_method_localport"), "value: "));
  // Posted to the GUI thread, which deletes the dialog first.
  const vexa::fut<quorjson::element> late = root().call(path, arguments("appweblogin_other", "v"), false);
  const vexa::fut<quorjson::element> waiting = root().call(path, arguments("appweblogin_response", ""), false);
  drop_dialog(dialog);
  // The dialog's counter falls with its deletion. The callback counter may fall later, once the
  // queued calls are done, so it is polled at the end.
  EXPECT_EQ(lumvar_qml::counters::qml_appweblogindialog.load(), 0);
  EXPECT_TRUE(state_pages::turn_until(
      [&] { return late.status() != vexa::fut_pending && waiting.status() != vexa::fut_pending; }));
  // A live dialog would have echoed "v"; the empty text shows that the call met no dialog.
  EXPECT_EQ(outcome(late), "value: ");
  EXPECT_EQ(outcome(waiting), "value: ");
  EXPECT_TRUE(state_pages::turn_until([] { return lumvar_qml::counters::qml_appweblogindialog_callback.load() == 0; }));
}

TEST_F(WebLogin, TheCallbackCounterIsRegisteredWithTheCallbackFlag) {
  // Registers the element with the callback flag as given and reports which of the two names the
  // dump contains. The catcher is new on each run, so no line of an earlier dump is counted.
  const auto registered = [this](bool callback) {
    use_flags({callback, true, true, true});
    vexa_testing::log_catcher log({"counters: "});
    plugin::dump_counters();
    vexa::errlog::wait_for_flush();
    std::map<std::string, bool> found;
    for (const char* name : {"qml_appweblogindialog_count", "qml_appweblogindialog_callback_count"}) {
      found[name] = false;
      for (const std::string& line : log.snapshot())
        found[name] = found[name] || line.find(std::string("\"") + name + "\"") != std::string::npos;
    }
    return found;
  };
  // The run with the flag off goes first, so that no registration made with the flag on can
  // already have put the name into this dump.
  const std::map<std::string, bool> off = registered(false);
  EXPECT_TRUE(off.at("qml_appweblogindialog_count"));
  EXPECT_FALSE(off.at("qml_appweblogindialog_callback_count"));
  const std::map<std::string, bool> on = registered(true);
  EXPECT_TRUE(on.at("qml_appweblogindialog_count"));
  EXPECT_TRUE(on.at("qml_appweblogindialog_callback_count"));
}

}  // namespace
