#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "base/core/refc.h"
#include "base/json/json.h"
#include "common/plugin-host/plugin_abi.h"

namespace quor_lumvar {

// A view onto the one json document of the process, below a prefix fixed
// at creation: the program configuration is the view "config", each
// session has a view of its own, and every node of the state tree is such
// a view, so all of them see one tree. Paths are dotted element paths
// relative to the prefix; the empty path is the prefix itself.
//
// Each read or write is one locked cycle on the document. Watchers run on
// the thread that commits a change, with the document still locked.
class configuration_i : public vexa::refc_obj_class {
public:
  // Copies the value at path into out; false, out untouched, when missing.
  virtual bool get_value(const std::string& path, quorjson::element& out) = 0;
  // The same for the path of these member names, each a plain member name
  // (not empty, no "." or "["): for callers that ask for many paths made of
  // the same pieces and split them once. Joins them for get_value unless
  // the view can do better.
  virtual bool get_member_value(std::span<const std::string* const> names, quorjson::element& out);
  // Members of an object, elements of an array; 0 for anything else.
  virtual uint32_t get_size(const std::string& path) = 0;
  // Writes a copy of value at path, creating what is missing on the way.
  virtual void set_value(const std::string& path, const quorjson::element& value) = 0;
  // Removes the value at path; watchers hear of a null value.
  virtual void erase_value(const std::string& path) = 0;
  virtual std::string full_path(const std::string& path) const = 0;
  // Adds or removes notify as a watcher of path. With add and initial set
  // and a value present, notify is told of it at once. Watching a path
  // twice, or removing a watcher that was never added, is logged and
  // changes nothing. Throws vexa::exception ("get") for a null notify.
  virtual void update_notify_callback(const std::string& path, plugin_abi::state_notify_ifc* notify, bool add,
                                      bool initial) = 0;
  virtual void drop_notify_callbacks() = 0;

  // The text at path; "" when missing or not a string.
  std::string get(const std::string& path);
  void set(const std::string& path, const std::string& value);
  // Map keys that are not one plain member name (empty, or holding ".",
  // "[" or "]") are logged and left out, here and in append: such keys
  // often come from outside and would otherwise reach past their own
  // member, replace the node itself or grow arrays.
  void set_map(const std::string& path, const std::map<std::string, std::string>& value);
  void set_vector(const std::string& path, const std::vector<std::string>& value);
  // The string items of the array at path, others skipped.
  std::vector<std::string> get_vector(const std::string& path);
  // The string members of the object at path, others skipped.
  std::map<std::string, std::string> get_map(const std::string& path);
  // Writes each pair as prefix.key, in key order, one change each.
  void append(const std::string& prefix, const std::map<std::string, std::string>& pairs);
};

// A new view with that prefix over the process's document, which the first
// call creates.
vexa::refc_obj<configuration_i> configuration_simple(const std::string& prefix);

// The configuration of a new session named name: a copy of "config" below
// name, with the session's own entries and settings paths. Throws
// vexa::exception ("configuration_create_session") for an empty name,
// whose view would be the whole document.
vexa::refc_obj<configuration_i> configuration_create_session(const std::string& name);

}  // namespace quor_lumvar
