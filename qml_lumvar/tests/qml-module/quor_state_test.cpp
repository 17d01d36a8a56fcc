/*
 * Tests the QuorState element through small QML pages whose scripts call note(); the notes, joined
 * by "|", are compared with an expected text. The scripts read, write and watch the state tree,
 * install handlers and callbacks, and read settings, while the C++ side changes the same tree or
 * calls into it from a worker thread. Deliveries may need turns of the event loop, so shows() and
 * turn_until() wait for results, and settle() comes before checks that nothing has changed. Tree
 * and settings are shared by the tests, hence the separate root paths.
 */
#include "qml_lumvar/qml-module/quor_state.h"

#include <gtest/gtest.h>

#include <QQmlEngine>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../support/quor_state_pages.h"
#include "base/tasks/fut.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"

namespace {

using state_pages::json;
using state_pages::page;
using state_pages::root;

// Flag deciding how handler arguments beyond 32 bits reach the page. With it on, 1099511627776
// (2^40) arrives whole. With it off only the low 32 bits remain, so 1099511627779 (2^40 + 3)
// arrives as 3.
constexpr const char* k_large_numbers = "2020-11-05 QUORLUMVAR-5577 fix incorrect size displayed for large files";

class QuorStateElement : public ::testing::Test {
protected:
  // The outcome of a call of the tree from another thread, as text.
  static std::string call_from_worker(const std::string& path, const quorjson::element& argument) {
    // Filled in by the worker and read here only after join(), so the two threads never touch it
    // at the same time.
    vexa::fut<quorjson::element> answer;
    std::thread worker([&] { answer = root().call(path, argument, false); });
    // Waits only until call() has handed back its future, not for the answer. The handler needs
    // this thread's event loop, so a worker that waited for the answer would block both threads.
    worker.join();
    // Turning the loop lets the page's handler run. A call that stays unanswered until the wait
    // gives up becomes the text "pending" instead of a hang.
    if (!state_pages::turn_until([&] { return answer.status() != vexa::fut_pending; })) return "pending";
    // Failures become text as well, so that a case can compare them like answers, for example
    // "failed: no handler".
    if (const vexa::exception* e = answer.exception()) return "failed: " + e->description();
    return answer.get().to_javascript();
  }

  static bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // Declared above engine, so start() has run before the engine is constructed.
  const bool started_ = (state_pages::start(), true);
  QQmlEngine engine;
};

TEST_F(QuorStateElement, EdgeCasesOfThePageInterface) {
  struct Case {
    const char* name;
    std::string root_path;
    std::string body;
    // What the page notes before after() runs, and in the end.
    std::string ready;
    // Acts from outside on the page once it shows the ready text; null when the script alone
    // produces everything.
    std::function<void()> after;
    std::string seen;
    // Lines that must appear among the caught ones. Others may appear too, and an empty list
    // checks nothing.
    std::vector<std::string> logs;
    // If not empty, stored as a JSON string at ".v" below the root path before the page is made.
    std::string before = "";
    // Without a value the flag is left as it is.
    std::optional<bool> large_numbers = std::nullopt;
  };
  // Watch functions get the path relative to the watched node: empty for the node itself, ".c" for
  // a child. In e5 the stored "old" is noted first as ="old"; writing 7 afterwards adds =7, which
  // gives ="old"|=7.
  const std::vector<Case> cases = {
      {"a path holding nothing reads as the empty string",
       "e1",
       R"(note(typeof page.state("nothing") + ":" + page.state("nothing")))",
       "",
       nullptr,
       "string:",
       {}},
      {"values written by the page read back converted",
       "e2",
       R"(page.stateSet("a", {x: [1, "b"], t: true}); note(page.state("a")))",
       "",
       nullptr,
       R"({"t":"true","x":[1,"b"]})",
       {}},
      {"each write of rootPath before the node is taken announces itself, later ones are refused",
       "e3",
       R"(var n = 0; page.rootChanged.connect(function() { n++ });
          page.rootPath = "e3x"; page.rootPath = "e3x"; note(n);
          page.stateSet("v", "here"); page.rootPath = "other"; note(page.rootPath); note(page.state("v")))",
       "2|e3x|here",
       [] { EXPECT_EQ(root().get("e3x.v").to_javascript(), "\"here\""); },
       "2|e3x|here",
       {"qml_state: changed root: e3x", "qml_state: unable to change root to: other"}},
      {"a watch whose function declares no parameters is still installed",
       "e4",
       R"(page.notifyAdd("v", function() { note("called " + arguments.length) }))",
       "",
       [] { plugin::state_set(root(), "e4.v", json("1")); },
       "called 2",
       {"qml_state: invalid number of parameters: 0", "qml_state: installing notifyAdd on: v "}},
      {"a watch without flags hears of the present value at once and reads the value on delivery",
       "e5",
       R"(page.notifyAdd("v", function(p, v) { note(p + "=" + JSON.stringify(v)) }))",
       "=\"old\"",
       [] { plugin::state_set(root(), "e5.v", json("7")); },
       "=\"old\"|=7",
       {},
       "old"},
      {"a watch without WithValue gets the path alone, and children's changes with their path",
       "e6",
       R"(page.notifyAdd("o", function(p, v) { note(p + "=" + typeof v) }, QuorState.None))",
       "",
       [] { plugin::state_set(root(), "e6.o.c", json("5")); },
       // Writing the child makes the watched object first.
       "=undefined|.c=undefined",
       {}},
      {"named callbacks take no parameters, handlers one or two",
       "e7",
       R"(note(page.callbackAdd("e7.cb", function(a) {}));
          note(page.handlerAdd("three", function(a, b, c) {}));
          note(page.handlerAdd("two", function(a, f) { f.set(a + 1) }));
          note(page.handlerAdd("one", function(a) { return a * 2 })))",
       "false|false|true|true",
       [] {
         // The handler "two" answers through its second parameter, f.set(41 + 1), while "one"
         // answers by its return value, 21 * 2. The three-parameter handler was refused by the
         // page, so calling it finds nothing.
         EXPECT_EQ(call_from_worker("e7.two", json("41")), "42");
         EXPECT_EQ(call_from_worker("e7.one", json("21")), "42");
         EXPECT_EQ(call_from_worker("e7.three", json("1")), "failed: no handler");
       },
       "false|false|true|true",
       {"qml_state: installing handlerAdd on: three as fut: 0", "qml_state: installing handlerAdd on: two as fut: 1",
        "qml_state: invalid number of parameters: not added"}},
      {"a handler call without a callback still reaches the handler",
       "e8",
       R"(page.handlerAdd("h", function(a) { note("got " + a); return 1 }); page.callHandler("h", 5))",
       "",
       nullptr,
       "got 5",
       {}},
      {"a named callback runs with an empty path and no value",
       "e9",
       R"(page.callbackAdd("e9.named", function() { note("[" + arguments[0] + "]" + typeof arguments[1]) });
          page.callCallback("e9.named"))",
       "",
       nullptr,
       "[]undefined",
       {"qml_state: installing callbackAdd on: e9.named"}},
      {"a session check without an id reaches the error function",
       "e10",
       R"(page.trySession("", function(r) { note("result") }, function(e) { note(e.source) });
          page.trySession("", function(r) { note("only " + r.source) }))",
       "",
       nullptr,
       ":Error in 'trySession'|only :Error in 'trySession'",
       {"qml_state: trying session: "}},
      {"a session check without the main view's service fails, its id unlogged",
       "e11",
       R"(page.trySession("secret-sid", function(r) { note(r.source) }))",
       "",
       nullptr,
       ":Error in 'try_session'",
       {"qml_state: trying session: ***"}},
      {"numbers beyond 32 bits reach the page whole with the size fix on",
       "e12",
       R"(page.handlerAdd("n", function(a) { note(String(a)); return a }))",
       "",
       [] { EXPECT_EQ(call_from_worker("e12.n", json("1099511627776")), "1099511627776"); },
       "1099511627776",
       {},
       "",
       true},
      {"numbers beyond 32 bits are cut to 32 bits with the size fix off",
       "e13",
       R"(page.handlerAdd("n", function(a) { note(String(a)); return a }))",
       "",
       [] { EXPECT_EQ(call_from_worker("e13.n", json("1099511627779")), "3"); },
       "3",
       {},
       "",
       false},
      {"a JavaScript error of a handler fails the call with its text",
       "e14",
       R"(page.handlerAdd("bad", function(a) { throw new Error("boom") }); note("ok"))",
       "ok",
       [] { EXPECT_EQ(call_from_worker("e14.bad", json("1")), "failed: Error: boom"); },
       "ok",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the page, so the flag is switched back only after the page is gone, and each
    // case leaves the next one an unchanged flag.
    std::optional<vexa_testing::flag_switch> numbers;
    if (c.large_numbers) numbers.emplace(k_large_numbers, *c.large_numbers);
    // Has to precede the page: a watch reports the present value when it is installed.
    if (!c.before.empty()) plugin::state_set(root(), c.root_path + ".v", json("\"" + c.before + "\""));
    // Stands before the page, so the lines logged while the script installs its watches and
    // handlers are caught.
    vexa_testing::log_catcher log({"qml_state: ", "call_exec: ", "call_result: "});
    page p(engine, c.root_path, c.body);
    p.go();
    if (c.after) {
      // after() must not run before the page has noted its ready text, or a change could mix with
      // the first delivery. A failure here ends the whole test, the remaining cases included.
      ASSERT_TRUE(p.shows(c.ready)) << p.seen();
      c.after();
    }
    EXPECT_TRUE(p.shows(c.seen)) << p.seen();
    // Taken after the final text has been waited for, so lines logged during late deliveries are
    // included.
    const std::vector<std::string> lines = log.snapshot();
    for (const std::string& line : c.logs) EXPECT_TRUE(has_line(lines, line)) << line;
  }
}

TEST_F(QuorStateElement, SettingsAreReadWithTheirOrigin) {
  const plugin_abi::state_ref top = root();
  quorjson::element language;
  // make_string() turns the empty element into a string and returns it for assignment.
  language.make_string() = "de";
  ASSERT_TRUE(top.settings_set("main.language", language, plugin_abi::settings_origin::RegistryCurrentUser));
  ASSERT_TRUE(
      top.settings_set("customization.disable_dashboard", json("1"), plugin_abi::settings_origin::RegistryCurrentUser));
  vexa_testing::log_catcher log({"qml state: "});
  page p(engine, "",
         R"(note(page.settingsGet("main.language"));
            note(page.settingsGet("main.language", QuorState.DefaultValue, true));
            note(page.settingsGet("main.language", QuorState.Binary, true));
            note(page.settingsGetBool("customization.disable_dashboard"));
            note(page.settingsGetBool("main.language")))");
  p.go();
  // Compared right after go() without waiting, so settings are read synchronously. Asking with
  // true as third argument returns the value with its origin: ["de",5] for the current user's
  // registry, and ["",0] where the asked origin holds nothing.
  EXPECT_EQ(p.seen(), R"(de|["de",5]|["",0]|true|false)");
  // Comparing the whole list also shows that the other four reads log nothing under this prefix.
  // Reading "de" as a boolean gives false and this one line.
  EXPECT_EQ(log.snapshot(), std::vector<std::string>{"qml state: invalid type for main.language val: \"de\" from: 5"});
  // Settings outlast the page, so the switch is left at 0 for tests that run later in the same
  // program.
  ASSERT_TRUE(
      top.settings_set("customization.disable_dashboard", json("0"), plugin_abi::settings_origin::RegistryCurrentUser));
}

TEST_F(QuorStateElement, BoundStringPropertiesFollowTheirValuesButNotNumbers) {
  plugin::state_set(root(), "b1.title", json("\"first\""));
  page p(engine, "b1", R"(note(page.title + "," + page.count))",
         "  property string title: \"unset\"\n  property int count: 4");
  p.go();
  // The stored "first" has replaced the declared "unset", while count keeps its declared 4.
  EXPECT_EQ(p.seen(), "first,4");
  plugin::state_set(root(), "b1.title", json("5"));
  // Gives a wrong delivery the chance to arrive; without it the check below could pass simply by
  // being early.
  state_pages::settle();
  EXPECT_EQ(p.element()->property("title").toString(), "first");
  // A change below the bound value is not the value's.
  plugin::state_set(root(), "b1.title", json("{\"x\": \"child\"}"));
  plugin::state_set(root(), "b1.title.x", json("\"other\""));
  state_pages::settle();
  EXPECT_EQ(p.element()->property("title").toString(), "first");
  // A string after the ignored number and object shows that the binding is still alive and was not
  // dropped by them.
  plugin::state_set(root(), "b1.title", json("\"second\""));
  EXPECT_TRUE(state_pages::turn_until([&] { return p.element()->property("title").toString() == "second"; }));
}

TEST_F(QuorStateElement, OnePagesHandlerAnswersAnotherPage) {
  // The handler's name is taken below the page's root path, so "double" is found by others as
  // srv.double. The client has an empty root path and therefore writes the full path.
  page server(engine, "srv", R"(page.handlerAdd("double", function(a) { return {twice: a.n * 2} }))");
  page client(engine, "",
              R"(page.callHandler("srv.double", {n: 21}, function(r) { note(r) }, function(e) { note("error") });
                 page.callHandler("srv.missing", {}, function(r) { note(r) }, function(e) { note(e.source) }))");
  // The server goes first, because a call made before its handler is installed would fail with "no
  // handler".
  server.go();
  client.go();
  // The missing handler fails at once, the other answers on a later turn.
  EXPECT_TRUE(client.shows(R"(no handler|{"twice":42})")) << client.seen();
}

TEST_F(QuorStateElement, ANotifyFunctionMayWriteTheTreeAgain) {
  // The function writes the node it watches, so each write leads to another delivery. From 1 it
  // writes 2, from 2 it writes 3, and at 3 the condition ends the chain; without that bound it
  // would go on.
  page p(engine, "w1",
         R"(page.notifyAdd("count", function(path, v) {
              note(v);
              if (v < 3) page.stateSet("count", v + 1);
            }))");
  p.go();
  plugin::state_set(root(), "w1.count", json("1"));
  EXPECT_TRUE(p.shows("1|2|3")) << p.seen();
  // The tree itself is read as well, to show that the last write from inside a notification was
  // kept and not only announced.
  EXPECT_EQ(root().get("w1.count").to_javascript(), "3");
}

}  // namespace
