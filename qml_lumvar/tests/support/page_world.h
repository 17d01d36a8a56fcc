#pragma once

// Our pages and generated dialog pages in views of the program, with the
// application object, the real plug-in host and state tree of the test
// process and the program's QML module, over resources and an instance
// folder of the test's own.

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQuickView>
#include <QTest>
#include <QWindow>

#include <string>

#include "base/api_table.h"
#include "common/plugin_host.h"
#include "common/plugin_startup.h"
#include "common/plugin_state_ref.h"
#include "page_folders.h"
#include "qml_lumvar/application.h"
#include "qml_lumvar/qml_module.h"
#include "qml_lumvar/video_output.h"
#include "testing/config_roots.h"
#include "testing/support.h"

namespace page_world {

// Once per process.
inline void start() {
  static int argc = 1;
  static char name[] = "page_test";
  static char* argv[] = {name, nullptr};
  static QMLApplication::env env(argc, argv);
  static QMLApplication* app = new QMLApplication(&env);  // lives as long as the process
  static vexa_testing::temp_folder user_root;
  static vexa_testing::temp_folder machine_root;
  static vexa_testing::config_roots roots(user_root.path(), machine_root.path());
  static const bool started = [] {
    static vexa::init::api_table services{};
    vexa::init::fill_api(services);
    plugin::program_startup(&services, false, {});
    QuorState::init();
    register_video_qml_types();
    return true;
  }();
  (void)app;
  (void)started;
}

inline plugin_abi::state_ref root() { return plugin_abi::state_ref(plugin::get_root_state()); }

// Waits, turning the event loop, until done() holds; false after a minute.
template <class F>
bool wait_for(F done) {
  return QTest::qWaitFor(done, 60000);
}

// The visible top-level window whose title is title, or null.
inline QWindow* shown_window(const QString& title) {
  for (QWindow* window : QGuiApplication::topLevelWindows())
    if (window->isVisible() && window->title() == title) return window;
  return nullptr;
}

}  // namespace page_world
