#pragma once

// The session handler page of one session node, opened as the session
// list opens it while the session goes on with its peer.

#include <gtest/gtest.h>

#include <QList>
#include <QObject>
#include <QQmlEngine>
#include <QQmlError>
#include <QQuickView>
#include <QWindow>

#include <memory>
#include <string>

#include "base/json/json.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "page_items.h"
#include "page_world.h"
#include "qml_lumvar/view/open_qml_file.h"
#include "qml_lumvar/view/quor_quick_view.h"

namespace session_page {

enum class warnings { ignored, fail };

// Opens the page into page for the session node at path (below the root
// of the state tree) and returns its session window once it shows; null
// when it does not. Errors of the page's loading fail the test, and with
// warnings::fail also each warning of its scripts, which shows nowhere else.
inline QWindow* open(std::unique_ptr<QuorQuickView>& page, const std::string& path,
                     warnings scripts = warnings::ignored) {
  quorjson::element going_on;
  going_on.make_string() = "continue";
  plugin::state_set(page_world::root(), path + ".status", going_on);
  page.reset(openQMLFile("qml/session.qml", true, path));
  if (!page) {
    ADD_FAILURE() << "qml/session.qml did not open";
    return nullptr;
  }
  if (scripts == warnings::fail) {
    QObject::connect(page->engine(), &QQmlEngine::warnings, [](const QList<QQmlError>& list) {
      for (const QQmlError& warning : list) ADD_FAILURE() << warning.toString().toStdString();
    });
  }
  QuorQuickView* view = page.get();
  // The view may not have begun loading yet (status Null).
  page_world::wait_for([view] {
    return view->status() == QQuickView::Error || (view->status() == QQuickView::Ready && view->rootObject());
  });
  for (const QQmlError& error : view->errors()) ADD_FAILURE() << error.toString().toStdString();
  if (view->status() != QQuickView::Ready || !view->rootObject()) return nullptr;
  page_world::wait_for([] { return page_items::window_named("sessionWindow") != nullptr; });
  return page_items::window_named("sessionWindow");
}

}  // namespace session_page
