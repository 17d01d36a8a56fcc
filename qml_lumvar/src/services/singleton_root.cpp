#include "qml_lumvar/services/singleton_root.h"

#include <QCoreApplication>
#include <QQmlEngine>

#include "QtUtils/utf8.h"
#include "base/system/platform.h"
#include "qml_lumvar/app/application.h"

namespace {

// The program's application object, which registers the singleton; null
// only where a process registered it without one, and then the answers are
// empty.
QMLApplication* application() { return qobject_cast<QMLApplication*>(QCoreApplication::instance()); }

}  // namespace

QVariant SingletonRoot::stateFromRoot(QString path) {
  QMLApplication* app = application();
  return app ? app->stateFromRoot(path) : QVariant(QString());
}

int SingletonRoot::pps(double i) {
  QMLApplication* app = application();
  return app ? app->pps(i) : 0;
}

QString SingletonRoot::base_platform() { return qt_utils::fromUtf8(vexa::platform()); }

void register_singleton_root() {
  qmlRegisterSingletonType<SingletonRoot>("QuorLumvar", 1, 0, "QuorqApp",
                                          [](QQmlEngine*, QJSEngine*) -> QObject* { return new SingletonRoot; });
}
