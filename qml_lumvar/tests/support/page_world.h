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

#include "page_folders.h"
#include "qml_lumvar/app/application.h"
#include "qml_lumvar/qml-module/qml_module.h"
#include "qml_lumvar/services/web_login_element.h"
#include "qml_lumvar/video/video_output.h"
#include "quor_state_pages.h"

namespace page_world {

// The program's module with the video item.
inline void register_types() {
  QuorState::init();
  QuorAppWebLogin::init();
  register_video_qml_types();
}

// Once per process.
inline void start() {
  static int argc = 1;
  static char name[] = "page_test";
  static char* argv[] = {name, nullptr};
  static QMLApplication::env env(argc, argv);
  static QMLApplication* app = new QMLApplication(&env);  // lives as long as the process
  state_pages::start_host(&register_types);
  (void)app;
}

using state_pages::root;

// Waits, turning the event loop, until done() holds; false after a minute.
template <class F>
bool wait_for(F done) {
  return QTest::qWaitFor(done, 60000);
}

// Closes every top-level window once the events before have run, and lets
// the closing run.
inline void close_windows() {
  QTest::qWait(0);
  for (QWindow* window : QGuiApplication::topLevelWindows()) window->close();
  QTest::qWait(0);
}

// The visible top-level window whose title is title, or null.
inline QWindow* shown_window(const QString& title) {
  for (QWindow* window : QGuiApplication::topLevelWindows())
    if (window->isVisible() && window->title() == title) return window;
  return nullptr;
}

}  // namespace page_world
