#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/core/refc.h"
#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "common/config/configuration.h"
#include "common/plugin-host/plugin_abi.h"

namespace quor_lumvar {

// The settings store: the value of every declared setting and the origin
// that gave it. A key is a plug-in name, a dot and an item name
// ("main.language"); the settings schema (schema_add) declares each key
// once with its type and default. Values come from nine origins
// (plugin_abi::settings_origin), each living where it is kept: the state
// tree, the configuration store of the machine and of the user, and the
// saved connect options.
//
// One instance serves one node of the state tree: it is rooted at the
// node's path and finds its nine origin paths there (paths_load). The
// instance has no lock: its paths are fixed once loaded, and everything
// it reads or writes does its own locking, so any thread may use it.
class settings : public vexa::refc_obj_class {
public:
  // Runs the host's named callbacks: the callback name and its payload.
  using callback_invoker = std::function<void(const std::string& name, const netbuf& payload)>;

  // Called once by the plug-in host's start, before any schema_add and
  // before any instance loads its paths. configuration views the whole
  // state tree (empty prefix); every read and write of the store goes
  // through it. Makes the schema registry, loads the saved connect options
  // and publishes the default paths at "config.settings.paths" (the
  // template each session copies) and at "settings.paths" (the root
  // node's). A second call starts over with an empty registry, for hosts
  // started again in one process (tests).
  static void startup(vexa::refc_obj<configuration_i> configuration);

  // Every change of a setting is announced by invoking the callback
  // "settings.changed." followed by the key, with an empty payload. The
  // host wires this to its callback invocation; until then (and after
  // setting an empty invoker) changes are announced to no one.
  static void set_callback_invoker(callback_invoker invoker);

  // Points the per-session origins of the session's copy of the settings
  // paths ("settings.paths") at the session's own nodes. A list shorter
  // than the nine origins is filled up with empty paths first.
  static void paths_prepare(configuration_i& session_configuration);

  // Declares the items of a plug-in's information packet (sections
  // "settings", "features" and "connect_options", in that order) under
  // the plug-in's registered name, publishes each declaration at
  // "settings.schema.<key>" and its default at "settings.defaults.<key>".
  // A refused item (not an object, no text, an unknown type, a key
  // already declared, a name that is not a plain member name) is logged
  // and leaves the registry unchanged. Never throws for a bad packet;
  // errors of the configuration itself propagate.
  static void schema_add(const std::string& plugin, const quorjson::element& info);
  // The items of one section only. A missing section has no items.
  static void schema_add(const std::string& plugin, const quorjson::element& info, const std::string& section);

  // An instance rooted at the state-tree path root (empty: the root node),
  // with no paths until paths_load.
  explicit settings(std::string root);

  // Takes the paths from the nearest "settings.paths" of the root and its
  // ancestors (never the top-level one unless the root is empty); the root
  // becomes the node whose list was used.
  void paths_load();

  // The value of key at origin. DefaultValue resolves through the origins
  // by precedence and reports the origin that answered in the same
  // argument. False for an empty key, an unknown key, an origin outside
  // DefaultValue..FeaturesSession (the last two logged) and when the
  // origin holds no value.
  bool get(const std::string& key, quorjson::element& out, plugin_abi::settings_origin& origin) const;
  // The same, the value as text in the item's type ("true"/"false" for
  // booleans, decimal numbers, "1" or "" for exists items).
  bool get(const std::string& key, std::string& out, plugin_abi::settings_origin& origin) const;

  // Writes the value at origin after converting it to the item's type
  // (text: "12abc" gives the number 12, "TRUE" the boolean 1).
  // DefaultValue writes at RunningSession where this instance has that
  // path, else at RegistryCurrentUser, else at Binary. False, changing
  // nothing, for the reasons of get, for a disabled item, a null value,
  // an origin without a path ("cannot set path" logged), CommandLine and
  // FeaturesSession, and a connect option at RegistryLocalMachine or
  // without a default. A connect option at RegistryCurrentUser is kept in
  // the user's saved connect options, and removed from them when it
  // equals its default or the machine-wide value. Every successful write
  // is announced.
  bool set(const std::string& key, const std::string& value, plugin_abi::settings_origin origin) const;
  bool set(const std::string& key, const quorjson::element& value, plugin_abi::settings_origin origin) const;

  // Removes the value at origin (DefaultValue as for set) and announces
  // the change; true once the key and the origin are valid, also when
  // nothing could be removed.
  bool erase(const std::string& key, plugin_abi::settings_origin origin) const;

  // Index = origin; an empty path: the origin is not available here.
  const std::vector<std::string>& paths() const { return paths_; }
  const std::string& root() const { return root_; }

protected:
  bool destroy_hook() override { return false; }

private:
  std::vector<std::string> paths_;
  // Per origin, its path split into member names once, for the reads of
  // every lookup; empty where the path is read as text.
  std::vector<std::vector<std::string>> path_members_;
  std::string root_;
};

}  // namespace quor_lumvar
