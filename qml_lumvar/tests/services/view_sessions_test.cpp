// The main view's members for sessions, the port-forward rules, the root
// handler's notifications, page timers and calls into another page.

#include <gtest/gtest.h>

#include <QDateTime>
#include <QQuickItem>
#include <QTest>
#include <QVariant>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QtUtils/json_convert.h"
#include "base/config/config_store.h"
#include "base/tasks/fut.h"
#include "common/config/configuration.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "common/webapi/session_list.h"
#include "grid_process.h"
#include "local_grid_web.h"
#include "qml_lumvar/app/gui_executor.h"
#include "qml_lumvar/services/view_startup.h"
#include "qml_lumvar/startup/shutdown.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "view_world.h"
#include "vexa-rpt/session-mux/connection_definition.h"

namespace {

constexpr const char* k_multi_window =
    "2019-10-04 QUORLUMVAR-5380 add support to show single session in multiple windows";
constexpr const char* k_context_destroyed =
    "2021-12-16 QUORLUMVAR-5925 do not call settimeout callback when context is destroyed";
constexpr const char* k_callback_paths = "2022-03-22 QUORLUMVAR-5987 fix jscallbackproxy code paths ";
constexpr const char* k_schema_username = "2018-10-17 QUORLUMVAR-5165 add support for schema username";

size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

class view_sessions : public view_world::view_test {
protected:
  vexa_testing::flag_switch multi_window_{k_multi_window, true};
};

TEST_F(view_sessions, a_script_call_runs_later_with_plain_data_and_a_missing_function_is_one_line) {
  const std::string path = page("calls.qml",
                                "  property var got: []\n"
                                "  function received(x) { got = got.concat([x === undefined ? 'undefined' : JSON.stringify(x)]) }\n"
                                "  function callWithObject() { Quor.callJSFunction('received', {a: 1, b: ['x']}) }\n"
                                "  function callWithNothing() { Quor.callJSFunction('received') }\n"
                                "  function callMissing() { Quor.callJSFunction('absent', 1) }\n");
  std::unique_ptr<QuorQuickView> view = loaded(path);
  ASSERT_TRUE(view);
  QQuickItem* root = view->rootObject();
  const auto got = [&] { return root->property("got").toStringList(); };

  QMetaObject::invokeMethod(root, "callWithObject");
  // Queued: nothing has run when the call returns.
  EXPECT_TRUE(got().isEmpty());
  ASSERT_TRUE(QTest::qWaitFor([&] { return got().size() == 1; }, 30000));
  EXPECT_EQ(got()[0], QStringLiteral("{\"a\":1,\"b\":[\"x\"]}"));

  QMetaObject::invokeMethod(root, "callWithNothing");
  ASSERT_TRUE(QTest::qWaitFor([&] { return got().size() == 2; }, 30000));
  EXPECT_EQ(got()[1], QStringLiteral("undefined"));

  vexa_testing::log_catcher log({"qml_view: "});
  QMetaObject::invokeMethod(root, "callMissing");
  EXPECT_EQ(log.snapshot(), std::vector<std::string>{"qml_view: bug missing function: absent ?"});
  // A view without a page has no function at all.
  QuorQuickView empty(nullptr, false);
  empty.callJSFunction(QStringLiteral("received"), 1);
  EXPECT_EQ(count_of(log.snapshot(), "qml_view: bug missing function: received ?"), 1u);
  // The missing call queued nothing: the next call is the only one to arrive.
  QMetaObject::invokeMethod(root, "callWithNothing");
  ASSERT_TRUE(QTest::qWaitFor([&] { return got().size() == 3; }, 30000));
  QTest::qWait(0);
  EXPECT_EQ(got().size(), 3);
}

// Answers "port_forward.list" below a node: with the rules at once, or, when
// hold is set, never until the test completes the held answer.
class port_forward_handler final : public plugin::state_callback_proxy {
public:
  explicit port_forward_handler(const std::string& node, bool hold = false) : hold_(hold) {
    m_node = plugin_abi::state_ref(page_world::root().child(node));
    EXPECT_TRUE(state_callback_add("port_forward.list"));
  }
  ~port_forward_handler() override { state_callback_clear(); }
  vexa::fut<quorjson::element> handle_callback_ex(const std::string&, const quorjson::element& argument) override {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      requests_.push_back(argument.to_javascript());
    }
    asked = true;
    if (hold_) return held;
    vexa::fut<quorjson::element> rules;
    rules.set(state_pages::json(R"([{"name":"web","port":8080}])"));
    return rules;
  }
  std::vector<std::string> requests() {
    const std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }

  vexa::fut<quorjson::element> held;
  std::atomic<bool> asked{false};

private:
  const bool hold_;
  std::mutex lock_;
  std::vector<std::string> requests_;
};

std::string as_json(const QVariant& value) { return qt_utils::toJsonElement(value).to_javascript(); }

TEST_F(view_sessions, the_port_forward_request_carries_the_computer_and_the_platform) {
  const std::string path = page("rules.qml", "");
  QuorQuickView view(nullptr, false);
  ASSERT_TRUE(view.pageOpen(qt_utils::fromUtf8(path), QStringLiteral("pf")));
  const vexa::refc_obj<port_forward_handler> handler(new port_forward_handler("pf"));
  struct Case {
    const char* name;
    const char* co_id;
    const char* plat;
    bool schema_username;
    const char* request;
  };
  const Case cases[] = {
      {"neither", "", "", true, "{}"},
      {"a computer on windows", "c1", "win32", true, R"({"co_id":"c1","rdp":1,"ssh":0})"},
      {"mac", "", "mac", true, R"({"rdp":0,"ssh":0})"},
      {"mac without the user name flag", "", "mac", false, R"({"rdp":0,"ssh":1})"},
      {"windows without the user name flag", "c2", "win32", false, R"({"co_id":"c2","rdp":1,"ssh":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::flag_switch username(k_schema_username, c.schema_username);
    const QVariant rules = view.portForwardList(QString::fromUtf8(c.co_id), QString::fromUtf8(c.plat));
    ASSERT_FALSE(handler->requests().empty());
    EXPECT_EQ(state_pages::json(handler->requests().back()).to_javascript(), state_pages::json(c.request).to_javascript());
    EXPECT_EQ(as_json(rules), R"([{"name":"web","port":8080}])");
  }
  EXPECT_EQ(handler->requests().size(), std::size(cases));

  // Without a handler the page gets an empty value and the log a line.
  QuorQuickView other(nullptr, false);
  ASSERT_TRUE(other.pageOpen(qt_utils::fromUtf8(path), QStringLiteral("nothing_here")));
  vexa_testing::log_catcher log({"qml_view: error creating json elements"});
  EXPECT_FALSE(other.portForwardList().isValid());
  EXPECT_EQ(log.snapshot().size(), 1u);
}

TEST_F(view_sessions, a_port_forward_handler_that_never_answers_gives_up_after_ten_seconds) {
  const std::string path = page("rules.qml", "");
  QuorQuickView view(nullptr, false);
  ASSERT_TRUE(view.pageOpen(qt_utils::fromUtf8(path), QStringLiteral("pf_held")));
  const vexa::refc_obj<port_forward_handler> handler(new port_forward_handler("pf_held", true));
  vexa_testing::manual_clock clock;
  vexa_testing::log_catcher log({"qml_view: "});
  // The GUI thread waits; this thread moves the clock once the handler has
  // the call, first short of the bound, then past it.
  std::thread mover([&] {
    if (!vexa_testing::eventually([&] { return handler->asked.load(); }, std::chrono::seconds(30))) return;
    clock.advance(9999);
    clock.advance(2);
  });
  const QVariant rules = view.portForwardList(QStringLiteral("c1"));
  mover.join();
  EXPECT_FALSE(rules.isValid());
  EXPECT_EQ(log.snapshot(), std::vector<std::string>{"qml_view: port_forward.list gave no answer within 10 s"});
  // The late answer reaches nobody.
  handler->held.set(state_pages::json("[]"));
  EXPECT_EQ(log.snapshot().size(), 1u);
}

TEST_F(view_sessions, notifications_reach_the_root_handler_page_with_their_origin_and_time) {
  const std::string handler_page = "qml/singletons/root_handler.qml";
  put(resources.file(handler_page),
      "import QtQuick 2.15\n"
      "Item {\n"
      "  property var got: []\n"
      "  function postNotification(n) { got = got.concat([n]) }\n"
      "}\n");
  const std::string sender_page = page("sender.qml",
                                       "  function send() { Quor.postNotification({text: 'hi'}) }\n"
                                       "  function sendStamped() {\n"
                                       "    Quor.postNotification({text: 'old', origin: 'elsewhere', timestamp: 5})\n"
                                       "  }\n");
  for (const bool multi_window : {true, false}) {
    SCOPED_TRACE(multi_window ? "several windows per page" : "one window per page");
    vexa_testing::flag_switch mode(k_multi_window, multi_window);
    std::unique_ptr<QuorQuickView> sender = loaded(sender_page, "ss.7_d");
    ASSERT_TRUE(sender);
    QQuickItem* send = sender->rootObject();

    // No root handler page: dropped without a word.
    {
      vexa_testing::log_catcher log;
      ASSERT_TRUE(QMetaObject::invokeMethod(send, "send"));
      EXPECT_TRUE(log.snapshot().empty());
    }

    std::unique_ptr<QuorQuickView> first = loaded(handler_page);
    std::unique_ptr<QuorQuickView> second = multi_window ? loaded(handler_page) : nullptr;
    ASSERT_TRUE(first);
    QuorQuickView* target = first.get();
    if (second) {
      // The handler window activated last takes it.
      first->setActivatedAt(9);
      second->setActivatedAt(5);
    }
    const auto got = [](QuorQuickView* v) { return v->rootObject()->property("got").toList(); };

    const qint64 before = QDateTime::currentMSecsSinceEpoch() / 1000;
    ASSERT_TRUE(QMetaObject::invokeMethod(send, "send"));
    const qint64 after = QDateTime::currentMSecsSinceEpoch() / 1000;
    ASSERT_TRUE(QMetaObject::invokeMethod(send, "sendStamped"));
    // A direct call: the page has it when the sender's call returns.
    const QVariantList received = got(target);
    ASSERT_EQ(received.size(), 2);
    const QVariantMap fresh = received[0].toMap();
    EXPECT_EQ(fresh.value("text").toString(), QStringLiteral("hi"));
    EXPECT_EQ(fresh.value("origin").toString(), QStringLiteral("ss.7_d."));
    EXPECT_GE(fresh.value("timestamp").toLongLong(), before);
    EXPECT_LE(fresh.value("timestamp").toLongLong(), after);
    const QVariantMap stamped = received[1].toMap();
    EXPECT_EQ(stamped.value("origin").toString(), QStringLiteral("elsewhere"));
    EXPECT_EQ(stamped.value("timestamp").toLongLong(), 5);
    if (second) {
      EXPECT_TRUE(got(second.get()).isEmpty());
    }
  }
}

TEST_F(view_sessions, pages_count_the_sessions_and_start_their_shutdown) {
  QuorQuickView view(nullptr, false);
  const QVariant count = view.activeSessionsCount();
  EXPECT_EQ(count.userType(), QMetaType::Int);
  EXPECT_EQ(count.toInt(), lumvar::sessions_count());
  vexa_testing::log_catcher log({"qml_view: "});
  view.sessionShutdownProcedure();
  EXPECT_EQ(log.snapshot(), std::vector<std::string>{"qml_view: start shutdown procedure for active sessions"});
}

// Timers of a page: refusals, one call, and none once the context's page
// item has gone.
class view_timers : public view_sessions {
protected:
  void SetUp() override {
    view_sessions::SetUp();
    view_ = loaded(page("timers.qml",
                        "  id: page\n"
                        "  property int fired: 0\n"
                        "  property int refusedFired: 0\n"
                        "  property int goneFired: 0\n"
                        "  property int sentinel: 0\n"
                        "  function refusals() {\n"
                        "    Quor.setTimeout(page, 5, 0)\n"
                        "    Quor.setTimeout(page, function(a) { refusedFired++ }, 0)\n"
                        "    Quor.setTimeout(null, function() { refusedFired++ }, 0)\n"
                        "  }\n"
                        "  function plain() { Quor.setTimeout(page, function() { fired++ }, 0) }\n"
                        "  function oneParameter() { Quor.setTimeout(page, function(a) { fired++ }, 0) }\n"
                        "  function withGoneContext() {\n"
                        "    var child = Qt.createQmlObject('import QtQuick 2.15; Item {}', page)\n"
                        "    Quor.setTimeout(child, function() { goneFired++ }, 1000)\n"
                        "    child.destroy()\n"
                        "    Quor.setTimeout(page, function() { sentinel++ }, 1500)\n"
                        "  }\n"));
    ASSERT_TRUE(view_);
    root_ = view_->rootObject();
  }
  int property(const char* name) const { return root_->property(name).toInt(); }

  std::unique_ptr<QuorQuickView> view_;
  QQuickItem* root_ = nullptr;
};

TEST_F(view_timers, bad_arguments_are_refused_with_one_line_each_and_never_called) {
  vexa_testing::log_catcher log({"setTimeout: ", "JSCallbackProxy: "});
  ASSERT_TRUE(QMetaObject::invokeMethod(root_, "refusals"));
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"setTimeout: error: callback is not a function",
                                                      "setTimeout: error: invalid number of parameters",
                                                      "setTimeout: error: context is null"}));
  // A good timer armed after them fires; the refused ones never were armed.
  ASSERT_TRUE(QMetaObject::invokeMethod(root_, "plain"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return property("fired") == 1; }, 30000));
  EXPECT_EQ(property("refusedFired"), 0);
  EXPECT_TRUE(QTest::qWaitFor([] { return g_qml_view_proxy_count.load() == 0; }, 30000));
}

TEST_F(view_timers, a_timer_whose_context_went_never_calls_back) {
  ASSERT_TRUE(QMetaObject::invokeMethod(root_, "withGoneContext"));
  // The sentinel fires after the gone context's timer, whose proxy then goes.
  ASSERT_TRUE(QTest::qWaitFor([&] { return property("sentinel") == 1 && g_qml_view_proxy_count.load() == 0; },
                              30000));
  EXPECT_EQ(property("goneFired"), 0);
}

TEST_F(view_timers, the_flags_decide_about_callbacks_with_parameters) {
  struct Case {
    const char* name;
    bool context_destroyed;
    bool callback_paths;
    const char* function;
    int fired;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"no parameters, through a proxy", true, true, "plain", 1, {}},
      {"no parameters, without a proxy", false, true, "plain", 1, {}},
      {"a parameter, the proxy refuses it", true, false, "oneParameter", 0,
       {"JSCallbackProxy: invalid number of parameters"}},
      {"a parameter, nobody checks", false, false, "oneParameter", 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::flag_switch destroyed(k_context_destroyed, c.context_destroyed);
    vexa_testing::flag_switch paths(k_callback_paths, c.callback_paths);
    root_->setProperty("fired", 0);
    vexa_testing::log_catcher log({"setTimeout: ", "JSCallbackProxy: "});
    ASSERT_TRUE(QMetaObject::invokeMethod(root_, c.function));
    // Then a timer that always fires, armed after it.
    ASSERT_TRUE(QMetaObject::invokeMethod(root_, "plain"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return property("fired") == c.fired + 1; }, 30000));
    QTest::qWait(0);
    EXPECT_EQ(property("fired"), c.fired + 1);
    EXPECT_EQ(log.snapshot(), c.lines);
  }
}

// The session list of the view's grid, synchronised through the grid's own
// web API connection with a local grid.
class view_session_list : public view_sessions {
protected:
  static constexpr const char* k_grid = "grid.sessions";

  void SetUp() override {
    view_sessions::SetUp();
    ASSERT_NE(grid().port(), 0) << grid().errors();
    local_grid_web::serve(k_grid, grid());
    xstd::set_config_string_ex(xstd::storage_user, "Quor Lumvar\\default_grid", k_grid, xstd::storage_memory);
  }
  void TearDown() override {
    xstd::set_config_string_ex(xstd::storage_user, "Quor Lumvar\\default_grid", "", xstd::storage_memory);
    view_sessions::TearDown();
  }

  static const net_test::grid_process& grid() {
    static const net_test::grid_process running(R"({"webapi": {
        "sessions": {"101": {"status": "active", "name": "a"},
                     "102": {"status": "waiting for client", "name": "b"}}}})");
    return running;
  }

  // "list", or "info" and the databaseId, for each session request the grid
  // took in (the details method's version is the updater's choice).
  static std::vector<std::string> requests() {
    static const char script[] = R"(
import json, sys
for line in sys.stdin:
    e = json.loads(line)
    method = e.get("method", "")
    if e.get("event") == "webapi_request" and method.startswith("quorlumvar/session/"):
        args = e.get("args")
        dbid = args.get("databaseId", "") if isinstance(args, dict) else ""
        print((method.split("/")[2] + " " + dbid).strip())
)";
    return vexa_testing::python_lines(script, grid().record_lines());
  }

  // The requests after the first ones, once the grid has count of them,
  // sorted: a round asks the details of its sessions together, and a round
  // that a call joins asks again after it.
  static std::vector<std::string> requests_after(size_t first, size_t count) {
    std::vector<std::string> seen;
    page_world::wait_for([&] { return (seen = requests()).size() >= first + count; });
    if (seen.size() < first) return {};
    std::vector<std::string> later(seen.begin() + static_cast<std::ptrdiff_t>(first), seen.end());
    std::sort(later.begin(), later.end());
    return later;
  }
};

// Each later call names a session, so that it runs a round of its own
// also when it joins one that is still ending.
TEST_F(view_session_list, a_sync_asks_the_list_then_the_new_the_named_and_after_a_mark_every_session) {
  QuorQuickView view(nullptr, false);
  view.stateSyncQuorLumvarSessions();
  EXPECT_EQ(requests_after(0, 3), (std::vector<std::string>{"info 101", "info 102", "list"}));
  // A known session is asked again only when named.
  view.stateSyncQuorLumvarSessions(QStringLiteral("102"));
  EXPECT_EQ(requests_after(3, 2), (std::vector<std::string>{"info 102", "list"}));
  // Marked out of date, every session is.
  view.markSessionsDirty();
  view.stateSyncQuorLumvarSessions(QStringLiteral("101"));
  EXPECT_EQ(requests_after(5, 3), (std::vector<std::string>{"info 101", "info 102", "list"}));
}

}  // namespace
