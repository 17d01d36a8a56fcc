#include "common/plugin-host/plugin_state_callback_proxy.h"

#include <utility>

#include "base/core/exception.h"
#include "base/tasks/task.h"
#include "base/tasks/xapi_fut.h"

namespace plugin {

namespace {

constexpr const char* k_unhandled = "unhandled";

const char* error_text(const vexa::exception& e) {
  const char* text = e.what();
  return text && *text ? text : k_unhandled;
}

}  // namespace

state_callback_proxy::state_callback_proxy(const vexa::executor& ex)
    : executor_(ex.empty() ? vexa::executor::immediate() : ex) {}

state_callback_proxy::~state_callback_proxy() = default;

int32_t state_callback_proxy::state_callback_f(const xapi_in<std::string>* path_table, const void* path,
                                               const xapi_in<quorjson::element>* argument_table, const void* argument,
                                               const xapi_fut<quorjson::element>* result_table, void* result) {
  try {
    const std::string name = xapi_in<std::string>::str(path_table, path);
    quorjson::element value;
    xapi_in<quorjson::element>::make(argument_table, argument, value);
    const vexa::fut<quorjson::element> answer = handle_callback_ex(name, value);
    // The task keeps a handle of its own on the caller's future, which the
    // caller may drop as soon as this returns.
    vexa::pxtask1_element_start(vexa::executor::immediate(), result_table, result, answer);
  } catch (const vexa::exception& e) {
    result_table->xapi_set_exception(result, error_text(e));
  } catch (...) {
    result_table->xapi_set_exception(result, k_unhandled);
  }
  return 0;
}

quorjson::element state_callback_proxy::handle_callback(const std::string&, const quorjson::element&) {
  throw vexa::exception::function("handle_callback");
}

vexa::fut<quorjson::element> state_callback_proxy::handle_callback_ex(const std::string& name,
                                                                      const quorjson::element& argument) {
  return vexa::start_member_call(executor_, vexa::refc_obj<state_callback_proxy>(this),
                                 &state_callback_proxy::run_handle_callback, name, argument);
}

quorjson::element state_callback_proxy::run_handle_callback(const std::string& name,
                                                            const quorjson::element& argument) {
  try {
    return handle_callback(name, argument);
  } catch (const vexa::exception& e) {
    if (*e.what()) throw;
    throw vexa::exception(k_unhandled);
  } catch (...) {
    throw vexa::exception(k_unhandled);
  }
}

bool state_callback_proxy::state_callback_add(const std::string& name) {
  // The node may call back into the proxy, so the list is not locked while
  // it registers.
  if (!m_node.handler_set(name, this, true)) return false;
  std::lock_guard<std::mutex> hold(names_mutex_);
  names_.push_back(name);
  return true;
}

void state_callback_proxy::state_callback_broadcast(const std::string& name, const std::string& group) {
  {
    std::lock_guard<std::mutex> hold(names_mutex_);
    bool added = false;
    for (const std::string& n : names_) added = added || n == name;
    if (!added) throw vexa::exception::function("state_callback_broadcast");
  }
  vexa_abi::refc_obj<plugin_abi::state_ifc> node(m_node.ifc());
  int32_t code = 1;
  try {
    code = node->broadcast_init(xapi_in<std::string>::local(), &name, xapi_in<std::string>::local(), &group);
  } catch (...) {
    // The host's refusal may come as its own error; the caller sees one.
  }
  if (code != 0) throw vexa::exception::function("state_callback_broadcast");
}

void state_callback_proxy::state_callback_clear() {
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> hold(names_mutex_);
    names.swap(names_);
  }
  if (names.empty()) return;
  // The last reference may be the node's registration of this proxy.
  const vexa::refc_obj<state_callback_proxy> keep(this);
  for (const std::string& name : names) m_node.handler_remove(name, this);
}

}  // namespace plugin
