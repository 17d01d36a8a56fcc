/*
 * Checks the traffic between QML pages and the state tree: handlers a page adds, the futures that
 * carry their answers, calls a page makes itself and change notices for bound properties. Calls
 * into a page, writes and notices come from short-lived worker threads, while page functions run
 * as the test thread turns the event loop. A call therefore stays pending until a helper such as
 * turn_until has run the loop. Object counters and caught log lines show what a future's outcome
 * alone cannot.
 */
#include "qml_lumvar/qml-module/state_bridge.h"

#include <gtest/gtest.h>

#include <QQmlEngine>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../support/quor_state_pages.h"
#include "base/tasks/fut.h"
#include "qml_lumvar/qml-module/view_state.h"
#include "testing/log_catcher.h"

namespace {

using state_pages::json;
using state_pages::page;
using state_pages::root;

class StateBridge : public ::testing::Test {
protected:
  // Calls the tree from another thread and returns once the call has been
  // handed on (the handler only posts).
  static vexa::fut<quorjson::element> call_from_worker(const std::string& path, const quorjson::element& argument) {
    // The lambda fills answer by reference; join() comes before the return, so the write is
    // finished and visible to the caller.
    vexa::fut<quorjson::element> answer;
    std::thread worker([&] { answer = root().call(path, argument, false); });
    worker.join();
    return answer;
  }

  // Folds the ends of a call into one text that tables can compare: an answer of 10 gives "10", a
  // failure gives "failed: " and its description, and a future that turn_until gives up on gives
  // "pending". The exception is looked at before get(), which is reached for a real answer alone.
  static std::string outcome(const vexa::fut<quorjson::element>& answer) {
    if (!state_pages::turn_until([&] { return answer.status() != vexa::fut_pending; })) return "pending";
    if (const vexa::exception* e = answer.exception()) return "failed: " + e->description();
    return answer.get().to_javascript();
  }

  // The comma expression calls start() and yields true. Members are built in the order they are
  // declared, so this runs before the engine exists.
  const bool started_ = (state_pages::start(), true);
  QQmlEngine engine;
};

TEST_F(StateBridge, AHandlerCalledFromAnotherThreadAnswersItsCallerOnce) {
  struct Case {
    const char* name;
    const char* handler;
    const char* argument;
    const char* outcome;
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      {"a handler of one parameter answers with its return value",
       "function(a) { return {got: a} }",
       "5",
       R"({"got":5})",
       {}},
      {"set answers", "function(a, f) { f.set(a * 2) }", "5", "10", {}},
      {"set without data answers null", "function(a, f) { f.set() }", "5", "null", {}},
      {"set_exception fails the call with the text",
       "function(a, f) { f.set_exception('nope') }",
       "5",
       "failed: nope",
       {}},
      {"the first of two answers stays",
       "function(a, f) { f.set(1); f.set(2); f.set_exception('late') }",
       "5",
       "1",
       {}},
      {"an answer on a later turn of the loop",
       "function(a, f) { Qt.callLater(function() { f.set(a + 1) }) }",
       "5",
       "6",
       {}},
      {"a value returned beside the future is logged and ignored",
       "function(a, f) { f.set(a); return 9 }",
       "5",
       "5",
       {"call_exec: possible error, fut returning value", "call_exec: ret: 9"}},
      {"a value that does not convert fails the call",
       "function(a, f) { f.set(page) }",
       "5",
       "failed: :Error in 'toJsonElement'",
       {"StateHandlerFut: error creating json elements: :Error in 'toJsonElement'"}},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A node of its own per case, answers0, answers1 and so on, keeps an earlier case's handler
    // out of later calls.
    const std::string node = "answers" + std::to_string(index++);
    vexa_testing::log_catcher log({"call_exec: ", "StateHandlerFut: "});
    page p(engine, node, std::string("note(page.handlerAdd('cmd', ") + c.handler + "))");
    p.go();
    ASSERT_EQ(p.seen(), "true");
    EXPECT_EQ(outcome(call_from_worker(node + ".cmd", json(c.argument))), c.outcome);
    state_pages::settle();
    for (const std::string& line : c.logs) {
      const std::vector<std::string> lines = log.snapshot();
      EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    }
  }
}

TEST_F(StateBridge, AFutureThePageDropsUnansweredFailsUnhandledOnceCollected) {
  // The counter belongs to the whole process, so the test compares with its value at the start
  // instead of zero.
  const int futures = lumvar_qml::state_counters::handler_fut.load();
  page p(engine, "dropped", "page.handlerAdd('cmd', function(a, f) { note('called') })");
  p.go();
  const vexa::fut<quorjson::element> answer = call_from_worker("dropped.cmd", json("1"));
  // Once the page shows "called", the handler has run, so the pending state below comes from a
  // missing answer and not from a call still on its way.
  ASSERT_TRUE(p.shows("called"));
  EXPECT_EQ(answer.status(), vexa::fut_pending);
  EXPECT_EQ(lumvar_qml::state_counters::handler_fut.load(), futures + 1);
  // The page kept no reference to f, so collection can take it. Deletion of a collected QObject
  // may be deferred, and the explicit DeferredDelete delivery completes it before the outcome is
  // read.
  engine.collectGarbage();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(outcome(answer), "failed: unhandled");
  EXPECT_EQ(lumvar_qml::state_counters::handler_fut.load(), futures);
}

TEST_F(StateBridge, CallsToAnEndedPageFailAlreadyDestroyedAndToADeletedElementUnhandled) {
  vexa_testing::log_catcher log({"call_exec: ", "call_result: "});
  page ended(engine, "ended",
             "page.handlerAdd('sync', function(a) { return 1 });"
             "page.handlerAdd('held', function(a, f) { page.kept = f });"
             "page.callHandler('later', 1, function(r) { note('result') })",
             "  property var kept");
  page answering(engine, "", "page.handlerAdd('ended.later', function(a, f) { page.kept = f })", "  property var kept");
  // Goes first so that ended.later has its handler when the other page's script calls it.
  answering.go();
  ended.go();
  const vexa::fut<quorjson::element> held = call_from_worker("ended.held", json("1"));

  // Both kept properties being set means that the held call reached its handler and that the
  // page's own call reached the answering page, so both are open when the page ends.
  ASSERT_TRUE(state_pages::turn_until(
      [&] { return ended.element()->property("kept").isValid() && answering.element()->property("kept").isValid(); }));
  // The worker has posted this call, but the loop does not turn before end_page(), so the handler
  // does not get to return 1.
  const vexa::fut<quorjson::element> queued = call_from_worker("ended.sync", json("1"));
  ended.end_page();
  // The async answer the ended page still owed and the call that arrives
  // after its end.
  EXPECT_EQ(outcome(held), "failed: already destroyed");
  EXPECT_EQ(outcome(queued), "failed: already destroyed");
  // A result that arrives after the end is dropped.
  QObject* later = answering.element()->property("kept").value<QObject*>();
  ASSERT_NE(later, nullptr);
  QMetaObject::invokeMethod(later, "set", Q_ARG(QVariant, QVariant(5)));
  state_pages::settle();
  const std::vector<std::string> lines = log.snapshot();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "call_result: already destroyed"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "call_exec: already destroyed"), lines.end());

  // Here the element is deleted without end_page(). The call already queued fails as unhandled,
  // while one made after the deletion finds no handler at all.
  page deleted(engine, "deleted", "page.handlerAdd('sync', function(a) { return 1 })");
  deleted.go();
  const vexa::fut<quorjson::element> lost = call_from_worker("deleted.sync", json("1"));
  deleted.delete_element();
  EXPECT_EQ(outcome(lost), "failed: unhandled");
  EXPECT_EQ(outcome(call_from_worker("deleted.sync", json("1"))), "failed: no handler");
}

TEST_F(StateBridge, FailuresReachThePagesErrorFunctionAsTextsForTheUser) {
  page answering(engine, "fails",
                 "page.handlerAdd('empty', function(a, f) { f.set_exception('') });"
                 "page.handlerAdd('markup', function(a, f) { f.set_exception('a<b>&') })");
  // The second call passes no error function, and its failure arrives at the result function
  // instead.
  page asking(engine, "",
              "page.callHandler('fails.empty', 1, function(r) { note('value') }, function(e) { note(e) });"
              "page.callHandler('fails.markup', 1, function(r) { note(r) })");
  answering.go();
  asking.go();
  // The two entries are joined by "|". In exception the special characters of the markup case
  // appear as HTML entities, while source keeps them raw.
  EXPECT_TRUE(asking.shows(
      R"({"exception":"[output=html]Error: <_arg _T=\"description\">Unknown error.</_arg>","source":"Unknown error."}|)"
      R"({"exception":"[output=html]Error: <_arg _T=\"description\">a&lt;b&gt;&amp;</_arg>","source":"a<b>&"})"))
      << asking.seen();
}

// The watcher of a bound property, on its own: bursts from other threads
// cost one delivery until the element has read the value.
TEST(ViewStateChangedWatcher, ABurstOfChangesSendsOneCallAndChildrenNone) {
  state_pages::start();
  const bridge_ref bridge(new Quor_2_QT_bridge);
  std::atomic<int> calls{0};
  // A functor connected without a context object runs in the thread that emits. The count is thus
  // current when notify() returns, with no loop turn, and it has to be atomic.
  QObject::connect(bridge.data(), &Quor_2_QT_bridge::call_changed, [&](const std::string& name) {
    EXPECT_EQ(name, "title");
    ++calls;
  });
  const vexa_abi::refc_obj<ViewStateChanged> watcher(new ViewStateChanged("title", bridge));
  const auto notify = [&](const std::string& path) {
    std::thread worker([&] {
      const quorjson::element value;
      watcher->changed(xapi_in<std::string>::local(), &path, xapi_in<quorjson::element>::local(), &value);
    });
    worker.join();
  };
  for (int i = 0; i < 10; ++i) notify("");
  EXPECT_EQ(calls.load(), 1);
  // Stands for the element having read the value: the ten notices above shared one delivery, and
  // from here the property may send again. The ".child" notice sends nothing and does not use up
  // that chance, so the count goes 1, 1, 2.
  watcher->reset_pending();
  notify(".child");
  EXPECT_EQ(calls.load(), 1);
  notify("");
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(StateBridge, TenQuickChangesShowTheLastValue) {
  page p(engine, "burst", "", "  property string title: ''");
  std::thread writer([] {
    for (int i = 1; i <= 10; ++i) plugin::state_set(root(), "burst.title", json("\"v" + std::to_string(i) + "\""));
  });
  writer.join();
  EXPECT_TRUE(state_pages::turn_until([&] { return p.element()->property("title").toString() == "v10"; }));
}

// Every object a page made is gone once the page has ended and its element
// is deleted, and the host's counter dump shows the element's counters.
TEST_F(StateBridge, AnEndedPageLeavesNoObjectOfItsOwnBehind) {
  using namespace lumvar_qml::state_counters;
  const std::atomic<int32_t>* const counters[] = {&state,   &bridge,  &notify,     &callback,
                                                  &handler, &changed, &handler_fut};
  std::vector<int32_t> before;
  for (const std::atomic<int32_t>* counter : counters) before.push_back(counter->load());
  {
    page p(engine, "counted",
           "page.notifyAdd('v', function(p, v) {});"
           "page.handlerAdd('sync', function(a) { return 1 });"
           "page.handlerAdd('async', function(a, f) { page.kept = f });"
           "note(page.callbackAdd('counted.cb', function() {}))",
           "  property string title: ''\n  property var kept");
    p.go();
    ASSERT_EQ(p.seen(), "true");
    const vexa::fut<quorjson::element> held = call_from_worker("counted.async", json("1"));
    ASSERT_TRUE(state_pages::turn_until([&] { return p.element()->property("kept").isValid(); }));
    std::string dumped;
    {
      vexa_testing::log_catcher dump;
      const std::string name = "dump_counters";
      plugin_abi::g_init_ifc->callback_invoke(xapi_in<std::string>::local(), &name, nullptr);
      for (const std::string& line : dump.snapshot()) dumped += line + "\n";
    }
    // The dump lists one counter a line: "name" : value.
    for (const char* counter :
         {"qml_state_count", "qml_state_bridge_count", "qml_state_notify_count", "qml_state_callback_count",
          "qml_state_cb_count", "qml_state_changed_count", "qml_state_fut_count"}) {
      // The quotes belong to the key, so a longer counter name cannot match by accident. atoi
      // reads the number right behind the key and stops at the first non-digit.
      const std::string key = std::string("\"") + counter + "\" : ";
      const size_t at = dumped.find(key);
      ASSERT_NE(at, std::string::npos) << counter << "\n" << dumped;
      EXPECT_GT(std::atoi(dumped.c_str() + at + key.size()), 0) << counter;
    }
    p.end_page();
    EXPECT_EQ(outcome(held), "failed: already destroyed");
  }
  // The page is out of scope here, but objects held by the engine, such as the kept future, may
  // still await collection and deferred deletion.
  engine.collectGarbage();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(counters[i]->load(), before[i]) << i;
}

}  // namespace
