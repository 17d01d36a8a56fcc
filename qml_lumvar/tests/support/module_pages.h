#pragma once

// Pages of the module's elements in a QML engine of the test's own, over
// the real plug-in host and state tree of the test process, with every
// type of the module registered as the program registers them.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QUrl>

#include <memory>
#include <string>

#include "qml_lumvar/qml-module/qml_module.h"
#include "qml_lumvar/qml-module/quor_counter.h"
#include "qml_lumvar/qml-module/quor_timer.h"
#include "qml_lumvar/qml-module/state_model.h"
#include "quor_state_pages.h"

namespace module_pages {

// The application, the host and the module; once per process.
inline void start() { state_pages::start(QuorState::init); }

// Every element the module counts has gone.
inline void expect_no_live_elements() {
  namespace counters = lumvar_qml::state_counters;
  EXPECT_EQ(counters::state_counter.load(), 0);
  EXPECT_EQ(counters::timer.load(), 0);
  EXPECT_EQ(counters::state_model.load(), 0);
  EXPECT_EQ(counters::model_notify.load(), 0);
}

// The root object of a page that imports QtQml and the module, made in a
// context of its own that may carry "rootPath"; null (with a test failure)
// when the page does not build.
class page {
public:
  page(QQmlEngine& engine, const std::string& body, const std::string& root_path = "")
      : context_(new QQmlContext(engine.rootContext())) {
    if (!root_path.empty()) context_->setContextProperty("rootPath", QString::fromStdString(root_path));
    const std::string qml = "import QtQml 2.15\nimport QtQuick 2.15\nimport QuorLumvar 1.0\n" + body;
    QQmlComponent component(&engine);
    component.setData(QByteArray::fromStdString(qml), QUrl("qrc:/page.qml"));
    object_.reset(component.create(context_.get()));
    if (!object_) ADD_FAILURE() << component.errorString().toStdString() << "\n" << qml;
  }
  ~page() {
    object_.reset();
    context_.reset();
  }
  page(const page&) = delete;
  page& operator=(const page&) = delete;

  QObject* get() const { return object_.get(); }
  // The named child of the page (objectName), or null.
  template <class T>
  T* child(const char* name) const {
    return object_ ? object_->findChild<T*>(QString::fromLatin1(name)) : nullptr;
  }
  void destroy() { object_.reset(); }

private:
  std::unique_ptr<QQmlContext> context_;
  std::unique_ptr<QObject> object_;
};

}  // namespace module_pages
