// The main view's state access for pages and its small services: the SVG
// twin of an image, script assertions, a page's one result and the test
// whether a value denotes this view.
#include "qml_lumvar/qml-module/view_state_access.h"

#include <QJSValue>
#include <QVariant>

#include "QtUtils/json_convert.h"
#include "QtUtils/utf8.h"
#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/log/errlog.h"
#include "qml_lumvar/app/application.h"
#include "qml_lumvar/qml-module/qml_module.h"
#include "qml_lumvar/services/quick_view_proxy.h"
#include "qml_lumvar/view/preproc_network.h"
#include "qml_lumvar/view/quor_quick_view.h"

using qt_utils::toUtf8;

namespace {

const vexa::errlog& view_log() {
  static const vexa::errlog log("QuorQuickView");
  return log;
}

// A stored value as pages read it: nothing (null) is an empty text.
QVariant page_value(const quorjson::element& value) {
  if (value.is_null()) return QString();
  return qt_utils::fromJsonElement(value);
}

// The value at path below node; an empty holder reads as nothing.
QVariant read(const plugin_abi::state_ref& node, const QString& path) {
  if (!node) return QString();
  try {
    return page_value(node.get(toUtf8(path)));
  } catch (const vexa::exception& e) {
    view_log().log_fmt_s("error reading state: %1%", e.description());
    return QString();
  }
}

// A missing path is no file; neither is a folder.
bool regular_file(const std::string& path) {
  try {
    return vexa::is_file(path);
  } catch (const vexa::exception&) {
    return false;
  }
}

}  // namespace

namespace lumvar_qml {

QString svg_twin_url(const QUrl& url) {
  const QString text = url.toString();
  static const QString png = QStringLiteral(".png");
  if (!text.endsWith(png, Qt::CaseSensitive)) return text;
  const QUrl svg(text.left(text.size() - png.size()) + QStringLiteral(".svg"), QUrl::TolerantMode);
  const QString path = local_path_of(svg);
  if (!path.isEmpty() && regular_file(toUtf8(path))) return svg.toString();
  return text;
}

}  // namespace lumvar_qml

std::atomic<int> QuorQuickView::m_asserts{0};

QVariant QuorQuickView::state(const QString& path) const { return read(m_pageState, path); }

QVariant QuorQuickView::stateFromRoot(const QString& path) const {
  plugin_abi::state_ifc* root = quor_lumvar::gui_root_state();
  if (root == nullptr) return QString();
  const plugin_abi::state_ref node(plugin_abi::state_ref(root).child(std::string()));
  return read(node, path);
}

qint64 QuorQuickView::stateSize(const QString& path) const {
  if (!m_pageState) return 0;
  const std::string key = toUtf8(path);
  return m_pageState.ifc()->size(xapi_in<std::string>::local(), &key);
}

void QuorQuickView::stateSet(const QString& path, const QVariant& str) {
  try {
    if (!m_pageState) throw vexa::exception::function("stateSet");
    plugin::state_set(m_pageState, toUtf8(path), QMLApplication::toJsonElement(str));
  } catch (const vexa::exception& e) {
    view_log().log_fmt_s("error creating json elements: %1%", e.description());
  }
}

void QuorQuickView::stateDel(const QString& path) {
  try {
    if (!m_pageState) throw vexa::exception::function("stateDel");
    const std::string key = toUtf8(path);
    m_pageState.ifc()->clear(xapi_in<std::string>::local(), &key);
  } catch (const vexa::exception& e) {
    view_log().log_fmt_s("error creating json elements: %1%", e.description());
  }
}

QString QuorQuickView::getSvgUrl(const QUrl& url) const { return lumvar_qml::svg_twin_url(url); }

void QuorQuickView::qml_assert(const bool val, const QString& def) {
  ++m_asserts;
  if (!val) view_log().log_fmt_s("QML Assert: %1%", toUtf8(def));
}

void QuorQuickView::issueMsgDone(const QVariant& d) {
  if (m_msgDoneIssued) {
    qml_assert(false, QStringLiteral("msg done already called"));
    return;
  }
  m_msgDoneIssued = true;
  // Receivers outside the page's engine read plain data, not a script value.
  emit msgDone(d.userType() == qMetaTypeId<QJSValue>() ? d.value<QJSValue>().toVariant() : d);
}

bool QuorQuickView::isEqual(const QVariant& v) const {
  QObject* held = v.value<QObject*>();
  if (const auto* proxy = qobject_cast<const QuorQuickViewProxy*>(held)) return proxy->view() == this;
  return held != nullptr && held == this;
}

void QuorQuickView::DebugSleep(int /*ms*/) const {}
