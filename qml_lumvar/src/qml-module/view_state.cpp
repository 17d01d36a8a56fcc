/*
 * Carries state changes, callbacks and handler calls to script code as signals of a shared bridge,
 * with a callback id or name telling the receiver which registration is meant. The objects called
 * by the state count their own references and delete themselves on the last release. A handler
 * call travels as an item holding its argument and a future; StateHandlerFut wraps such an item
 * and completes the future with the script's answer or error. Posted events are published before
 * each of these signals is emitted. The state counters follow how many objects of each class are
 * alive.
 */
#include "qml_lumvar/qml-module/view_state.h"

#include <utility>

#include "QtUtils/utf8.h"
#include "base/core/exception.h"
#include "base/json/json_xapi.h"
#include "base/log/errlog.h"
#include "base/tasks/executor.h"
#include "base/tasks/xapi_fut.h"
#include "qml_lumvar/app/application.h"
#include "qml_lumvar/app/posted_events.h"

namespace state_counters = lumvar_qml::state_counters;

ViewStateNotify::ViewStateNotify(std::string path, bool with_value, bridge_ref bridge, QJSCB_t callback_id)
    : path_(std::move(path)), with_value_(with_value), bridge_(std::move(bridge)), callback_id_(callback_id) {
  ++state_counters::notify;
}

ViewStateNotify::~ViewStateNotify() { --state_counters::notify; }

// Relaxed order is enough here, since whoever adds a reference already holds one.
void ViewStateNotify::add_ref() { references_.fetch_add(1, std::memory_order_relaxed); }

void ViewStateNotify::release() {
  // fetch_sub returns the count before the subtraction, so 1 means that this was the last
  // reference. The acquire-release order makes writes by other former holders visible before the
  // delete.
  if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void ViewStateNotify::changed(const xapi_in<std::string>* path_table, const void* path,
                              const xapi_in<quorjson::element>*, const void*) {
  const std::string changed_path = xapi_in<std::string>::str(path_table, path);
  lumvar_qml::publish_posts();
  // The two parts are joined without a separator: "a." and "b.c" give "a.b.c". Without with_value_
  // the last argument is empty.
  emit bridge_->call_notify(callback_id_, changed_path, with_value_ ? path_ + changed_path : std::string());
}

ViewStateCallback::ViewStateCallback(std::string name, bridge_ref bridge, QJSCB_t callback_id)
    : name_(std::move(name)), bridge_(std::move(bridge)), callback_id_(callback_id) {
  ++state_counters::callback;
}

ViewStateCallback::~ViewStateCallback() { --state_counters::callback; }

void ViewStateCallback::add_ref() { references_.fetch_add(1, std::memory_order_relaxed); }

void ViewStateCallback::release() {
  if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

int32_t ViewStateCallback::callback(const xapi_in<std::string>*, const void*, void*) {
  lumvar_qml::publish_posts();
  emit bridge_->call_notify(callback_id_, std::string(), std::string());
  return 0;
}

ViewStateHandler::ViewStateHandler(std::string path, bool asynchronous, bridge_ref bridge, QJSCB_t callback_id)
    : path_(std::move(path)), asynchronous_(asynchronous), bridge_(std::move(bridge)), callback_id_(callback_id) {
  ++state_counters::handler;
}

ViewStateHandler::~ViewStateHandler() { --state_counters::handler; }

void ViewStateHandler::add_ref() { references_.fetch_add(1, std::memory_order_relaxed); }

void ViewStateHandler::release() {
  if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

// No exception leaves this call: a failure is put into the result, and the return value is 0
// either way.
int32_t ViewStateHandler::state_callback_f(const xapi_in<std::string>* path_table, const void* path,
                                           const xapi_in<quorjson::element>* argument_table, const void* argument,
                                           const xapi_fut<quorjson::element>* result_table, void* result) {
  try {
    quorjson::element value;
    xapi_in<quorjson::element>::make(argument_table, argument, value);
    const vexa::refc_obj<js_bridge_item_exec> item(new js_bridge_item_exec(
        path_, std::move(value), xapi_in<std::string>::str(path_table, path), asynchronous_, callback_id_));
    // The future is tied to the caller's result before the item is emitted, so an answer given
    // during the emit already has its way back.
    vexa::pxtask1_element_start(vexa::executor::immediate(), result_table, result, item->future);
    lumvar_qml::publish_posts();
    emit bridge_->call_exec(item);
  } catch (const vexa::exception& e) {
    result_table->xapi_set_exception(result, e.description().c_str());
  } catch (...) {
    result_table->xapi_set_exception(result, "unhandled");
  }
  return 0;
}

ViewStateChanged::ViewStateChanged(std::string name, bridge_ref bridge)
    : bridge_(std::move(bridge)), name_(std::move(name)) {
  ++state_counters::changed;
}

ViewStateChanged::~ViewStateChanged() { --state_counters::changed; }

void ViewStateChanged::add_ref() { references_.fetch_add(1, std::memory_order_relaxed); }

void ViewStateChanged::release() {
  if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void ViewStateChanged::changed(const xapi_in<std::string>* path_table, const void* path,
                               const xapi_in<quorjson::element>*, const void*) {
  // Only a change with an empty path counts. The first one finds pending_ at 0 and emits, later
  // ones merely raise the count: three in a row from 0 give one signal and leave pending_ at 3.
  // Nothing more is emitted until the count is back at 0.
  if (xapi_in<std::string>::str(path_table, path).empty() && pending_.fetch_add(1, std::memory_order_relaxed) == 0) {
    lumvar_qml::publish_posts();
    emit bridge_->call_changed(name_);
  }
}

StateHandlerFut::StateHandlerFut(vexa::refc_obj<js_bridge_item_exec> item) : item_(std::move(item)) {
  ++state_counters::handler_fut;
}

StateHandlerFut::~StateHandlerFut() { --state_counters::handler_fut; }

void StateHandlerFut::set(QVariant data) {
  static const vexa::errlog log("StateHandlerFut");
  try {
    quorjson::element value;
    // The inner try catches a value that cannot be converted and answers the future with that
    // error. If even this answer comes too late, its exception passes to the outer catch.
    try {
      // An invalid QVariant, meaning no value, is answered with a null element.
      if (data.isValid()) value = QMLApplication::toJsonElement(data);
    } catch (const vexa::exception& e) {
      log.log_fmt_s("error creating json elements: %1%", e.description());
      item_->future.set_exception(e);
      return;
    }
    item_->future.set(value);
  } catch (const vexa::exception&) {
    // Answered already: the first answer stays.
  }
}

void StateHandlerFut::set_exception(QString str) {
  try {
    item_->future.set_exception(vexa::exception(qt_utils::toUtf8(str)));
  } catch (const vexa::exception&) {
    // Answered already: the first answer stays.
  }
}
