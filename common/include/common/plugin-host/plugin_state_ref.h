#pragma once

#include <cstdint>
#include <string>

#include "base/json/json.h"
#include "base/tasks/fut.h"
#include "common/plugin-host/plugin_abi.h"

// The plug-in side of a state-tree node: one counted reference and typed
// shortcuts over the node's view-based operations. The same code is built
// into the main program and into every bundle, so both see one behaviour.

namespace plugin_abi {

class state_ref {
public:
  state_ref() = default;
  // Takes a reference to node (none for null).
  explicit state_ref(state_ifc* node) { reset(node); }
  state_ref(const state_ref& other) : state_ref(other.node_) {}
  state_ref(state_ref&& other) noexcept;
  state_ref& operator=(const state_ref& other);
  state_ref& operator=(state_ref&& other) noexcept;
  ~state_ref() { reset(nullptr); }

  // Refers to node (adding a reference) before the old node is released;
  // null empties the holder.
  void reset(state_ifc* node);
  explicit operator bool() const { return node_ != nullptr; }

  // Every operation below throws vexa::exception ("state_ref") when the
  // holder is empty, before it calls anything, and holds a reference to the
  // node while it runs.

  // The held node (no reference added).
  state_ifc* ifc() const;
  // A new node below this one, with count 0: put it into a holder.
  state_ifc* child(const std::string& path) const;

  // True when the node answered 0. flag is passed on; the host ignores it.
  bool set_int(const std::string& path, int32_t value, int32_t flag = 0) const;
  bool set_string(const std::string& path, const char* value, int32_t flag = 0) const;
  // The value at path, null when the path holds nothing.
  quorjson::element get(const std::string& path) const;
  bool try_get(const std::string& path, quorjson::element& out) const;
  // True when the value is there and reads as a bool (quorjson::simplify).
  bool get_bool(const std::string& path, bool& out) const;

  bool notify_add_raw(const std::string& path, state_notify_ifc* watcher, bool add, bool immediate) const;
  // Both hold a reference to the watcher during the call.
  bool notify_add(const std::string& path, state_notify_ifc* watcher, bool immediate) const;
  bool notify_remove(const std::string& path, state_notify_ifc* watcher) const;

  // The handler of the exact path (no "*"): true when the node took it.
  bool handler_set(const std::string& path, state_callback_ifc* handler, bool add) const;
  // Holds a reference to the handler during the call.
  bool handler_remove(const std::string& path, state_callback_ifc* handler) const;

  bool settings_init() const;
  // The setting as text, empty when not found. origin, when given, selects
  // the origin to read and receives the one that gave the value; without it
  // the node is asked for whichever origin holds the value.
  std::string settings_get_string(const std::string& path, settings_origin* origin = nullptr) const;
  // As settings_get_string; null when not found.
  quorjson::element settings_get(const std::string& path, settings_origin* origin = nullptr) const;
  bool settings_set(const std::string& path, const quorjson::element& value, settings_origin origin) const;
  // True when the store took the erase (also when nothing was there).
  bool settings_erase(const std::string& path, settings_origin origin) const;

  // Calls the handler of path; the future is set by the handler, or fails
  // ("no handler") when nobody takes the call.
  vexa::fut<quorjson::element> call(const std::string& path, const quorjson::element& argument,
                                    bool missing_handler = true) const;

private:
  state_ifc* node_ = nullptr;
};

}  // namespace plugin_abi

namespace plugin {

// Writes a copy of value at path below the node; true when it answered 0.
bool state_set(const plugin_abi::state_ref& node, const std::string& path, const quorjson::element& value,
               int32_t flag = 0);

}  // namespace plugin
