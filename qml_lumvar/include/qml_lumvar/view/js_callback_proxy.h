#pragma once

#include <QJSValue>
#include <QObject>

#include <memory>

// Holds a page's script callback until the events it waits for have
// happened, then calls it once with no arguments and deletes itself. It
// starts with one count, the creator's: the creator adds one count per
// awaited event (inc), connects those events to dec, and gives its own count
// back with a last dec, so that a proxy that awaits nothing calls at once.
// A proxy set to ignore still counts down and deletes itself, but never
// calls. Counted in "qml_view_proxy_count". GUI thread only.
class JSCallbackProxy : public QObject {
  Q_OBJECT
public:
  explicit JSCallbackProxy(const QJSValue& callback);
  ~JSCallbackProxy() override;
  JSCallbackProxy(const JSCallbackProxy&) = delete;
  JSCallbackProxy& operator=(const JSCallbackProxy&) = delete;

  // A proxy for a callback a page handed over, checked first (logged under
  // "JSCallbackProxy"): one that cannot be called, or that declares
  // parameters, is logged and, as the program's flags decide, used anyway
  // (a callback that cannot be called then never is) or refused with null.
  static JSCallbackProxy* create(const QJSValue& callback);

  // Never call the callback; no effect once the count reached 0.
  void ignore();
  // One more awaited event.
  void inc();
  // One event happened; at 0 the callback runs (unless ignored), its copy
  // goes and the proxy's deletion is scheduled. An error the callback
  // returns is logged.
  void dec();

  // Ties the callback to the life of a page item: once the item's component
  // is destroyed the callback is ignored. False (and nothing tied) for an
  // object that no QML component made.
  bool ignoreWhenDestroyed(QObject* item);

private:
  int m_count = 1;
  std::unique_ptr<QJSValue> m_callback;
  bool m_ignore = false;
};
