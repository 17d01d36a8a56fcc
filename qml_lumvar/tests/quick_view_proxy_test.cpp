/*
 * Checks the counted wrapper around a page's script callback, and then the application singleton
 * that a page imports. A proxy starts with its creator's count; inc and dec move it, and the dec
 * that reaches zero runs the callback and leaves the object to a deferred delete. The fixture's
 * engine makes the callbacks, which report through a script global, and its TearDown delivers the
 * pending deletes before it expects the process-wide proxy count to be zero. The singleton test
 * works without the fixture, on an engine of its own and a state tree it sets up first.
 */
#include "qml_lumvar/js_callback_proxy.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>

#include <memory>
#include <string>
#include <vector>

#include "base/api_table.h"
#include "base/platform.h"
#include "common/plugin_host.h"
#include "common/plugin_state_ref.h"
#include "qml_lumvar/application.h"
#include "qml_lumvar/singleton_root.h"
#include "qml_lumvar/view_startup.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"

namespace {

constexpr const char* k_context_flag = "2021-12-16 QUORLUMVAR-5925 do not call settimeout callback when context is destroyed";
// The blank before the closing quote belongs to the flag's text; trimming it would name a
// different flag.
constexpr const char* k_paths_flag = "2022-03-22 QUORLUMVAR-5987 fix jscallbackproxy code paths ";

QMLApplication& application() {
  // The count, the name and the array are static because env is handed them and lives on after
  // this function returns. The closing nullptr is not part of the count, as with the arguments of
  // main.
  static int argc = 1;
  static char name[] = "quick_view_proxy_test";
  static char* argv[] = {name, nullptr};
  static QMLApplication::env env(argc, argv);
  static QMLApplication* app = new QMLApplication(&env);  // lives as long as the process
  return *app;
}

// deleteLater only posts an event, and no event loop runs in these tests, so it has to be
// delivered by hand. The null receiver means every object with such an event pending.
void run_deferred_deletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

// Page callbacks made in an engine of the test's own, which count their
// calls in the engine's global "calls".
class callback_proxy : public testing::Test {
protected:
  void SetUp() override {
    // Qt needs its application object before a QQmlEngine is made.
    application();
    engine_ = std::make_unique<QQmlEngine>();
  }
  void TearDown() override {
    // Without this, proxies that are finished but still waiting for their delete would be counted
    // as alive.
    run_deferred_deletes();
    EXPECT_EQ(g_qml_view_proxy_count.load(), 0);
  }

  QJSValue script(const char* text) { return engine_->evaluate(QString::fromUtf8(text)); }
  int calls() { return engine_->globalObject().property(QStringLiteral("calls")).toInt(); }
  // Evaluating this also sets calls back to 0, then yields the function as the value of the last
  // expression. Each proxy made with it therefore starts from a fresh count.
  QJSValue counting() { return script("calls = 0; (function () { calls += 1; })"); }

  vexa_testing::flag_switch context_{k_context_flag, true};
  vexa_testing::flag_switch paths_{k_paths_flag, true};
  std::unique_ptr<QQmlEngine> engine_;
};

TEST_F(callback_proxy, calls_once_at_the_last_count_then_goes) {
  for (const int awaited : {0, 1, 3}) {
    SCOPED_TRACE(awaited);
    QPointer<JSCallbackProxy> proxy = new JSCallbackProxy(counting());
    EXPECT_EQ(g_qml_view_proxy_count.load(), 1);
    // With awaited 3 the count goes from 1 to 4, three dec calls bring it back to 1 without a
    // call, and the creator's dec reaches 0 and runs the callback.
    for (int i = 0; i < awaited; ++i) proxy->inc();
    for (int i = 0; i < awaited; ++i) {
      proxy->dec();
      EXPECT_EQ(calls(), 0);
    }
    proxy->dec();  // the creator's own count
    EXPECT_EQ(calls(), 1);
    // Misuse past zero never calls again.
    proxy->dec();
    EXPECT_EQ(calls(), 1);
    // Up to here the object still existed, which is what let the extra dec reach it; the QPointer
    // turns null once the delete is delivered.
    run_deferred_deletes();
    EXPECT_TRUE(proxy.isNull());
  }
}

TEST_F(callback_proxy, an_ignored_callback_is_never_called_and_the_proxy_still_goes) {
  QPointer<JSCallbackProxy> proxy = new JSCallbackProxy(counting());
  proxy->inc();
  proxy->dec();
  // The creator's count is still held here, so the callback is dropped before the dec that would
  // have run it.
  proxy->ignore();
  proxy->dec();
  EXPECT_EQ(calls(), 0);
  run_deferred_deletes();
  EXPECT_TRUE(proxy.isNull());

  // Once the callback ran, ignoring changes nothing.
  proxy = new JSCallbackProxy(counting());
  // A new proxy has just its creator's count, so this first dec already runs the callback.
  proxy->dec();
  proxy->ignore();
  EXPECT_EQ(calls(), 1);
}

TEST_F(callback_proxy, an_error_the_callback_raises_is_logged_and_the_proxy_still_goes) {
  struct Case {
    const char* name;
    const char* callback;
    std::vector<std::string> lines;
  };
  // The proxy looks at the value the call yields, so an Error that is merely returned is logged
  // like a thrown one.
  const Case cases[] = {
      {"thrown", "(function () { throw new Error('boom'); })", {"JSCallbackProxy: error calling cb: Error: boom"}},
      {"returned", "(function () { return new TypeError('odd'); })",
       {"JSCallbackProxy: error calling cb: TypeError: odd"}},
      {"a plain value", "(function () { return 'fine'; })", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::log_catcher log({"JSCallbackProxy: "});
    QPointer<JSCallbackProxy> proxy = new JSCallbackProxy(script(c.callback));
    proxy->dec();
    EXPECT_EQ(log.snapshot(), c.lines);
    run_deferred_deletes();
    EXPECT_TRUE(proxy.isNull());
  }
}

TEST_F(callback_proxy, creation_checks_the_callback_as_the_flags_say) {
  struct Case {
    const char* name;
    bool context_flag, paths_flag;
    const char* callback;
    bool made;
    std::vector<std::string> lines;
    int calls;  // after the last count, when a proxy was made
  };
  const char* plain = "(function () { calls += 1; })";
  const char* with_parameter = "(function (x) { calls += 1; })";
  // The object has the length of a function without parameters, so only the test for being
  // callable can reject it.
  const char* not_callable = "({ length: 0 })";
  const std::string not_callable_line = "JSCallbackProxy: cb is not callable";
  const std::string parameters_line = "JSCallbackProxy: invalid number of parameters";
  // The context flag switches the checks on. The paths flag then decides what a failed check
  // means: with it on the problem is logged and a proxy is made all the same, with it off create
  // logs and returns null. With the context flag off neither problem is logged at creation, and a
  // value that cannot be called is passed over at the last count.
  const Case cases[] = {
      {"checked: plain", true, true, plain, true, {}, 1},
      {"checked: not callable is ignored", true, true, not_callable, true, {not_callable_line}, 0},
      {"checked: parameters are used anyway", true, true, with_parameter, true, {parameters_line}, 1},
      {"refusing: plain", true, false, plain, true, {}, 1},
      {"refusing: not callable", true, false, not_callable, false, {not_callable_line}, 0},
      {"refusing: parameters", true, false, with_parameter, false, {parameters_line}, 0},
      {"unchecked: not callable is skipped at the call", false, true, not_callable, true, {}, 0},
      {"unchecked: parameters", false, false, with_parameter, true, {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::flag_switch context(k_context_flag, c.context_flag);
    vexa_testing::flag_switch paths(k_paths_flag, c.paths_flag);
    // These callbacks do not reset the counter themselves, unlike those from counting.
    script("calls = 0");
    vexa_testing::log_catcher log({"JSCallbackProxy: "});
    JSCallbackProxy* proxy = JSCallbackProxy::create(script(c.callback));
    EXPECT_EQ(proxy != nullptr, c.made);
    // Compared before the last count, so these lines come from the creation and not from the call.
    EXPECT_EQ(log.snapshot(), c.lines);
    if (proxy) proxy->dec();
    EXPECT_EQ(calls(), c.calls);
  }
}

TEST_F(callback_proxy, a_callback_tied_to_a_page_item_is_not_called_once_the_page_went) {
  QQmlComponent component(engine_.get());
  component.setData("import QtQuick 2.15\nItem { Item { objectName: \"inner\" } }\n", QUrl("qrc:/page.qml"));
  for (const bool page_goes : {true, false}) {
    SCOPED_TRACE(page_goes ? "page destroyed first" : "page still there");
    std::unique_ptr<QObject> page(component.create());
    ASSERT_TRUE(page) << component.errorString().toStdString();
    QObject* inner = page->findChild<QObject*>(QStringLiteral("inner"));
    ASSERT_TRUE(inner);
    auto* proxy = new JSCallbackProxy(counting());
    // The tie is made through an inner item, while it is the page's root that gets destroyed,
    // taking its child with it.
    EXPECT_TRUE(proxy->ignoreWhenDestroyed(inner));
    if (page_goes) page.reset();
    // The proxy does not go with the page; its count still has to be brought to zero by its
    // holder.
    proxy->dec();
    EXPECT_EQ(calls(), page_goes ? 0 : 1);
  }
  // Nothing made by a component: nothing to tie to.
  QObject plain;
  auto* proxy = new JSCallbackProxy(counting());
  EXPECT_FALSE(proxy->ignoreWhenDestroyed(&plain));
  EXPECT_FALSE(proxy->ignoreWhenDestroyed(nullptr));
  // A refused tie leaves the callback in force, so the last count still runs it.
  proxy->dec();
  EXPECT_EQ(calls(), 1);
}

// The singleton as a page reaches it, once the application object made it
// known: the state tree's root and the application's values.
TEST(singleton_root, a_page_reads_the_state_root_and_the_application_values_through_it) {
  // This factor is what makes pps(10) come out as 20 on the page.
  application().setContextVariable(QStringLiteral("pps"), 2.0);
  // Static, so that the address handed to init_base stays valid after the test. The table is
  // filled before it is handed over, and the state root is fetched only after that.
  static vexa::init::api_table services{};
  vexa::init::fill_api(services);
  plugin::init_base(&services);
  const plugin_abi::state_ref root(plugin::get_root_state());
  ASSERT_TRUE(root.set_string("config.name", "Grid A"));

  QQmlEngine engine;
  QQmlComponent component(&engine);
  component.setData("import QtQml 2.15\n"
                    "import QuorLumvar 1.0\n"
                    "QtObject {\n"
                    "  property string platform: QuorqApp.base_platform\n"
                    "  property int size: QuorqApp.pps(10)\n"
                    "  property var name: QuorqApp.stateFromRoot(\"config.name\")\n"
                    "  property var missing: QuorqApp.stateFromRoot(\"config.none\")\n"
                    "}\n",
                    QUrl("qrc:/page.qml"));
  std::unique_ptr<QObject> page(component.create());
  ASSERT_TRUE(page) << component.errorString().toStdString();
  EXPECT_EQ(page->property("platform").toString().toStdString(), vexa::platform());
  EXPECT_EQ(page->property("size").toInt(), 20);
  EXPECT_EQ(page->property("name").toString(), "Grid A");
  EXPECT_EQ(page->property("missing").toString(), "");

  // The same word through the method, as the engine calls it by name.
  QObject* singleton = engine.singletonInstance<QObject*>(qmlTypeId("QuorLumvar", 1, 0, "QuorqApp"));
  ASSERT_TRUE(singleton);
  QString platform;
  ASSERT_TRUE(QMetaObject::invokeMethod(singleton, "base_platform", Q_RETURN_ARG(QString, platform)));
  EXPECT_EQ(platform.toStdString(), vexa::platform());
}

}  // namespace
