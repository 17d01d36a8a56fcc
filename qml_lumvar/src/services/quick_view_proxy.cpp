#include "qml_lumvar/services/quick_view_proxy.h"

#include <QGuiApplication>
#include <QMetaMethod>
#include <QWindow>

#include <vector>

#include "qml_lumvar/services/view_startup.h"
#include "qml_lumvar/view/quor_quick_view.h"
#include "qml_lumvar/view/quor_quick_view_flags.h"

namespace {

namespace flags = lumvar_qml::view_flags;

const QWindow* parent_or_transient(const QWindow* window) {
  const QWindow* parent = window->parent();
  return parent ? parent : window->transientParent();
}

}  // namespace

bool lumvar_qml::blocked_by_modal(const QWindow* window) {
  // Qt keeps its own list of the modal windows on screen, the latest first;
  // the latest comes first here too, the others in any order.
  std::vector<const QWindow*> modals;
  QWindow* latest = QGuiApplication::modalWindow();
  if (latest) modals.push_back(latest);
  for (const QWindow* shown : QGuiApplication::allWindows())
    if (shown != latest && shown->isVisible() && shown->modality() != Qt::NonModal) modals.push_back(shown);
  for (const QWindow* modal : modals) {
    if (modal == window || modal->isAncestorOf(window, QWindow::IncludeTransients)) return false;
    if (modal->modality() == Qt::ApplicationModal) return true;
    for (const QWindow* held = window; held; held = parent_or_transient(held))
      for (const QWindow* above = modal; above; above = parent_or_transient(above))
        if (above == held) return true;
  }
  return false;
}

QuorQuickViewProxy::QuorQuickViewProxy(QObject* view) : m_view(qobject_cast<QuorQuickView*>(view)) {
  ++g_qml_view_proxy_count;
  if (!m_view) return;
  // Connected by name: a signal the view does not have (yet) is left out.
  for (const char* signal : {"startedModal()", "msgDone(QVariant)", "startClose()", "pageComplete()", "pageError()"}) {
    const int from = m_view->metaObject()->indexOfSignal(signal);
    if (from < 0) continue;
    connect(m_view, m_view->metaObject()->method(from), this, metaObject()->method(metaObject()->indexOfSignal(signal)));
  }
}

QuorQuickViewProxy::~QuorQuickViewProxy() { --g_qml_view_proxy_count; }

QuorQuickView* QuorQuickViewProxy::shown_window() const {
  if (!m_view || (flags::check_close.enabled() && m_view->isClosed())) return nullptr;
  return m_view;
}

bool QuorQuickViewProxy::invoke(const char* signature, QGenericReturnArgument result, QGenericArgument a,
                                QGenericArgument b, QGenericArgument c, QGenericArgument d, QGenericArgument e) {
  if (!m_view) return false;
  const int index = m_view->metaObject()->indexOfMethod(signature);
  if (index < 0) return false;
  return m_view->metaObject()->method(index).invoke(m_view, Qt::DirectConnection, result, a, b, c, d, e);
}

bool QuorQuickViewProxy::raise() {
  QuorQuickView* view = shown_window();
  if (!view) return false;
  if (lumvar_qml::blocked_by_modal(view)) {
    view->show();
  } else {
    view->raise();
  }
  return true;
}

bool QuorQuickViewProxy::requestActivate() {
  QuorQuickView* view = shown_window();
  if (!view) return false;
  if (!lumvar_qml::blocked_by_modal(view)) view->requestActivate();
  return true;
}

bool QuorQuickViewProxy::show() {
  QuorQuickView* view = shown_window();
  if (!view) return false;
  view->show();
  return true;
}

bool QuorQuickViewProxy::close() {
  if (!m_view) return false;
  // A window that was never shown has no platform window yet, and closing
  // it at once would skip the close event that tears its page down.
  if (flags::check_close.enabled() && !m_view->handle()) {
    QMetaObject::invokeMethod(m_view, "close", Qt::QueuedConnection);
  } else {
    m_view->close();
  }
  return true;
}

bool QuorQuickViewProxy::closePage(bool closeItsDialogs) {
  return invoke("closePage(bool)", QGenericReturnArgument(), Q_ARG(bool, closeItsDialogs));
}

bool QuorQuickViewProxy::closePageWindows(QJSValue cb) {
  return invoke("closePageWindows(QJSValue)", QGenericReturnArgument(), Q_ARG(QJSValue, cb));
}

bool QuorQuickViewProxy::closeAtEnd() {
  if (!m_view) return false;
  m_view->closeAtEnd();
  return true;
}

bool QuorQuickViewProxy::hide() {
  QuorQuickView* view = shown_window();
  if (!view) return false;
  view->hide();
  return true;
}

void QuorQuickViewProxy::settingsSet(QString k, QVariant v) {
  if (m_view) m_view->settingsSet(k, v, QuorQuickView::DefaultValue);
}

Qt::WindowState QuorQuickViewProxy::windowState() { return m_view ? m_view->windowState() : Qt::WindowNoState; }

void QuorQuickViewProxy::stateDel(QString k) { invoke("stateDel(QString)", QGenericReturnArgument(), Q_ARG(QString, k)); }

void QuorQuickViewProxy::callJSFunction(QString meth, QVariant data) {
  if (m_view) m_view->callJSFunction(meth, data);
}

QVariant QuorQuickViewProxy::showMessageBox(QVariant options, QVariant parentWnd) {
  QVariant box;
  invoke("showMessageBox(QVariant,QVariant)", Q_RETURN_ARG(QVariant, box), Q_ARG(QVariant, options),
         Q_ARG(QVariant, parentWnd));
  return box;
}

QVariant QuorQuickViewProxy::pageWindowOpen(QString pagePath, QString statePath, bool modal, bool queued) {
  QVariant window;
  invoke("pageWindowOpen(QString,QString,bool,bool,QVariant)", Q_RETURN_ARG(QVariant, window),
         Q_ARG(QString, pagePath), Q_ARG(QString, statePath), Q_ARG(bool, modal), Q_ARG(bool, queued),
         Q_ARG(QVariant, QVariant()));
  return window;
}

bool QuorQuickViewProxy::pageOpen(QString pagePath, QString statePath, bool queued) {
  return m_view && m_view->pageOpen(pagePath, statePath, queued);
}

bool QuorQuickViewProxy::toggleFullScreenMode() {
  bool done = false;
  return invoke("toggleFullScreenMode()", Q_RETURN_ARG(bool, done)) && done;
}

bool QuorQuickViewProxy::forceHostFocus() {
  bool done = false;
  return invoke("forceHostFocus()", Q_RETURN_ARG(bool, done)) && done;
}
