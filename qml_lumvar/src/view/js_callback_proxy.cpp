#include "qml_lumvar/view/js_callback_proxy.h"

#include <QQmlComponent>
#include <QQmlEngine>

#include "QtUtils/utf8.h"
#include "base/log/errlog.h"
#include "qml_lumvar/services/view_startup.h"
#include "qml_lumvar/view/quor_quick_view_flags.h"

namespace {

namespace flags = lumvar_qml::view_flags;

const vexa::errlog& proxy_log() {
  static const vexa::errlog log("JSCallbackProxy");
  return log;
}

// The attached object's class is not public, so its signal is reached by
// name, which needs a slot: the proxy itself offers none to pages.
class destruction_relay : public QObject {
  Q_OBJECT
public:
  explicit destruction_relay(JSCallbackProxy* proxy) : QObject(proxy), proxy_(proxy) {}

public slots:
  void fire() { proxy_->ignore(); }

private:
  JSCallbackProxy* proxy_;
};

}  // namespace

JSCallbackProxy::JSCallbackProxy(const QJSValue& callback) : m_callback(std::make_unique<QJSValue>(callback)) {
  ++g_qml_view_proxy_count;
}

JSCallbackProxy::~JSCallbackProxy() { --g_qml_view_proxy_count; }

JSCallbackProxy* JSCallbackProxy::create(const QJSValue& callback) {
  auto proxy = std::make_unique<JSCallbackProxy>(callback);
  if (!flags::context_destroyed.enabled()) return proxy.release();
  const bool use_anyway = flags::callback_paths.enabled();
  if (!callback.isCallable()) {
    proxy_log().log("cb is not callable");
    if (!use_anyway) return nullptr;
    proxy->ignore();
  } else if (callback.property(QStringLiteral("length")).toInt() != 0) {
    proxy_log().log("invalid number of parameters");
    if (!use_anyway) return nullptr;
  }
  return proxy.release();
}

void JSCallbackProxy::ignore() { m_ignore = true; }

void JSCallbackProxy::inc() { ++m_count; }

void JSCallbackProxy::dec() {
  if (--m_count != 0) return;
  if (!m_ignore && (flags::context_destroyed.enabled() || m_callback->isCallable())) {
    const QJSValue result = m_callback->call();
    if (result.isError()) proxy_log().log_fmt_s("error calling cb: %1%", qt_utils::toUtf8(result.toString()));
  }
  m_callback.reset();
  deleteLater();
}

bool JSCallbackProxy::ignoreWhenDestroyed(QObject* item) {
  // Only an object that a component made has a context whose end the
  // attached object reports; any other would get one that never fires.
  if (!item || !qmlContext(item)) return false;
  QObject* attached = qmlAttachedPropertiesObject<QQmlComponent>(item, true);
  if (!attached) return false;
  const int destruction = attached->metaObject()->indexOfSignal("destruction()");
  if (destruction < 0) return false;
  auto* relay = new destruction_relay(this);
  connect(attached, attached->metaObject()->method(destruction), relay,
          relay->metaObject()->method(relay->metaObject()->indexOfSlot("fire()")));
  return true;
}

#include "js_callback_proxy.moc"
