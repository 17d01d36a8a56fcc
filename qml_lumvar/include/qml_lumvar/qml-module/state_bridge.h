#pragma once

#include <QMetaType>
#include <QObject>
#include <QSharedPointer>
#include <QtGlobal>

#include <atomic>
#include <cstdint>
#include <string>

#include "base/core/refc.h"
#include "base/json/json.h"
#include "base/tasks/fut.h"

// The crossing from the core's threads to a page's QuorState element. The
// tree, the host and completed futures call the view-state objects on any
// thread; those only copy ids and texts and emit a signal of the element's
// bridge, whose queued connections carry the event to the GUI thread while
// the element lives; each emission is published first
// (lumvar_qml::publish_posts), and the element takes the publication before
// it reads a queued call. Nothing here touches a QML object.

// The id under which an element keeps a JavaScript function; 0 is none.
using QJSCB_t = qint64;

namespace lumvar_qml {

// A new callback id, from one counter of the process: 2, 3, ... Any thread.
QJSCB_t next_callback_id();

namespace state_counters {
extern std::atomic<int32_t> state;        // "qml_state_count"
extern std::atomic<int32_t> bridge;       // "qml_state_bridge_count"
extern std::atomic<int32_t> notify;       // "qml_state_notify_count"
extern std::atomic<int32_t> callback;     // "qml_state_callback_count"
extern std::atomic<int32_t> handler;      // "qml_state_cb_count"
extern std::atomic<int32_t> changed;      // "qml_state_changed_count"
extern std::atomic<int32_t> handler_fut;  // "qml_state_fut_count"
}  // namespace state_counters

}  // namespace lumvar_qml

// One handler call on its way to the GUI thread. A call that nobody answers
// still ends: when the last holder lets go of a still pending item, its
// future fails with "unhandled".
class js_bridge_item_exec final : public vexa::refc_obj_class {
public:
  js_bridge_item_exec(std::string handler_path, quorjson::element argument, std::string called_path, bool asynchronous,
                      QJSCB_t callback_id);
  ~js_bridge_item_exec() override;

  const std::string handler_path;
  // The caller waits on it; set once by the element or a StateHandlerFut.
  vexa::fut<quorjson::element> future;
  const quorjson::element argument;
  const std::string called_path;
  const bool asynchronous;
  const QJSCB_t callback_id;
};

// One outcome of a call on its way to the GUI thread: a value or an error
// text, and the ids of the page's result and error functions (0: none).
class js_bridge_item_result : public vexa::refc_obj_class {
public:
  js_bridge_item_result(std::string name, QJSCB_t result_id, QJSCB_t error_id);

  // The handler path, the server method or "check selection".
  const std::string name;
  quorjson::element value;
  std::string error;
  const QJSCB_t result_id;
  const QJSCB_t error_id;
};

Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(vexa::refc_obj<js_bridge_item_exec>)
Q_DECLARE_METATYPE(vexa::refc_obj<js_bridge_item_result>)

// The element's end of the crossing: four signals, connected queued to the
// element. Owned by the shared references of the element and its view-state
// objects; the last one deletes it on whichever thread lets go, which is
// safe because it has no slots, timers or events of its own.
class Quor_2_QT_bridge final : public QObject {
  Q_OBJECT
public:
  Quor_2_QT_bridge();
  ~Quor_2_QT_bridge() override;

signals:
  void call_notify(QJSCB_t cbid, std::string path, std::string val_path);
  void call_exec(vexa::refc_obj<js_bridge_item_exec> js_ex);
  void call_result(vexa::refc_obj<js_bridge_item_result> res);
  void call_changed(std::string path);
};

using bridge_ref = QSharedPointer<Quor_2_QT_bridge>;

// A result on its way back: receives the outcome of a future on the thread
// that completes it and emits it to the element.
class ViewResultCallback final : public js_bridge_item_result {
public:
  ViewResultCallback(std::string name, bridge_ref bridge, QJSCB_t result_id, QJSCB_t error_id);

  // Hands the outcome of f, once it is complete, to the element (on the
  // completing thread, or at once when f is complete already).
  static void deliver(const vexa::fut<quorjson::element>& f, const vexa::refc_obj<ViewResultCallback>& result);

  // A value, or an exception whose description becomes the error text; an
  // empty error text becomes "Unknown error.". Emits call_result.
  void receive(const vexa::svar2<quorjson::element>& outcome);

private:
  const bridge_ref bridge_;
};
