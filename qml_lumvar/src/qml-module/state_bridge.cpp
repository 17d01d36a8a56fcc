/*
 * Carries calls and their results between QML and the rest of the program. js_bridge_item_exec
 * holds a call with a future for its answer, and ViewResultCallback turns a finished future into a
 * value or an error text and signals it through the bridge. Callback ids tie such results to their
 * callers.
 */
#include "qml_lumvar/qml-module/state_bridge.h"

#include <utility>

#include "base/core/exception.h"
#include "base/tasks/executor.h"
#include "base/tasks/json_tasks.h"
#include "base/tasks/task.h"
#include "qml_lumvar/app/posted_events.h"

namespace lumvar_qml {

QJSCB_t next_callback_id() {
  static std::atomic<QJSCB_t> last{1};
  // Adding 1 to the old value makes 2 the first id handed out. Relaxed ordering is enough, since
  // the ids need to be distinct but order no other memory.
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

namespace state_counters {
std::atomic<int32_t> state{0};
// Raised in the bridge's constructor and lowered in its destructor, so it holds the number of live
// bridges.
std::atomic<int32_t> bridge{0};
std::atomic<int32_t> notify{0};
std::atomic<int32_t> callback{0};
std::atomic<int32_t> handler{0};
std::atomic<int32_t> changed{0};
std::atomic<int32_t> handler_fut{0};
}  // namespace state_counters

}  // namespace lumvar_qml

js_bridge_item_exec::js_bridge_item_exec(std::string handler_path, quorjson::element argument, std::string called_path,
                                         bool asynchronous, QJSCB_t callback_id)
    : handler_path(std::move(handler_path)),
      argument(std::move(argument)),
      called_path(std::move(called_path)),
      asynchronous(asynchronous),
      callback_id(callback_id) {}

js_bridge_item_exec::~js_bridge_item_exec() {
  // A call dropped without an answer is failed with "unhandled", so that whoever waits on the
  // future is not left waiting. Another thread can answer between this test and set_exception(),
  // hence the catch.
  if (future.status() != vexa::fut_pending) return;
  try {
    future.set_exception(vexa::exception("unhandled"));
  } catch (const vexa::exception&) {
    // Answered by another thread in the meantime.
  }
}

js_bridge_item_result::js_bridge_item_result(std::string name, QJSCB_t result_id, QJSCB_t error_id)
    : name(std::move(name)), result_id(result_id), error_id(error_id) {}

Quor_2_QT_bridge::Quor_2_QT_bridge() { ++lumvar_qml::state_counters::bridge; }

Quor_2_QT_bridge::~Quor_2_QT_bridge() { --lumvar_qml::state_counters::bridge; }

ViewResultCallback::ViewResultCallback(std::string name, bridge_ref bridge, QJSCB_t result_id, QJSCB_t error_id)
    : js_bridge_item_result(std::move(name), result_id, error_id), bridge_(std::move(bridge)) {}

void ViewResultCallback::deliver(const vexa::fut<quorjson::element>& f,
                                 const vexa::refc_obj<ViewResultCallback>& result) {
  const vexa::executor now = vexa::executor::immediate();
  // Turns success and failure alike into an ordinary outcome, so receive() handles both and no
  // exception has to pass through the second task. The immediate executor is used for both steps.
  const vexa::fut<vexa::svar2<quorjson::element>> outcome = vexa::pcatchtask_element_start(now, f);
  using receive_task =
      vexa::pcallmtask1<void, vexa::refc_obj<ViewResultCallback>, decltype(&ViewResultCallback::receive),
                        vexa::fut<vexa::svar2<quorjson::element>>>;
  (new receive_task(now, result, &ViewResultCallback::receive, outcome))->start();
}

void ViewResultCallback::receive(const vexa::svar2<quorjson::element>& outcome) {
  if (outcome.tag() == 2) {
    error = outcome.error().description();
  } else if (outcome.tag() == 1) {
    value = outcome.value();
  }
  // Whatever is not a value must end with a non-empty error, so receivers can tell failure by the
  // text. This also covers an exception whose description is empty.
  if (outcome.tag() != 1 && error.empty()) error = "Unknown error.";
  lumvar_qml::publish_posts();
  // The signal carries a counted reference to this object, which must therefore be owned by
  // reference counting.
  emit bridge_->call_result(vexa::refc_obj<js_bridge_item_result>(this));
}
