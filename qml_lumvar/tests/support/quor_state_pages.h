#pragma once

// Pages with QuorState elements in a QML engine of the test's own, over
// the real plug-in host and state tree of the test process.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QString>
#include <QTimer>
#include <QVariant>

#include <functional>
#include <memory>
#include <string>

#include "base/host/api_table.h"
#include "base/json/json.h"
#include "common/plugin-host/plugin_host.h"
#include "common/plugin-host/plugin_startup.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "qml_lumvar/qml-module/quor_state.h"
#include "testing/config_roots.h"
#include "testing/support.h"

namespace state_pages {

// The host with its built-in plug-ins' settings, then register_types;
// once per process, after the application object.
inline void start_host(void (*register_types)()) {
  // The settings store keeps the user's and the machine's values in
  // folders of the test's own.
  static vexa_testing::temp_folder user_root;
  static vexa_testing::temp_folder machine_root;
  static vexa_testing::config_roots roots(user_root.path(), machine_root.path());
  static const bool started = [register_types] {
    static vexa::init::api_table services{};
    vexa::init::fill_api(services);
    plugin::program_startup(&services, false, {});
    register_types();
    return true;
  }();
  (void)started;
}

// The application, the host and the element's registrations (or the
// given ones); once per process.
inline void start(void (*registrations)() = register_qml_state_types) {
  static int argc = 1;
  static char name[] = "quor_state_test";
  static char* argv[] = {name, nullptr};
  static QGuiApplication* app = new QGuiApplication(argc, argv);
  start_host(registrations);
  (void)app;
}

inline plugin_abi::state_ref root() { return plugin_abi::state_ref(plugin::get_root_state()); }

inline quorjson::element json(const std::string& text) {
  quorjson::element e;
  quorjson::element::parse_json(e, text.data(), static_cast<int32_t>(text.size()));
  return e;
}

// Turns the GUI thread's loop until done() holds, for at most a minute;
// false when it never did.
// Other threads may make done() true without posting to this one: a short
// timer wakes the loop to look again.
inline bool turn_until(const std::function<bool()>& done) {
  QElapsedTimer clock;
  clock.start();
  QTimer wake;
  wake.start(5);
  while (!done()) {
    if (clock.elapsed() > 60000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// Runs the loop's pending work (posted and deferred) a few rounds.
inline void settle() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

// One page: a QuorState element as the root object, in a context of its
// own that carries "rootPath" and "gridConf". The element records what its
// functions saw in "seen" (note(x) adds a line) and runs body in go().
class page {
public:
  page(QQmlEngine& engine, const std::string& root_path, const std::string& body, const std::string& properties = "",
       const std::string& grid = "grid.test")
      : context_(new QQmlContext(engine.rootContext())) {
    context_->setContextProperty("rootPath", QString::fromStdString(root_path));
    context_->setContextProperty("gridConf", QString::fromStdString(grid));
    const std::string qml = "import QtQml 2.15\nimport QuorLumvar 1.0\nQuorState {\n  id: page\n" + properties +
                            "\n  property var seen: []\n"
                            "  function note(x) { seen.push(typeof x === 'string' ? x : JSON.stringify(x)) }\n"
                            "  function seenText() { return seen.join('|') }\n"
                            "  function go() {\n" +
                            body + "\n  }\n}\n";
    QQmlComponent component(&engine);
    component.setData(QByteArray::fromStdString(qml), QUrl("qrc:/page.qml"));
    object_.reset(component.create(context_.get()));
    if (!object_) ADD_FAILURE() << component.errorString().toStdString() << "\n" << qml;
  }
  ~page() {
    object_.reset();
    context_.reset();
  }

  State* element() const { return qobject_cast<State*>(object_.get()); }
  void go() { QMetaObject::invokeMethod(object_.get(), "go"); }
  std::string seen() const {
    QVariant text;
    if (object_) QMetaObject::invokeMethod(object_.get(), "seenText", Q_RETURN_ARG(QVariant, text));
    return text.toString().toStdString();
  }
  bool shows(const std::string& expected) const {
    return turn_until([&] { return seen() == expected; });
  }
  // The page's context goes: the element sees the component's end but
  // lives on until delete_element.
  void end_page() { context_.reset(); }
  void delete_element() { object_.reset(); }

private:
  std::unique_ptr<QQmlContext> context_;
  std::unique_ptr<QObject> object_;
};

}  // namespace state_pages
