// The window proxy that pages hold for other windows, the script callback
// proxy, and the singleton "QuorqApp".

#include "qml_lumvar/services/quick_view_proxy.h"
#include "qml_lumvar/services/singleton_root.h"
#include "qml_lumvar/view/js_callback_proxy.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlExpression>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>

#include <memory>
#include <string>
#include <vector>

#include "base/system/platform.h"
#include "qml_lumvar/app/application.h"
#include "qml_lumvar/services/view_startup.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "view_world.h"

namespace {

constexpr const char* k_context_flag = "2021-12-16 QUORLUMVAR-5925 do not call settimeout callback when context is destroyed";
constexpr const char* k_paths_flag = "2022-03-22 QUORLUMVAR-5987 fix jscallbackproxy code paths ";
constexpr const char* k_check_close = "2021-09-10 QUORLUMVAR-5854 check close on gui events";
constexpr const char* k_gc = "2021-09-10 QUORLUMVAR-5854 gc qml windows on mac";

void run_deferred_deletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

// Page callbacks made in an engine of the test's own, which count their
// calls in the engine's global "calls".
class callback_proxy : public testing::Test {
protected:
  void SetUp() override {
    page_world::start();
    engine_ = std::make_unique<QQmlEngine>();
  }
  void TearDown() override {
    run_deferred_deletes();
    EXPECT_EQ(g_qml_view_proxy_count.load(), 0);
  }

  QJSValue script(const char* text) { return engine_->evaluate(QString::fromUtf8(text)); }
  int calls() { return engine_->globalObject().property(QStringLiteral("calls")).toInt(); }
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
    run_deferred_deletes();
    EXPECT_TRUE(proxy.isNull());
  }
}

TEST_F(callback_proxy, an_ignored_callback_is_never_called_and_the_proxy_still_goes) {
  QPointer<JSCallbackProxy> proxy = new JSCallbackProxy(counting());
  proxy->inc();
  proxy->dec();
  proxy->ignore();
  proxy->dec();
  EXPECT_EQ(calls(), 0);
  run_deferred_deletes();
  EXPECT_TRUE(proxy.isNull());

  // Once the callback ran, ignoring changes nothing.
  proxy = new JSCallbackProxy(counting());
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
  const char* not_callable = "({ length: 0 })";
  const std::string not_callable_line = "JSCallbackProxy: cb is not callable";
  const std::string parameters_line = "JSCallbackProxy: invalid number of parameters";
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
    script("calls = 0");
    vexa_testing::log_catcher log({"JSCallbackProxy: "});
    JSCallbackProxy* proxy = JSCallbackProxy::create(script(c.callback));
    EXPECT_EQ(proxy != nullptr, c.made);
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
    EXPECT_TRUE(proxy->ignoreWhenDestroyed(inner));
    if (page_goes) page.reset();
    proxy->dec();
    EXPECT_EQ(calls(), page_goes ? 0 : 1);
  }
  // Nothing made by a component: nothing to tie to.
  QObject plain;
  auto* proxy = new JSCallbackProxy(counting());
  EXPECT_FALSE(proxy->ignoreWhenDestroyed(&plain));
  EXPECT_FALSE(proxy->ignoreWhenDestroyed(nullptr));
  proxy->dec();
  EXPECT_EQ(calls(), 1);
}

// The singleton as a page reaches it, once the application object made it
// known: the state tree's root and the application's values.
TEST(singleton_root, a_page_reads_the_state_root_and_the_application_values_through_it) {
  page_world::start();
  qobject_cast<QMLApplication*>(QCoreApplication::instance())->setContextVariable(QStringLiteral("pps"), 2.0);
  ASSERT_TRUE(page_world::root().set_string("config.name", "Grid A"));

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

// A main view with the page windows' members and signals, recording how the
// proxy reaches them.
class page_window_view : public QuorQuickView {
  Q_OBJECT
public:
  page_window_view() : QuorQuickView(nullptr, false) {}

  Q_INVOKABLE void closePage(bool closeItsDialogs = false) { record("closePage", closeItsDialogs); }
  Q_INVOKABLE void closePageWindows(QJSValue cb = QJSValue()) { record("closePageWindows", cb.isCallable()); }
  Q_INVOKABLE void stateDel(QString path) { calls.push_back("stateDel " + path.toStdString()); }
  Q_INVOKABLE QVariant showMessageBox(QVariant options, QVariant parentWnd = QVariant()) {
    calls.push_back("showMessageBox " + options.toMap().value("text").toString().toStdString() + " " +
                    (parentWnd.isValid() ? "parent" : "none"));
    return QStringLiteral("box");
  }
  Q_INVOKABLE QVariant pageWindowOpen(QString pagePath, QString statePath, bool modal = false, bool queued = false,
                                      QVariant data = QVariant()) {
    calls.push_back("pageWindowOpen " + pagePath.toStdString() + " " + statePath.toStdString() + " " +
                    (modal ? "modal" : "-") + " " + (queued ? "queued" : "-") + " " +
                    (data.isValid() ? "data" : "no data"));
    return QStringLiteral("window");
  }
  Q_INVOKABLE bool toggleFullScreenMode() { return answer("toggleFullScreenMode"); }
  Q_INVOKABLE bool forceHostFocus() { return answer("forceHostFocus"); }

  std::vector<std::string> calls;
  bool answers = true;

signals:
  void msgDone(QVariant result);
  void startedModal();
  void startClose();

private:
  void record(const char* name, bool flag) { calls.push_back(std::string(name) + (flag ? " true" : " false")); }
  bool answer(const char* name) {
    calls.push_back(name);
    return answers;
  }
};

// Proxies driven as a page drives them: expressions in an engine of the
// test's own, where the proxy is "win".
class view_proxy : public view_world::view_test {
protected:
  void SetUp() override {
    view_world::view_test::SetUp();
    engine_ = std::make_unique<QQmlEngine>();
  }
  void TearDown() override {
    engine_.reset();
    proxies_.clear();
    run_deferred_deletes();
    EXPECT_EQ(g_qml_view_proxy_count.load(), 0);
    view_world::view_test::TearDown();
  }

  QuorQuickViewProxy* proxy_of(QObject* view) {
    proxies_.push_back(std::make_unique<QuorQuickViewProxy>(view));
    return proxies_.back().get();
  }

  // What the expression gave, as the page's script sees it in text.
  std::string call(QuorQuickViewProxy* proxy, const std::string& expression) {
    engine_->rootContext()->setContextProperty(QStringLiteral("win"), proxy);
    QQmlExpression script(engine_->rootContext(), nullptr,
                          QStringLiteral("String(%1)").arg(QString::fromStdString(expression)));
    const QVariant result = script.evaluate();
    if (script.hasError()) return "error: " + script.error().toString().toStdString();
    return result.toString().toStdString();
  }

  std::unique_ptr<QQmlEngine> engine_;
  std::vector<std::unique_ptr<QuorQuickViewProxy>> proxies_;
  vexa_testing::flag_switch check_close_{k_check_close, true};
};

// What every call answers once the window is gone (or never was).
struct gone_case {
  const char* expression;
  const char* result;
};
const gone_case k_gone_calls[] = {
    {"win.raise()", "false"},
    {"win.requestActivate()", "false"},
    {"win.show()", "false"},
    {"win.close()", "false"},
    {"win.closePage()", "false"},
    {"win.closePage(true)", "false"},
    {"win.closePageWindows()", "false"},
    {"win.closePageWindows(function () {})", "false"},
    {"win.closeAtEnd()", "false"},
    {"win.hide()", "false"},
    {"win.settingsSet('customization.disable_dashboard', '1')", "undefined"},
    {"win.windowState()", "0"},
    {"win.stateDel('a')", "undefined"},
    {"win.callJSFunction('f')", "undefined"},
    {"win.callJSFunction('f', 1)", "undefined"},
    {"win.showMessageBox({text: 'hi'})", "undefined"},
    {"win.showMessageBox({text: 'hi'}, 1)", "undefined"},
    {"win.pageWindowOpen('qml/page.qml', 'ss.1_d')", "undefined"},
    {"win.pageWindowOpen('qml/page.qml', 'ss.1_d', true, true)", "undefined"},
    {"win.pageOpen('qml/page.qml')", "false"},
    {"win.pageOpen('qml/page.qml', 'ss.1_d', true)", "false"},
    {"win.toggleFullScreenMode()", "false"},
    {"win.forceHostFocus()", "false"},
};

TEST_F(view_proxy, a_proxy_of_no_window_or_of_a_deleted_one_answers_the_gone_values_and_logs_nothing) {
  put(resources.file("qml/page.qml"), "import QtQuick 2.15\nItem {}\n");
  auto* deleted = new page_window_view;
  QuorQuickViewProxy* of_deleted = proxy_of(deleted);
  QSignalSpy done(of_deleted, &QuorQuickViewProxy::msgDone);
  delete deleted;
  QObject not_a_view;
  const std::pair<const char*, QuorQuickViewProxy*> proxies[] = {
      {"no window", proxy_of(nullptr)}, {"deleted window", of_deleted}, {"not a view", proxy_of(&not_a_view)}};
  for (const auto& [name, proxy] : proxies) {
    vexa_testing::log_catcher log;
    for (const gone_case& c : k_gone_calls) {
      SCOPED_TRACE(std::string(name) + ": " + c.expression);
      EXPECT_EQ(call(proxy, c.expression), c.result);
    }
    EXPECT_TRUE(log.snapshot().empty()) << name;
  }
  EXPECT_EQ(done.count(), 0);
}

TEST_F(view_proxy, on_a_live_window_the_window_calls_act_and_the_page_windows_calls_wait_for_their_members) {
  const std::string path = page("page.qml", "");
  std::unique_ptr<QuorQuickView> view = loaded(path, "ss.1_d");
  ASSERT_TRUE(view);
  QuorQuickViewProxy* proxy = proxy_of(view.get());

  EXPECT_EQ(call(proxy, "win.show()"), "true");
  EXPECT_TRUE(view->isVisible());
  EXPECT_EQ(call(proxy, "win.raise()"), "true");
  EXPECT_EQ(call(proxy, "win.requestActivate()"), "true");
  EXPECT_EQ(call(proxy, "win.hide()"), "true");
  EXPECT_FALSE(view->isVisible());
  // A window nothing blocks is raised, not shown.
  EXPECT_EQ(call(proxy, "win.raise()"), "true");
  EXPECT_FALSE(view->isVisible());

  const std::pair<Qt::WindowState, const char*> states[] = {
      {Qt::WindowNoState, "0"}, {Qt::WindowMinimized, "1"}, {Qt::WindowMaximized, "2"}, {Qt::WindowFullScreen, "4"}};
  for (const auto& [state, text] : states) {
    view->setWindowState(state);
    EXPECT_EQ(call(proxy, "win.windowState()"), text);
  }

  // The window's own full-screen members answer: it leaves full screen.
  EXPECT_EQ(call(proxy, "win.forceHostFocus()"), "true");
  EXPECT_EQ(call(proxy, "win.toggleFullScreenMode()"), "true");
  EXPECT_FALSE(view->windowStates().testFlag(Qt::WindowFullScreen));
}

TEST_F(view_proxy, the_page_windows_calls_reach_the_window_with_the_pages_arguments_and_signals_come_back) {
  page_window_view view;
  QuorQuickViewProxy* proxy = proxy_of(&view);
  struct Case {
    const char* expression;
    const char* result;
    const char* recorded;
  };
  const Case cases[] = {
      {"win.closePage()", "true", "closePage false"},
      {"win.closePage(true)", "true", "closePage true"},
      {"win.closePageWindows()", "true", "closePageWindows false"},
      {"win.closePageWindows(function () {})", "true", "closePageWindows true"},
      {"win.stateDel('a.b')", "undefined", "stateDel a.b"},
      {"win.showMessageBox({text: 'hi'})", "box", "showMessageBox hi none"},
      {"win.showMessageBox({text: 'hi'}, 'w')", "box", "showMessageBox hi parent"},
      {"win.pageWindowOpen('qml/page.qml', 'ss.1_d')", "window", "pageWindowOpen qml/page.qml ss.1_d - - no data"},
      {"win.pageWindowOpen('qml/page.qml', 'ss.1_d', true, true)", "window",
       "pageWindowOpen qml/page.qml ss.1_d modal queued no data"},
      {"win.toggleFullScreenMode()", "true", "toggleFullScreenMode"},
      {"win.forceHostFocus()", "true", "forceHostFocus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression);
    view.calls.clear();
    EXPECT_EQ(call(proxy, c.expression), c.result);
    EXPECT_EQ(view.calls, std::vector<std::string>{c.recorded});
  }
  // The window's own answer comes through.
  view.answers = false;
  EXPECT_EQ(call(proxy, "win.toggleFullScreenMode()"), "false");
  EXPECT_EQ(call(proxy, "win.forceHostFocus()"), "false");

  QSignalSpy done(proxy, &QuorQuickViewProxy::msgDone);
  QSignalSpy modal(proxy, &QuorQuickViewProxy::startedModal);
  QSignalSpy closing(proxy, &QuorQuickViewProxy::startClose);
  QSignalSpy complete(proxy, &QuorQuickViewProxy::pageComplete);
  QSignalSpy error(proxy, &QuorQuickViewProxy::pageError);
  emit view.msgDone(QVariantMap{{"action", "ok"}});
  emit view.startedModal();
  emit view.startClose();
  emit view.pageComplete();
  emit view.pageError();
  ASSERT_EQ(done.count(), 1);
  EXPECT_EQ(done[0][0].toMap().value("action").toString(), "ok");
  EXPECT_EQ(modal.count(), 1);
  EXPECT_EQ(closing.count(), 1);
  EXPECT_EQ(complete.count(), 1);
  EXPECT_EQ(error.count(), 1);
}

TEST_F(view_proxy, settings_script_calls_and_page_opens_reach_the_target_window) {
  const std::string first = page("first.qml",
                                 "  property var got: []\n"
                                 "  function received(x) { got = got.concat([JSON.stringify(x)]) }\n");
  const std::string second = page("second.qml", "");
  std::unique_ptr<QuorQuickView> view = loaded(first);
  ASSERT_TRUE(view);
  QuorQuickViewProxy* proxy = proxy_of(view.get());

  const QString key = QStringLiteral("customization.disable_dashboard");
  view->settingsSet(key, QStringLiteral("0"), QuorQuickView::DefaultValue);
  const QVariant before = view->settingsGet(key, QuorQuickView::DefaultValue, true);
  EXPECT_EQ(call(proxy, "win.settingsSet('customization.disable_dashboard', '1')"), "undefined");
  const QVariant after = view->settingsGet(key, QuorQuickView::DefaultValue, true);
  EXPECT_NE(after, before);
  // Where the proxy's write landed is where the view's own default-origin
  // write lands.
  view->settingsSet(key, QStringLiteral("1"), QuorQuickView::DefaultValue);
  EXPECT_EQ(view->settingsGet(key, QuorQuickView::DefaultValue, true), after);

  QQuickItem* root = view->rootObject();
  EXPECT_EQ(call(proxy, "win.callJSFunction('received', {a: 1})"), "undefined");
  ASSERT_TRUE(QTest::qWaitFor([&] { return root->property("got").toStringList().size() == 1; }, 30000));
  EXPECT_EQ(root->property("got").toStringList()[0], QStringLiteral("{\"a\":1}"));

  QSignalSpy complete(proxy, &QuorQuickViewProxy::pageComplete);
  EXPECT_EQ(call(proxy, "win.pageOpen('" + second + "', 'ss.1_d', true)"), "true");
  ASSERT_TRUE(QTest::qWaitFor([&] { return complete.count() == 1; }, 30000));
  EXPECT_EQ(view->thisPagePath().toStdString(), second);
  EXPECT_EQ(view->pageRootPath(), "ss.1_d.");
  // One argument: an empty state path.
  EXPECT_EQ(call(proxy, "win.pageOpen('" + first + "')"), "true");
  ASSERT_TRUE(QTest::qWaitFor([&] { return complete.count() == 2; }, 30000));
  EXPECT_EQ(view->thisPagePath().toStdString(), first);
  EXPECT_EQ(view->pageRootPath(), "");

  EXPECT_EQ(call(proxy, "win.closeAtEnd()"), "true");
  EXPECT_EQ(call(proxy, "win.pageOpen('" + second + "', 'ss.2_d')"), "false");
}

TEST_F(view_proxy, a_closed_window_ignores_show_and_raise_while_the_program_checks_for_closed_windows) {
  struct Case {
    const char* expression;
    bool check_close;
    const char* result;
    bool visible_after;
  };
  const Case cases[] = {
      {"win.show()", true, "false", false},        {"win.raise()", true, "false", false},
      {"win.requestActivate()", true, "false", false}, {"win.hide()", true, "false", false},
      {"win.show()", false, "true", true},         {"win.requestActivate()", false, "true", false},
      {"win.hide()", false, "true", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.expression) + (c.check_close ? " checked" : " unchecked"));
    vexa_testing::flag_switch check(k_check_close, c.check_close);
    // A closed window of the empty root waits for others before it goes.
    vexa_testing::flag_switch gc(k_gc, false);
    QPointer<QuorQuickView> view(new QuorQuickView(nullptr, false));
    view->show();
    view->close();
    ASSERT_TRUE(view->isClosed());
    QuorQuickViewProxy* proxy = proxy_of(view.data());
    EXPECT_EQ(call(proxy, c.expression), c.result);
    EXPECT_EQ(view->isVisible(), c.visible_after);
    view->hide();
    // The closed window deletes itself.
    EXPECT_TRUE(QTest::qWaitFor([&] { return view.isNull(); }, 30000));
    EXPECT_EQ(call(proxy, c.expression), "false");
  }
}

TEST_F(view_proxy, closing_a_window_never_shown_waits_for_the_event_loop_while_the_program_checks) {
  for (const bool check_close : {true, false}) {
    SCOPED_TRACE(check_close ? "checked" : "unchecked");
    vexa_testing::flag_switch check(k_check_close, check_close);
    // A closed window of the empty root waits for others before it goes.
    vexa_testing::flag_switch gc(k_gc, false);
    QPointer<QuorQuickView> view(new QuorQuickView(nullptr, false));
    QuorQuickViewProxy* proxy = proxy_of(view.data());
    EXPECT_EQ(call(proxy, "win.close()"), "true");
    // Shown before the loop turns: only a queued close still reaches it.
    view->show();
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(view->isClosed(), check_close);
    if (!check_close) {
      // Once shown, a close is at once.
      EXPECT_EQ(call(proxy, "win.close()"), "true");
      EXPECT_TRUE(view->isClosed());
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return view.isNull(); }, 30000));
  }
}

TEST_F(view_proxy, a_modal_window_blocks_as_qt_has_it_and_raising_a_blocked_window_shows_it) {
  QWindow owner, other, modal, above;
  for (QWindow* window : {&owner, &other, &modal, &above}) window->resize(40, 30);
  above.setTransientParent(&modal);
  modal.setTransientParent(&owner);
  owner.show();
  other.show();
  EXPECT_FALSE(lumvar_qml::blocked_by_modal(&owner));

  struct Case {
    Qt::WindowModality modality;
    bool owner, other, modal, above;  // blocked
  };
  const Case cases[] = {
      {Qt::WindowModal, true, false, false, false},
      {Qt::ApplicationModal, true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.modality);
    modal.setModality(c.modality);
    modal.show();
    above.show();
    EXPECT_EQ(lumvar_qml::blocked_by_modal(&owner), c.owner);
    EXPECT_EQ(lumvar_qml::blocked_by_modal(&other), c.other);
    EXPECT_EQ(lumvar_qml::blocked_by_modal(&modal), c.modal);
    EXPECT_EQ(lumvar_qml::blocked_by_modal(&above), c.above);
    above.hide();
    modal.hide();
  }

  // A hidden window behind an application-modal one comes up on raise.
  QuorQuickView view(nullptr, false);
  QuorQuickViewProxy* proxy = proxy_of(&view);
  modal.setModality(Qt::ApplicationModal);
  modal.show();
  EXPECT_EQ(call(proxy, "win.raise()"), "true");
  EXPECT_TRUE(view.isVisible());
  modal.hide();
}

}  // namespace

#include "quick_view_proxy_test.moc"
