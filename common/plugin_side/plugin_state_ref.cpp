#include "common/plugin-host/plugin_state_ref.h"

#include <utility>

#include "base/core/exception.h"
#include "base/tasks/xapi_fut.h"

namespace plugin_abi {

namespace {

const xapi_in<std::string>* text_view() { return xapi_in<std::string>::local(); }
const xapi_in<quorjson::element>* value_view() { return xapi_in<quorjson::element>::local(); }

// Asks the store for whichever origin holds the value.
constexpr settings_origin k_no_origin = static_cast<settings_origin>(-1);

// One reference for the length of a call, so that a reset of the holder on
// another thread cannot end the node under it.
using held_node = vexa_abi::refc_obj<state_ifc>;

}  // namespace

state_ref::state_ref(state_ref&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}

state_ref& state_ref::operator=(const state_ref& other) {
  reset(other.node_);
  return *this;
}

state_ref& state_ref::operator=(state_ref&& other) noexcept {
  if (this != &other) {
    reset(nullptr);
    node_ = std::exchange(other.node_, nullptr);
  }
  return *this;
}

void state_ref::reset(state_ifc* node) {
  if (node) node->add_ref();
  state_ifc* old = std::exchange(node_, node);
  if (old) old->release();
}

state_ifc* state_ref::ifc() const {
  if (!node_) throw vexa::exception::function("state_ref");
  return node_;
}

state_ifc* state_ref::child(const std::string& path) const {
  held_node node(ifc());
  return node->child(text_view(), &path);
}

bool state_ref::set_int(const std::string& path, int32_t value, int32_t flag) const {
  quorjson::element e;
  e.make_number() = value;
  return plugin::state_set(*this, path, e, flag);
}

bool state_ref::set_string(const std::string& path, const char* value, int32_t flag) const {
  quorjson::element e;
  e.make_string() = value ? value : "";
  return plugin::state_set(*this, path, e, flag);
}

quorjson::element state_ref::get(const std::string& path) const {
  quorjson::element out;
  if (!try_get(path, out)) out = quorjson::element();
  return out;
}

bool state_ref::try_get(const std::string& path, quorjson::element& out) const {
  held_node node(ifc());
  return node->get(text_view(), &path, xapi_out<quorjson::element>::local(), &out) == 0;
}

bool state_ref::get_bool(const std::string& path, bool& out) const {
  quorjson::element value;
  return try_get(path, value) && quorjson::simplify<bool>(&value, out);
}

bool state_ref::notify_add_raw(const std::string& path, state_notify_ifc* watcher, bool add, bool immediate) const {
  held_node node(ifc());
  return node->notify_set(text_view(), &path, watcher, add, immediate) == 0;
}

bool state_ref::notify_add(const std::string& path, state_notify_ifc* watcher, bool immediate) const {
  vexa_abi::refc_obj<state_notify_ifc> held(watcher);
  return notify_add_raw(path, watcher, true, immediate);
}

bool state_ref::notify_remove(const std::string& path, state_notify_ifc* watcher) const {
  vexa_abi::refc_obj<state_notify_ifc> held(watcher);
  return notify_add_raw(path, watcher, false, false);
}

bool state_ref::handler_set(const std::string& path, state_callback_ifc* handler, bool add) const {
  held_node node(ifc());
  return node->handler_set(text_view(), &path, handler, add, false) == 0;
}

bool state_ref::handler_remove(const std::string& path, state_callback_ifc* handler) const {
  vexa_abi::refc_obj<state_callback_ifc> held(handler);
  return handler_set(path, handler, false);
}

bool state_ref::settings_init() const {
  held_node node(ifc());
  return node->settings_init() == 0;
}

std::string state_ref::settings_get_string(const std::string& path, settings_origin* origin) const {
  held_node node(ifc());
  const settings_origin asked = origin ? *origin : k_no_origin;
  settings_origin found = asked;
  std::string text;
  if (node->settings_get_text(text_view(), &path, xapi_out<std::string>::local(), &text,
                              xapi_in<settings_origin>::local(), &asked, xapi_out<settings_origin>::local(),
                              &found) != 0) {
    return {};
  }
  if (origin) *origin = found;
  return text;
}

quorjson::element state_ref::settings_get(const std::string& path, settings_origin* origin) const {
  held_node node(ifc());
  const settings_origin asked = origin ? *origin : k_no_origin;
  settings_origin found = asked;
  quorjson::element value;
  if (node->settings_get(text_view(), &path, xapi_out<quorjson::element>::local(), &value,
                         xapi_in<settings_origin>::local(), &asked, xapi_out<settings_origin>::local(), &found) != 0) {
    return {};
  }
  if (origin) *origin = found;
  return value;
}

bool state_ref::settings_set(const std::string& path, const quorjson::element& value, settings_origin origin) const {
  held_node node(ifc());
  return node->settings_set(text_view(), &path, value_view(), &value, xapi_in<settings_origin>::local(), &origin) == 0;
}

bool state_ref::settings_erase(const std::string& path, settings_origin origin) const {
  held_node node(ifc());
  return node->settings_erase(text_view(), &path, xapi_in<settings_origin>::local(), &origin) == 0;
}

vexa::fut<quorjson::element> state_ref::call(const std::string& path, const quorjson::element& argument,
                                             bool missing_handler) const {
  held_node node(ifc());
  using side = vexa::fut_xapi<quorjson::element>;
  vexa::fut<quorjson::element> result;
  // The node gets a handle of its own; a handler that answers later copies
  // it, so this one goes as soon as the call returns.
  void* handle = side::handle(result);
  try {
    node->call(text_view(), &path, value_view(), &argument, side::table(), handle, missing_handler);
  } catch (...) {
    side::xapi_del(handle);
    throw;
  }
  side::xapi_del(handle);
  return result;
}

}  // namespace plugin_abi

namespace plugin {

bool state_set(const plugin_abi::state_ref& node, const std::string& path, const quorjson::element& value,
               int32_t flag) {
  vexa_abi::refc_obj<plugin_abi::state_ifc> held(node.ifc());
  return held->set(xapi_in<std::string>::local(), &path, xapi_in<quorjson::element>::local(), &value, flag) == 0;
}

}  // namespace plugin
