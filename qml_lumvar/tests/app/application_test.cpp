/*
 * Tests the application object through real Qt events, signals, properties and invoked methods,
 * with some checks on its static helpers, its start environment and the connection list. The
 * fixture sets flags first, then makes the environment and the application, and points the
 * configuration store at temporary folders. URL tests store a small shell script as the handler
 * and read back the argument it received. Root tests focus real windows and compare the recorded
 * hide and show signals. Much of the state is process-wide, such as environment variables, Qt
 * attributes and the current folder, so tests put back values that others could trip over.
 */
#include "qml_lumvar/app/application.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCloseEvent>
#include <QFileOpenEvent>
#include <QJSEngine>
#include <QMetaEnum>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>
#include <initializer_list>
#include <cstdio>
#include <memory>
#include <optional>

#include "base/config/config_store.h"
#include "base/files/fs.h"
#include "base/host/api_table.h"
#include "base/host/instant_app.h"
#include "base/system/platform.h"
#include "common/plugin-host/plugin_host.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "qml_lumvar/startup/start_calls.h"
#include "testing/config_roots.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

// An upper limit for waits that end as soon as their condition holds, so a passing run does not
// spend this time.
constexpr int k_bound_ms = 30000;
constexpr const char* k_schema_flag = "2018-07-25 QUORLUMVAR-5085 fix schema handling on OSX";
constexpr const char* k_timer_flag = "2019-10-04 QUORLUMVAR-5380 add support to show single session in multiple windows";
constexpr const char* k_utility_flag = "2020-03-20 QUORLUMVAR-5476 fix utility windows behaviour";
constexpr const char* k_dpi_flag = "2021-06-02 QUORLUMVAR-5785 fix dpi scaling in qt515";
constexpr const char* k_96dpi_flag = "2021-09-22 QUORLUMVAR-5861 do not set use96dpi attribute";

// Matches part of a line, so callers need not know what the logger puts around the text.
bool has_line(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// A page window as the main view will be: a root, a key and the time of its
// last focus.
class page_window : public QWindow, public PageWindowInfo {
public:
  page_window(std::string root, QString key) : root_(std::move(root)), key_(std::move(key)) {
    setSurfaceType(QSurface::RasterSurface);
    resize(40, 30);
  }
  std::string pageRootPath() const override { return root_; }
  QString pageKey() const override { return key_; }
  int64_t activatedAt() const override { return activated_at_; }
  void setActivatedAt(int64_t time) override { activated_at_ = time; }

private:
  std::string root_;
  QString key_;
  // Stays 0 until the application reports a focus, which is why a test can check for a value above
  // 0.
  int64_t activated_at_ = 0;
};

// The application object over flags set before it is made, with the
// configuration store's roots in folders of the test's own.
class ApplicationTest : public testing::Test {
protected:
  // The flags must be in place before the environment and the application are built, since both
  // may read them while starting. A test that calls this again resets app_ first, as emplace
  // destroys the old environment, which a living application still points to.
  void make_app(std::initializer_list<std::pair<const char*, bool>> flags = {}) {
    for (const auto& [flag, on] : flags) switches_.push_back(std::make_unique<vexa_testing::flag_switch>(flag, on));
    env_.emplace(argc_, argv_);
    app_ = std::make_unique<QMLApplication>(&*env_);
  }

  // Lands in the temporary machine root that roots_ set up, not in the real configuration.
  void store_machine_value(const std::string& key, const std::string& value) {
    xstd::set_config_string_ex(xstd::storage_machine, key, value, xstd::storage_file);
  }

  // A handler program that writes the argument it got into got.txt.
  std::string write_handler() {
    const std::string path = folder_.file("handler.sh");
    // The script writes to a side file and renames it, so the waiting test, which looks only for
    // got.txt, cannot read a half-written argument.
    vexa_testing::write_file(path, "#!/bin/sh\nprintf '%s' \"$1\" > \"" + folder_.file("got.txt.part") + "\" && mv \"" +
                                       folder_.file("got.txt.part") + "\" \"" + folder_.file("got.txt") + "\"\n");
    ::chmod(path.c_str(), 0700);
    return path;
  }

  // On a timeout the returned text takes the place of the argument, so the caller's comparison
  // fails with a readable reason.
  std::string wait_for_handler_argument() {
    const std::string got = folder_.file("got.txt");
    if (!QTest::qWaitFor([&] { return vexa::file_exists(got); }, k_bound_ms)) return "handler did not run";
    return vexa_testing::read_file(got);
  }

  // True needs both: the application handled the event and left it accepted.
  bool send_url(const QString& url) {
    QFileOpenEvent event{QUrl(url)};
    return QCoreApplication::sendEvent(app_.get(), &event) && event.isAccepted();
  }

  // Members go in reverse order, so the order here matters: the application goes first, then its
  // environment, the argument arrays, the flag switches and the store's roots, and the folders
  // last.
  vexa_testing::temp_folder folder_;
  vexa_testing::temp_folder user_root_;
  vexa_testing::temp_folder machine_root_;
  vexa_testing::config_roots roots_{user_root_.path(), machine_root_.path()};
  std::vector<std::unique_ptr<vexa_testing::flag_switch>> switches_;
  int argc_ = 1;
  // A writable array, because argv holds pointers to non-const char.
  char name_[16] = "application";
  char* argv_[2] = {name_, nullptr};
  std::optional<QMLApplication::env> env_;
  std::unique_ptr<QMLApplication> app_;
};

// Each case gets a new application, so the expected URL count is that of a single event.
TEST_F(ApplicationTest, UrlEventsGoToTheHandlerTheirRuleNames) {
  struct Case {
    const char* name;
    bool schema_flag;
    bool started;
    const char* url;
    const char* handler_key;  // stored as the handler program, when set
    // False with a key set stores the path of a script that was not written, which stands for a
    // handler removed after its installation.
    bool handler_exists;
    const char* log_line;     // expected among the "qml_view" lines
    int url_events;
    const char* pending_url;
  };
  // Kept in a variable because the cases hold its c_str(), which must stay valid through the loop.
  const std::string own_key = lumvar_qml::get_quorlumvar_schema("::Gui");
  const Case cases[] = {
      {"newer rule: the scheme's handler gets the URL", true, false, "quorx://join?cmdline=--connect%201", "quorx::Gui",
       true, "url scheme received: quorx://join?cmdline=--connect%201", 1, ""},
      {"newer rule: a scheme without handler is swallowed but counted", true, false, "other://x", nullptr, false,
       "no installed handler for this scheme", 1, ""},
      {"newer rule: a handler file that is gone", true, false, "quorx://x", "quorx::Gui", false,
       "no installed handler for this scheme", 1, ""},
      {"newer rule: an empty URL does nothing", true, false, "", "quorx::Gui", true, "url handler", 0, ""},
      {"older rule: before the start the URL waits", false, false, "quorlumvar://a", own_key.c_str(), true,
       "url scheme received: quorlumvar://a", 0, "quorlumvar://a"},
      {"older rule: once started our own handler gets it", false, true, "quorlumvar://b", own_key.c_str(), true,
       "url scheme received: quorlumvar://b", 0, ""},
      {"older rule: no installed copy", false, true, "quorlumvar://c", nullptr, false,
       "no installed version of quor lumvar found on system", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::flag_switch schema(k_schema_flag, c.schema_flag);
    make_app();
    app_->m_started = c.started;
    // A file left by an earlier case would satisfy the wait at once and hide a handler that did
    // not run.
    std::remove(folder_.file("got.txt").c_str());
    if (c.handler_key != nullptr)
      store_machine_value(c.handler_key, c.handler_exists ? write_handler() : folder_.file("missing.sh"));
    vexa_testing::log_catcher log({"qml_view"});
    // The event counts as handled in every case, even when no handler is found or the URL is
    // empty.
    EXPECT_TRUE(send_url(c.url));
    EXPECT_TRUE(has_line(log.snapshot(), c.log_line));
    EXPECT_EQ(app_->m_urlEvents, c.url_events);
    EXPECT_EQ(app_->m_pendingUrl, c.pending_url);
    // A handler runs when it is stored and exists, the URL has text and nothing is left waiting.
    // That holds for the first case and for the older rule once started; the other five would wait
    // in vain.
    const bool runs = c.handler_key != nullptr && c.handler_exists && *c.url != 0 && c.pending_url[0] == 0;
    if (runs) {
      EXPECT_EQ(wait_for_handler_argument(), c.url);
    }
    // Qt allows one application object at a time, so this one goes before the next case makes its
    // own.
    app_.reset();
    // Clears the stored handler for the next case. The last case expects no installed copy right
    // after one that stored a handler under our own key.
    if (c.handler_key != nullptr) store_machine_value(c.handler_key, "");
  }
}

// There is one waiting place, not a queue: the first URL is lost when the second arrives before
// the start.
TEST_F(ApplicationTest, ALaterUrlReplacesTheWaitingOne) {
  vexa_testing::flag_switch schema(k_schema_flag, false);
  make_app();
  EXPECT_TRUE(send_url("quorlumvar://first"));
  EXPECT_TRUE(send_url("quorlumvar://second"));
  EXPECT_EQ(app_->m_pendingUrl, "quorlumvar://second");
}

TEST_F(ApplicationTest, ACloseRequestClosesTheVisibleWindowsAndKeepsTheApplication) {
  make_app();
  for (const int visible : {2, 0}) {
    SCOPED_TRACE(testing::Message() << visible << " visible windows");
    std::vector<std::unique_ptr<QWindow>> windows;
    // Three windows are made but at most two shown. In the second round all three are hidden,
    // which shows that existing windows alone do not hold back the request.
    for (int i = 0; i < 3; ++i) windows.push_back(std::make_unique<QWindow>());
    for (int i = 0; i < visible; ++i) windows[i]->show();
    vexa_testing::log_catcher log({"osx"});
    QCloseEvent event;
    const bool result = QCoreApplication::sendEvent(app_.get(), &event);
    EXPECT_TRUE(has_line(log.snapshot(), "got app close"));
    if (visible == 0) {
      // Qt has the request as it came.
      EXPECT_TRUE(event.isAccepted());
      continue;
    }
    // A false result and an ignored event tell Qt that the close request was turned down, so the
    // application goes on while its windows close.
    EXPECT_FALSE(result);
    EXPECT_FALSE(event.isAccepted());
    // The windows are asked by queued calls, not inside the event.
    EXPECT_TRUE(windows[0]->isVisible());
    // Waiting runs the event loop, which is what delivers the queued close calls.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !windows[0]->isVisible() && !windows[1]->isVisible(); }, k_bound_ms));
  }
}

// Adds two page windows with different roots, of which neither is a main page until a test
// registers it. Tests that loop over flags pair start() with stop(), and TearDown() calls stop()
// once more, which does nothing on members already empty.
class RootTracking : public ApplicationTest {
protected:
  // Windows need the application, and go before it.
  void start(std::initializer_list<std::pair<const char*, bool>> flags) {
    make_app(flags);
    a_ = std::make_unique<page_window>("ss.1_c.", "session.qml#ss.1_c.");
    b_ = std::make_unique<page_window>("ss.2_d.", "tools.qml#ss.2_d.");
  }
  void stop() {
    a_.reset();
    b_.reset();
    app_.reset();
    // The switches go after the application, so the flags do not change under it while it shuts
    // down.
    switches_.clear();
  }
  void TearDown() override { stop(); }

  // Focuses the window and waits until the focus has settled into signals.
  void focus(QWindow& window) {
    window.show();
    window.requestActivate();
    // A failed assertion here leaves this helper only; the test itself goes on to its next line.
    ASSERT_TRUE(QTest::qWaitFor([&] { return QGuiApplication::focusWindow() == &window; }, k_bound_ms));
  }

  std::unique_ptr<page_window> a_;
  std::unique_ptr<page_window> b_;
};

// Lists the hides before the shows, whatever order they came in, so comparisons with this list
// check which signals were sent but not how the two kinds interleaved.
std::vector<std::string> signals_of(QSignalSpy& hide, QSignalSpy& show) {
  std::vector<std::string> out;
  for (const auto& args : hide) out.push_back("hide " + args.at(0).toString().toStdString());
  for (const auto& args : show) out.push_back("show " + args.at(0).toString().toStdString());
  return out;
}

TEST_F(RootTracking, OnlyAMainPageBringsItsRootToTheFront) {
  start({{k_timer_flag, true}, {k_utility_flag, true}});
  // Only the first window's page is registered. The second one stays a utility page, and the
  // different results below rest on that.
  app_->addToMainPages("ss.1_c.", a_->pageKey());
  QSignalSpy hide(app_.get(), &QMLApplication::stateRootHide);
  QSignalSpy show(app_.get(), &QMLApplication::stateRootShow);

  focus(*a_);
  // QSignalSpy::wait counts signals emitted after it starts, so this relies on the root being
  // announced some time after the focus change and not during it.
  ASSERT_TRUE(show.wait(k_bound_ms));
  // The first hide carries an empty root, because none was in front before.
  EXPECT_EQ(signals_of(hide, show), (std::vector<std::string>{"hide ", "show ss.1_c."}));
  EXPECT_GT(a_->activatedAt(), 0);

  hide.clear();
  show.clear();
  focus(*b_);
  // Waits on the hide, as no show follows: focusing a page that is not a main page takes the old
  // root away and puts none in its place.
  ASSERT_TRUE(hide.wait(k_bound_ms));
  EXPECT_EQ(signals_of(hide, show), (std::vector<std::string>{"hide ss.1_c."}));
}

TEST_F(RootTracking, WithoutTheUtilityRuleEveryFocusedRootComesToTheFront) {
  // No page is registered here, yet both roots get announced, since the main page list does not
  // count with this flag off.
  start({{k_timer_flag, true}, {k_utility_flag, false}});
  // Has the root of b_ but a key of its own. As a local it is destroyed before TearDown() takes
  // the application away.
  page_window c("ss.2_d.", "chat.qml#ss.2_d.");
  QSignalSpy hide(app_.get(), &QMLApplication::stateRootHide);
  QSignalSpy show(app_.get(), &QMLApplication::stateRootShow);

  // The application starts inactive: its first root comes as a reactivation.
  focus(*a_);
  ASSERT_TRUE(show.wait(k_bound_ms));
  EXPECT_EQ(signals_of(hide, show), (std::vector<std::string>{"hide ", "show ss.1_c."}));

  hide.clear();
  show.clear();
  focus(*b_);
  ASSERT_TRUE(show.wait(k_bound_ms));
  EXPECT_EQ(signals_of(hide, show), (std::vector<std::string>{"hide ss.1_c.", "show ss.2_d."}));

  // Another window of the root in front, while active: nothing to announce.
  hide.clear();
  show.clear();
  vexa_testing::log_catcher log({"qml_view"});
  focus(c);
  // No signal ends this step, so the logged timeout shows that the delayed check has run. Reading
  // the spies right after the focus change would pass even if a signal were still to come.
  ASSERT_TRUE(QTest::qWaitFor([&] { return has_line(log.snapshot(), "qml_view: timeout"); }, k_bound_ms));
  EXPECT_EQ(signals_of(hide, show), std::vector<std::string>{});
}

TEST_F(RootTracking, HidingARootWaitsForItsLastVisibleMainPage) {
  struct Case {
    bool utility_rule;
    bool main_page_visible;
    bool hides;
  };
  // With the utility rule, a visible main page holds the hide back and a hidden one lets it
  // through. Without the rule the hide goes out although the page is visible.
  const Case cases[] = {{true, true, false}, {true, false, true}, {false, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "utility rule " << c.utility_rule << ", visible " << c.main_page_visible);
    start({{k_timer_flag, true}, {k_utility_flag, c.utility_rule}});
    app_->addToMainPages("ss.1_c.", a_->pageKey());
    if (c.main_page_visible) a_->show();
    QSignalSpy hide(app_.get(), &QMLApplication::stateRootHide);
    app_->visibilityHidden("ss.1_c.");
    // Read without waiting, so the signal has to be sent inside visibilityHidden() itself.
    EXPECT_EQ(hide.count(), c.hides ? 1 : 0);
    stop();
  }
}

TEST_F(ApplicationTest, TheOlderRootRuleAnnouncesAReactivationOnce) {
  make_app({{k_timer_flag, false}});
  QSignalSpy reactivated(app_.get(), &QMLApplication::applicationReactivated);
  QSignalSpy changed(app_.get(), &QMLApplication::applicationRootChanged);
  // The slots are called by name, which the compiler does not check. invokeMethod returns false
  // when no method matches, so the assertion catches a renamed slot.
  ASSERT_TRUE(QMetaObject::invokeMethod(app_.get(), "deprecatedOnApplicationStateChanged",
                                        Q_ARG(Qt::ApplicationState, Qt::ApplicationInactive)));
  ASSERT_TRUE(QMetaObject::invokeMethod(app_.get(), "deprecatedEmitNewRoot"));
  // The second call finds the reactivation already announced, so the count stays at 1. No page
  // window exists in this test, and no root change is reported.
  ASSERT_TRUE(QMetaObject::invokeMethod(app_.get(), "deprecatedEmitNewRoot"));
  EXPECT_EQ(reactivated.count(), 1);
  EXPECT_EQ(changed.count(), 0);
}

TEST_F(ApplicationTest, APointSizeScalesByTheFirstFactorItFinds) {
  make_app();
  // Without a "pps" variable the factor is 1.
  EXPECT_EQ(app_->pps(10), 10);
  app_->setContextVariable("pps", 1.5);
  EXPECT_EQ(app_->pps(10), 15);
  EXPECT_EQ(app_->pps(0.9), 1);  // 1.35 rounds down, the half up
  app_->setContextVariable("pps", 3.0);
  // The factor found first is kept: reading the variable again would give 30.
  EXPECT_EQ(app_->pps(10), 15);
}

TEST_F(ApplicationTest, PageMethodsAnswerWhatTheProgramKnows) {
  make_app();
  // A step to the parent folder in either argument gives an empty path, not one outside the
  // resources.
  EXPECT_EQ(app_->resourcePath("qml", "../secret"), "");
  EXPECT_EQ(app_->resourcePath("qml/..", "root.qml"), "");
  EXPECT_EQ(app_->resourcePath("qml", "root.qml").toStdString(), lumvar_qml::get_resource_path("qml", "root.qml"));

  vexa_testing::write_file(folder_.file("here.txt"), "x");
  // The answer is about the folder that holds the path, not the path itself. A missing file in an
  // existing folder gives true, and a missing parent gives false.
  EXPECT_TRUE(app_->dirExists(QString::fromStdString(folder_.file("here.txt"))));
  EXPECT_TRUE(app_->dirExists(QString::fromStdString(folder_.file("not-there.txt"))));
  EXPECT_FALSE(app_->dirExists(QString::fromStdString(folder_.file("gone/here.txt"))));

  // Asked before and after the value is stored, which also shows that the first, empty answer is
  // not remembered.
  EXPECT_EQ(app_->getQuorEvrionHWID(), "");
  store_machine_value("Quor Evrion\\uid", "hw-1234");
  EXPECT_EQ(app_->getQuorEvrionHWID(), "hw-1234");

  EXPECT_EQ(app_->property("base_platform").toString().toStdString(), vexa::platform());
  EXPECT_TRUE(app_->property("talk_plugin_enabled").toBool());
  EXPECT_FALSE(app_->property("platform_phone").toBool());
  // The property follows the global at each read. Ending on false leaves the global off for the
  // tests that follow.
  for (const bool instant : {true, false}) {
    vexa::instant_app = instant;
    EXPECT_EQ(app_->property("instant_app").toBool(), instant);
  }

  app_->setFontSizeMultiply(1.25);
  EXPECT_EQ(qgetenv("QT_QUICK_FONT_DPI_MULTIPLY"), "125");
  // The percentage is cut, not rounded: 0.999 gives 99.9 and then 99.
  app_->setFontSizeMultiply(0.999);
  EXPECT_EQ(qgetenv("QT_QUICK_FONT_DPI_MULTIPLY"), "99");
  // The variable belongs to the process and would otherwise change the fonts of later tests.
  qunsetenv("QT_QUICK_FONT_DPI_MULTIPLY");

  app_->applyFont("Quor Test Family");
  EXPECT_EQ(QApplication::font().family(), "Quor Test Family");
}

TEST_F(ApplicationTest, ScriptValuesAreTakenInTheirQtForm) {
  make_app();
  QJSEngine engine;
  // The parentheses make the script an object literal; bare braces would be read as a block.
  const QJSValue value = engine.evaluate("({n: 2, half: 0.5, on: true, list: ['a', 3]})");
  ASSERT_FALSE(value.isError());
  // Whole numbers stay numbers, while the fraction and the boolean become texts. The keys come out
  // in alphabetical order, not in the order of the script.
  const std::string json = "{\"half\":\"0.5\",\"list\":[\"a\",3],\"n\":2,\"on\":\"true\"}";
  EXPECT_EQ(QMLApplication::toJsonElement(value).to_javascript(), json);
  EXPECT_EQ(QMLApplication::toJsonElement(QVariant::fromValue(value)).to_javascript(), json);
  EXPECT_EQ(QMLApplication::toJsonElement(QVariant(QString("plain"))).to_javascript(), "\"plain\"");

  app_->setContextVariable("script", QVariant::fromValue(value));
  // The second value replaces the first whole. It is stored as a plain map, so it does not depend
  // on the engine, which ends with this test.
  app_->setContextVariable("script", QVariant::fromValue(engine.evaluate("({k: 'v'})")));
  const QVariant stored = QMLApplication::contextVariables().value("script");
  ASSERT_EQ(stored.type(), QVariant::Map);
  EXPECT_EQ(stored.toMap().value("k").toString(), "v");
}

TEST_F(ApplicationTest, StateValuesReachPagesConvertedAndMissingOnesAsEmptyText) {
  make_app();
  {
    // Before the plug-in host there is no tree to read.
    const QVariant none = app_->stateFromRoot("config.x");
    // A missing value is an empty text, not an invalid QVariant, so a page can use it as a string
    // without a check.
    EXPECT_EQ(none.type(), QVariant::String);
    EXPECT_EQ(none.toString(), "");
  }
  // Static because init_base() receives its address, and a table on the stack would be gone when
  // the test returns.
  static vexa::init::api_table services{};
  vexa::init::fill_api(services);
  // Nothing in the test undoes this, so the check without a tree has to come before it.
  plugin::init_base(&services);
  const plugin_abi::state_ref root(plugin::get_root_state());
  ASSERT_TRUE(root.set_string("config.name", "Grid A"));
  ASSERT_TRUE(root.set_int("config.count", 7));

  EXPECT_EQ(app_->stateFromRoot("config.name"), QVariant(QString("Grid A")));
  // An integer arrives as a 64-bit qlonglong, and the node above it, read next, as a map of its
  // children.
  EXPECT_EQ(app_->stateFromRoot("config.count"), QVariant(qlonglong(7)));
  const QVariantMap config = app_->stateFromRoot("config").toMap();
  EXPECT_EQ(config.value("name").toString(), "Grid A");
  const QVariant missing = app_->stateFromRoot("config.none");
  EXPECT_EQ(missing.type(), QVariant::String);
  EXPECT_EQ(missing.toString(), "");
}

// Plug-ins receive these as plain integers: the numbers are the contract.
TEST(SettingsOrigin, QmlSeesEveryOriginWithItsNumber) {
  const QMetaEnum origins = QMetaEnum::fromType<SettingsOriginObj::SettingsOrigin>();
  const std::pair<const char*, int> expected[] = {
      {"DefaultValue", -1}, {"Binary", 0},      {"ConfigurationIni", 1}, {"GridUser", 2},       {"GridSession", 3},
      {"RegistryLocalMachine", 4}, {"RegistryCurrentUser", 5}, {"CommandLine", 6}, {"RunningSession", 7},
      {"FeaturesSession", 8},
  };
  // Catches an origin added to the enum without a row in this table.
  ASSERT_EQ(origins.keyCount(), 10);
  for (const auto& [name, value] : expected) {
    SCOPED_TRACE(name);
    // keyToValue returns -1 for an unknown name, which is also the number of DefaultValue, so only
    // this flag tells the two apart.
    bool found = false;
    EXPECT_EQ(origins.keyToValue(name, &found), value);
    EXPECT_TRUE(found);
  }
}

TEST(ConnectionList, AnActiveListCutsItsConnectionsWhenItGoes) {
  for (const bool active : {true, false}) {
    SCOPED_TRACE(active ? "active" : "inactive");
    QObject sender;
    int calls = 0;
    {
      ConnectionList list(active);
      // Adding 1 and 10 shows which of the two connections ran: 11 means both did, once each.
      list.add(QObject::connect(&sender, &QObject::objectNameChanged, [&] { ++calls; }));
      list.add(QObject::connect(&sender, &QObject::objectNameChanged, [&] { calls += 10; }));
      sender.setObjectName("one");
      EXPECT_EQ(calls, 11);
    }
    // The name must differ from the one before, as Qt sends objectNameChanged only on a change. A
    // cut list leaves the count at 11; an inactive one lets both run again, which gives 22.
    sender.setObjectName("two");
    EXPECT_EQ(calls, active ? 11 : 22);
  }
}

TEST(ApplicationEnv, SetsQtsStartValuesByTheDpiFlags) {
  struct Case {
    bool dpi;
    bool no_96dpi;
    const char* rounding;
    bool use_96dpi;
  };
  // The rounding policy depends on the first flag alone. The 96 dpi attribute needs the first flag
  // on and the second off, so one row of four expects it.
  const Case cases[] = {
      {false, false, "", false},
      {false, true, "", false},
      {true, false, "PassThrough", true},
      {true, true, "PassThrough", false},
  };
  vexa_testing::temp_folder here;
  const std::string previous = vexa::get_current_dir();
  // The disk cache path is expected to be the current folder, so the test moves into a folder it
  // knows.
  vexa::change_current_dir(here.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "dpi " << c.dpi << ", no 96dpi " << c.no_96dpi);
    vexa_testing::flag_switch dpi(k_dpi_flag, c.dpi);
    vexa_testing::flag_switch no_96dpi(k_96dpi_flag, c.no_96dpi);
    // Clears what the previous case set, so that each row sees only the effect of its own flags.
    qunsetenv("QT_SCALE_FACTOR_ROUNDING_POLICY");
    QCoreApplication::setAttribute(Qt::AA_Use96Dpi, false);
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling, false);
    char name[] = "env";
    char* argv[] = {name, nullptr};
    // Builds the environment alone, without an application: Qt wants these attributes set before
    // the application object is made.
    const QMLApplication::env env(1, argv);
    EXPECT_EQ(env.argc, 1);
    // Compares pointers, so the environment must keep the caller's array and not a copy.
    EXPECT_EQ(env.argv, argv);
    EXPECT_TRUE(QCoreApplication::testAttribute(Qt::AA_EnableHighDpiScaling));
    EXPECT_TRUE(QCoreApplication::testAttribute(Qt::AA_UseHighDpiPixmaps));
    EXPECT_EQ(QCoreApplication::testAttribute(Qt::AA_Use96Dpi), c.use_96dpi);
    EXPECT_EQ(qgetenv("QT_SCALE_FACTOR_ROUNDING_POLICY"), c.rounding);
    EXPECT_EQ(qgetenv("QML_DISABLE_DISK_CACHE"), "1");
    EXPECT_EQ(qgetenv("QML_DISK_CACHE_PATH").toStdString(), here.path());
  }
  // Leaves the temporary folder before it is removed at the end of the test, so the process does
  // not stay in a deleted folder.
  vexa::change_current_dir(previous);
  QCoreApplication::setAttribute(Qt::AA_Use96Dpi, false);
  qunsetenv("QT_SCALE_FACTOR_ROUNDING_POLICY");
}

}  // namespace
