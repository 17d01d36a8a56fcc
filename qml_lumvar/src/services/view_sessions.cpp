// The main view's members that connect pages to the running sessions, the
// session list, the port-forward plug-in, the root handler page, page
// timers and other pages' functions.
#include <QJSValue>
#include <QQmlEngine>
#include <QQuickItem>
#include <QTimer>
#include <QVariant>

#include <functional>
#include <memory>

#include "QtUtils/json_convert.h"
#include "QtUtils/utf8.h"
#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/tasks/fut.h"
#include "base/tasks/timed_task.h"
#include "base/threads/semaphore.h"
#include "base/threads/time.h"
#include "common/webapi/session_list.h"
#include "qml_lumvar/dialogs/sharing_selector.h"
#include "qml_lumvar/dialogs/sharing_selector_result.h"
#include "qml_lumvar/services/grid_connections.h"
#include "qml_lumvar/startup/shutdown.h"
#include "qml_lumvar/view/js_callback_proxy.h"
#include "qml_lumvar/view/quor_quick_view.h"
#include "qml_lumvar/view/quor_quick_view_flags.h"

namespace {

namespace flags = lumvar_qml::view_flags;

const vexa::errlog& qml_view_log() {
  static const vexa::errlog log("qml_view");
  return log;
}


// The port-forward plug-in's handler gets this long to answer.
constexpr int64_t k_port_forward_wait_ms = 10000;

// The future that ask gives, once it is complete, or a pending one when ms
// have passed on the relative clock first. The calling thread's semaphore
// wait itself is untimed: the answer's continuation or a timed task posts
// it, so the bound follows the scheduler's clock (a test's manual clock
// too), and a late answer posts a semaphore that nobody waits on any more.
vexa::fut<quorjson::element> answer_within(int64_t ms, const std::function<vexa::fut<quorjson::element>()>& ask) {
  const auto woken = std::make_shared<vexa::semaphore>(2, 0);
  int64_t timer = 0;
  vexa::schedule_task_executor(&timer, vexa::relative_time() + ms, vexa::stt_absolute, vexa::executor{},
                               vexa::runnable_of([woken] { woken->post(); }));
  vexa::fut<quorjson::element> answer;
  try {
    answer = ask();
  } catch (...) {
    vexa::cancel_task(timer);
    throw;
  }
  answer.then(vexa::executor::immediate(), vexa::runnable_of([woken] { woken->post(); }));
  woken->wait();
  vexa::cancel_task(timer);
  return answer;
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

void QuorQuickView::postNotification(const QVariant& object) {
  QVariantMap notification = plain_data(object).toMap();
  if (!notification.contains(QStringLiteral("origin"))) notification.insert(QStringLiteral("origin"), m_rootPath);
  if (!notification.contains(QStringLiteral("timestamp")))
    notification.insert(QStringLiteral("timestamp"), static_cast<qint64>(vexa::absolute_system_time() / 1000));
  QuorQuickView* handler_view = nullptr;
  for (QuorQuickView* view : pageWindows(QStringLiteral("qml/singletons/root_handler.qml#")))
    if (!handler_view || view->activatedAt() > handler_view->activatedAt()) handler_view = view;
  if (!handler_view) return;
  QQuickItem* root = handler_view->rootObject();
  if (!has_one_value_function(root, QStringLiteral("postNotification"))) return;
  QMetaObject::invokeMethod(root, "postNotification", Qt::AutoConnection, Q_ARG(QVariant, QVariant(notification)));
}

void QuorQuickView::markSessionsDirty() {
  try {
    quor_lumvar::get_sessions_updater(m_grid)->mark_all_dirty();
  } catch (const vexa::exception& e) {
    qml_view_log().log_fmt_s("markSessionsDirty: %1%", e.description());
  }
}

void QuorQuickView::stateSyncQuorLumvarSessions(const QString& dbid) {
  try {
    const vexa::refc_obj<quor_lumvar::i_sessions_updater> updater = quor_lumvar::get_sessions_updater(m_grid);
    if (!dbid.isEmpty()) updater->mark_dirty(qt_utils::toUtf8(dbid));
    updater->refresh(grid_client(m_grid, "Quor Lumvar"));
  } catch (const vexa::exception& e) {
    qml_view_log().log_fmt_s("stateSyncQuorLumvarSessions: %1%", e.description());
  }
}

void QuorQuickView::sessionShutdownProcedure() {
  qml_view_log().log("start shutdown procedure for active sessions");
  lumvar::shutdown(true);
}

QVariant QuorQuickView::activeSessionsCount() { return lumvar::sessions_count(); }

QVariant QuorQuickView::portForwardList(const QString& co_id, const QString& plat) {
  try {
    quorjson::element request;
    request.make_object();
    if (!co_id.isEmpty()) request["co_id"].make_string() = qt_utils::toUtf8(co_id);
    if (!plat.isEmpty()) {
      const bool windows = plat == QLatin1String("win32");
      request["rdp"].make_number() = windows ? 1 : 0;
      request["ssh"].make_number() = flags::schema_username.enabled() || windows ? 0 : 1;
    }
    const plugin_abi::state_ref node = m_pageState;
    const vexa::fut<quorjson::element> answer =
        answer_within(k_port_forward_wait_ms, [&] { return node.call("port_forward.list", request, false); });
    if (answer.status() == vexa::fut_pending) {
      qml_view_log().log("port_forward.list gave no answer within 10 s");
      return {};
    }
    return qt_utils::fromJsonElement(answer.get());
  } catch (const vexa::exception& e) {
    if (e.description().empty())
      qml_view_log().log("error creating json elements");
    else
      qml_view_log().log_fmt_s("error creating json elements: %1%", e.description());
    return {};
  }
}

QVariant QuorQuickView::sharingSelector() {
  auto* result = new SharingSelectorToJS;
  QQmlEngine::setObjectOwnership(result, QQmlEngine::JavaScriptOwnership);
  auto* selector = new CSharingSelector;
  selector->setAttribute(Qt::WA_DeleteOnClose);
  if (flags::modal_queue.enabled()) {
    connect(selector, &CSharingSelector::startedModal, result, &SharingSelectorToJS::startedModal);
    modalQueue(selector, QStringLiteral("session"));
  } else {
    if (isVisible()) tieToView(selector);
    selector->show();
  }
  result->follow(selector);
  return QVariant::fromValue<QObject*>(result);
}

void QuorQuickView::setTimeout(QQuickItem* context, const QJSValue& callback, const int timeout) {
  static const vexa::errlog log("setTimeout");
  if (!callback.isCallable()) {
    log.log("error: callback is not a function");
    return;
  }
  if (flags::callback_paths.enabled() && callback.property(QStringLiteral("length")).toInt() != 0) {
    log.log("error: invalid number of parameters");
    return;
  }
  if (!context) {
    log.log("error: context is null");
    return;
  }
  if (flags::context_destroyed.enabled()) {
    JSCallbackProxy* proxy = JSCallbackProxy::create(callback);
    if (!proxy) return;
    proxy->ignoreWhenDestroyed(context);
    // Bound to the proxy: a proxy that went never fires.
    QTimer::singleShot(timeout, proxy, [proxy] { proxy->dec(); });
    return;
  }
  // Bound to the engine, whose script values the callback needs.
  QTimer::singleShot(timeout, engine(), [kept = callback]() mutable { kept.call(); });
}
