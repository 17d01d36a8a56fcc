// The main view's members that connect pages to the running sessions, the
// session list, the port-forward plug-in, the root handler page, page
// timers and other pages' functions.
#include <QJSValue>
#include <QMetaMethod>
#include <QQuickItem>
#include <QVariant>

#include "QtUtils/utf8.h"
#include "base/errlog.h"
#include "qml_lumvar/quor_quick_view.h"

namespace {

const vexa::errlog& qml_view_log() {
  static const vexa::errlog log("qml_view");
  return log;
}

// A page's script value as plain data (maps, lists, texts, numbers).
QVariant plain_data(const QVariant& value) {
  if (value.userType() == qMetaTypeId<QJSValue>()) return value.value<QJSValue>().toVariant();
  return value;
}

// Whether target has a function of name that takes one value, as a page's
// script function of one parameter is declared.
bool has_one_value_function(const QObject* target, const QString& name) {
  const QByteArray signature = QMetaObject::normalizedSignature((name + QStringLiteral("(QVariant)")).toUtf8());
  return target && target->metaObject()->indexOfMethod(signature.constData()) >= 0;
}

}  // namespace

void QuorQuickView::callJSFunction(const QString& name, const QVariant& data) {
  QQuickItem* root = rootObject();
  if (!has_one_value_function(root, name)) {
    qml_view_log().log_fmt_s("bug missing function: %1% ?", qt_utils::toUtf8(name));
    return;
  }
  const QByteArray function = name.toUtf8();
  QMetaObject::invokeMethod(root, function.constData(), Qt::QueuedConnection, Q_ARG(QVariant, plain_data(data)));
}
