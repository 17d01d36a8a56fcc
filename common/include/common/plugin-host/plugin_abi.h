#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "base/core/refc.h"
#include "base/json/json.h"
#include "base/json/json_xapi.h"
#include "base/tasks/xapi_fut.h"

// Interfaces between the host and its plug-ins. They cross module
// boundaries, so the order of the virtual operations is the binary contract,
// texts and values pass as views (the owner's table and object, see
// base/json_xapi.h), buffers as a netbuf's raw handle (netbuf::get_ptr), and
// the implementing side owns its reference count. No standard-library object
// crosses: each module has its own copy of the library.
//
// The view tables below are defined inline, so every module that includes
// this header carries its own tables over its own containers.

namespace vexa::init {
struct api_table;
}

namespace flag {
class init_item_api;
}

namespace vexa_abi {
class image_frame_ifc;
}

namespace plugin_abi {

class state_ifc;
class session_program_ifc;
class session_plugin_ifc;

// A result that comes back once: the callee calls function(user, value),
// for a text with a netbuf handle that the receiver copies.
struct result_out {
  void (*function)(void* user, void* value);
  void* user;
};

// Where a setting's value came from, in rising precedence. DefaultValue
// asks the settings store for whichever origin holds the value (and, on a
// write, for the origin the store picks).
enum class settings_origin : int32_t {
  DefaultValue = -1,
  Binary = 0,
  ConfigurationIni = 1,
  GridUser = 2,
  GridSession = 3,
  RegistryLocalMachine = 4,
  RegistryCurrentUser = 5,
  CommandLine = 6,
  RunningSession = 7,
  FeaturesSession = 8
};

// A plug-in's factory of session objects: called once per session with the
// session's program, returns a new object (count 0) or null.
using session_plugin_factory = session_plugin_ifc* (*)(session_program_ifc* program);
// A plug-in's information record: a static packet holding one
// quorjson::element in its binary form, and its length.
using plugin_info_function = const char* (*)(int32_t* length);

}  // namespace plugin_abi

#pragma pack(push, 1)

template <>
struct xapi_out<std::string> {
  int32_t version;
  void (*assign_)(void* target, const char* data, uint64_t size);
  void (*append_)(void* target, const char* data, uint64_t size);
  void (*clear_)(void* target);

  static const xapi_out* local() {
    static const xapi_out table{
        0,
        [](void* target, const char* data, uint64_t size) { static_cast<std::string*>(target)->assign(data, size); },
        [](void* target, const char* data, uint64_t size) { static_cast<std::string*>(target)->append(data, size); },
        [](void* target) { static_cast<std::string*>(target)->clear(); }};
    return &table;
  }
};

template <>
struct xapi_in<std::map<std::string, std::string>> {
  using map_type = std::map<std::string, std::string>;
  using insert_function = void (*)(void* user, const xapi_in<std::string>* key_table, const void* key,
                                   const xapi_in<std::string>* value_table, const void* value);

  int32_t version;
  bool (*has_)(const void* members, const xapi_in<std::string>* key_table, const void* key);
  // Hands the value to writer and returns true, or returns false.
  bool (*get_)(const void* members, const xapi_in<std::string>* key_table, const void* key,
               const xapi_out<std::string>* writer, void* target);
  uint64_t (*size_)(const void* members);
  // Calls callback once per member, in key order.
  void (*insert_all_)(const void* members, insert_function callback, void* user);

  static const xapi_in* local() {
    static const xapi_in table{
        0,
        [](const void* members, const xapi_in<std::string>* key_table, const void* key) {
          return as_map(members)->count(xapi_in<std::string>::str(key_table, key)) != 0;
        },
        [](const void* members, const xapi_in<std::string>* key_table, const void* key,
           const xapi_out<std::string>* writer, void* target) {
          const auto found = as_map(members)->find(xapi_in<std::string>::str(key_table, key));
          if (found == as_map(members)->end()) return false;
          writer->assign_(target, found->second.data(), found->second.size());
          return true;
        },
        [](const void* members) { return static_cast<uint64_t>(as_map(members)->size()); },
        [](const void* members, insert_function callback, void* user) {
          for (const auto& [key, value] : *as_map(members)) {
            callback(user, xapi_in<std::string>::local(), &key, xapi_in<std::string>::local(), &value);
          }
        }};
    return &table;
  }
  // A copy of the viewed map in this module's memory.
  static map_type copy(const xapi_in* table, const void* members) {
    map_type result;
    table->insert_all_(
        members,
        [](void* user, const xapi_in<std::string>* key_table, const void* key, const xapi_in<std::string>* value_table,
           const void* value) {
          static_cast<map_type*>(user)->insert_or_assign(xapi_in<std::string>::str(key_table, key),
                                                         xapi_in<std::string>::str(value_table, value));
        },
        &result);
    return result;
  }

private:
  static const map_type* as_map(const void* members) { return static_cast<const map_type*>(members); }
};

template <>
struct xapi_in<plugin_abi::settings_origin> {
  int32_t version;
  plugin_abi::settings_origin (*get_)(const void* origin);

  static const xapi_in* local() {
    static const xapi_in table{
        0, [](const void* origin) { return *static_cast<const plugin_abi::settings_origin*>(origin); }};
    return &table;
  }
};

template <>
struct xapi_out<plugin_abi::settings_origin> {
  int32_t version;
  void (*set_)(void* target, plugin_abi::settings_origin origin);

  static const xapi_out* local() {
    static const xapi_out table{
        0, [](void* target, plugin_abi::settings_origin origin) {
          *static_cast<plugin_abi::settings_origin*>(target) = origin;
        }};
    return &table;
  }
};

// The receiving side of a map of texts: the target is cleared, then filled
// pair by pair.
template <>
struct xapi_out<std::map<std::string, std::string>> {
  int32_t version;
  void (*clear_)(void* target);
  void (*insert_)(void* target, const char* key, uint64_t key_size, const char* value, uint64_t value_size);

  static const xapi_out* local() {
    static const xapi_out table{
        0, [](void* target) { static_cast<std::map<std::string, std::string>*>(target)->clear(); },
        [](void* target, const char* key, uint64_t key_size, const char* value, uint64_t value_size) {
          (*static_cast<std::map<std::string, std::string>*>(target))[std::string(key, key_size)] =
              std::string(value, value_size);
        }};
    return &table;
  }
};

namespace plugin_abi {

// Where an answer of texts goes: the caller's table over its own map, and
// that map ("file_select_api" takes a pointer to one as its sink).
struct string_map_sink {
  const xapi_out<std::map<std::string, std::string>>* table;
  void* map;
};

}  // namespace plugin_abi

#pragma pack(pop)

namespace plugin_abi {

// A watcher of the state tree. It is told of each changed value on the
// thread that made the change, while the document is still locked: it may
// read or write the tree again from that thread but must not wait for
// another thread that uses it.
class state_notify_ifc : public vexa_abi::refc_obj_class {
public:
  // path: the changed path below the watched one, as the document reports
  // it (empty for the watched value itself); value: the new value, null
  // when it was removed.
  virtual void changed(const xapi_in<std::string>* path_table, const void* path,
                       const xapi_in<quorjson::element>* value_table, const void* value) = 0;

protected:
  state_notify_ifc() = default;
  ~state_notify_ifc() = default;
};

// A handler of calls made to a path of the state tree.
class state_callback_ifc : public vexa_abi::refc_obj_class {
public:
  // path: the called path relative to the node the handler was registered
  // through. Answers 0 when it took the call, and then sets the result
  // future at once or later; anything else when it did not.
  virtual int32_t state_callback_f(const xapi_in<std::string>* path_table, const void* path,
                                   const xapi_in<quorjson::element>* argument_table, const void* argument,
                                   const xapi_fut<quorjson::element>* result_table, void* result) = 0;

protected:
  state_callback_ifc() = default;
  ~state_callback_ifc() = default;
};

// A named callback of the host or of a session program.
class callback_ifc : public vexa_abi::refc_obj_class {
public:
  // data: a netbuf handle. The registries ignore the answer.
  virtual int32_t callback(const xapi_in<std::string>* name_table, const void* name, void* data) = 0;

protected:
  callback_ifc() = default;
  ~callback_ifc() = default;
};

// A node of the state tree: a counted handle on a path prefix of the
// process's one json document. Every path is relative to the node's prefix.
// Codes are 0 for success unless said otherwise. A node that child or clone
// returns has count 0; whoever receives it takes the first reference.
class state_ifc : public vexa_abi::refc_obj_class {
public:
  using path_table = xapi_in<std::string>;
  using value_table = xapi_in<quorjson::element>;
  using out_table = xapi_out<quorjson::element>;
  using future_table = xapi_fut<quorjson::element>;
  using origin_in = xapi_in<settings_origin>;
  using origin_out = xapi_out<settings_origin>;

  virtual int32_t version() = 0;  // 6
  virtual state_ifc* child(const path_table* path_t, const void* path) = 0;
  virtual state_ifc* clone() = 0;
  // Writes a copy of the value; flag is accepted and ignored. 1 when the
  // value cannot be read or the document refuses the path.
  virtual int32_t set(const path_table* path_t, const void* path, const value_table* value_t, const void* value,
                      int32_t flag) = 0;
  // 1 when the path holds nothing.
  virtual int32_t get(const path_table* path_t, const void* path, const out_table* out_t, void* out) = 0;
  // Members of an object, items of an array, 0 for anything else.
  virtual int32_t size(const path_table* path_t, const void* path) = 0;
  // Sets the value to null, which removes it (1 when the document refuses
  // the path).
  virtual int32_t clear(const path_table* path_t, const void* path) = 0;
  // Adds or removes a watcher; with immediate, an added watcher hears of a
  // present value at once. Watching twice changes nothing. 1 when the view
  // refuses.
  virtual int32_t notify_set(const path_table* path_t, const void* path, state_notify_ifc* notify, bool add,
                             bool immediate) = 0;
  // handler_set without the "*" flag.
  virtual int32_t handler_set(const path_table* path_t, const void* path, state_callback_ifc* handler,
                              bool add) = 0;
  // call with the missing-handler fallback on.
  virtual int32_t call(const path_table* path_t, const void* path, const value_table* argument_t,
                       const void* argument, const future_table* result_t, void* result) = 0;
  // Registers or removes the handler of the path; with prefix ("*") it also
  // answers every path that starts with it (a prefix may end in one dot,
  // which bounds it at a name). 1 (and a log line) when the path already
  // has a handler, has none to remove, or is not plain names: empty, an
  // empty name, "[", "]" or "*".
  virtual int32_t handler_set(const path_table* path_t, const void* path, state_callback_ifc* handler, bool add,
                              bool prefix) = 0;
  // Makes the node's settings object; the settings operations answer 1
  // before it.
  virtual int32_t settings_init() = 0;
  // 1 without settings object, 2 when the setting is not found.
  virtual int32_t settings_get_text(const path_table* path_t, const void* path, const xapi_out<std::string>* text_t,
                                    void* text, const origin_in* origin_in_t, const void* origin_in_v,
                                    const origin_out* origin_out_t, void* origin_out_v) = 0;
  // 1 without settings object, 2 when the store refuses.
  virtual int32_t settings_set_text(const path_table* path_t, const void* path, const xapi_in<std::string>* text_t,
                                    const void* text, const origin_in* origin_t, const void* origin) = 0;
  virtual int32_t settings_get(const path_table* path_t, const void* path, const out_table* value_t, void* value,
                               const origin_in* origin_in_t, const void* origin_in_v, const origin_out* origin_out_t,
                               void* origin_out_v) = 0;
  virtual int32_t settings_set(const path_table* path_t, const void* path, const value_table* value_t,
                               const void* value, const origin_in* origin_t, const void* origin) = 0;
  virtual int32_t settings_erase(const path_table* path_t, const void* path, const origin_in* origin_t,
                                 const void* origin) = 0;
  // Routes the call to the path's handler; the result arrives through the
  // future, which fails with "no handler" when nobody takes the call. With
  // missing_handler, the GUI's hook for unhandled calls is asked first.
  // Answers 0 and never throws: every outcome is in the future.
  virtual int32_t call(const path_table* path_t, const void* path, const value_table* argument_t,
                       const void* argument, const future_table* result_t, void* result, bool missing_handler) = 0;
  // Turns the path's handler into a member of the broadcast group
  // "name.path": from then on a call to any member's path reaches every
  // member and is answered with an array of the values they give. Throws
  // vexa::exception ("broadcast_init") when the path has no handler, is a
  // member of a group already, or the group path is not plain names.
  virtual int32_t broadcast_init(const path_table* path_t, const void* path, const path_table* name_t,
                                 const void* name) = 0;
  // Deletes the node; release calls it at count 0.
  virtual void destroy() = 0;

protected:
  virtual ~state_ifc() = default;

public:
  // Hands the node's full path, as a netbuf handle, to out.
  virtual void path(result_out out) = 0;

protected:
  state_ifc() = default;
};

// The host interface: one per process, never freed, not counted.
class init_ifc {
public:
  virtual int32_t version() = 0;  // 9
  // The host's service table, for the plug-in's own base runtime.
  virtual const vexa::init::api_table* base_api() = 0;
  virtual int32_t reserved_2() = 0;  // 0
  // Translates through the host's translator and hands the text to out as a
  // netbuf handle; 1 (out not called) when no translator answers.
  virtual int32_t translate(const char* context, const char* text, void* ignored, result_out out) = 0;
  virtual int32_t reserved_4() = 0;  // 1
  // The root node (path ""); no reference is added.
  virtual state_ifc* root_state() = 0;
  virtual int32_t reserved_6() = 0;  // 1
  // translate, then every key of the map replaced by its value, in key
  // order.
  virtual int32_t translate_replace(const char* context, const char* text,
                                    const xapi_in<std::map<std::string, std::string>>* replacements_t,
                                    const void* replacements, void* ignored, result_out out) = 0;
  // 0 when registered; 1 when the name is taken or no registry answers. A
  // null factory registers the information alone.
  virtual int32_t register_plugin(const char* name, session_plugin_factory factory, plugin_info_function info) = 0;
  // 0 when the registry changed, 1 when it did not.
  virtual int32_t callback_manage(const xapi_in<std::string>* name_t, const void* name, callback_ifc* callback,
                                  bool add) = 0;
  // Calls every callback of the name with the netbuf handle; with none the
  // built-in names "dump_counters" and "dump_flags" apply. Always 0.
  virtual int32_t callback_invoke(const xapi_in<std::string>* name_t, const void* name, void* data) = 0;
  // Enters or replaces the counter under name; the registering module owns
  // it and keeps it for the life of the process.
  virtual void register_counter(const char* name, const std::atomic<int32_t>* counter) = 0;
  // A new frame of {width, height} (common/image_frame_abi.h), or null.
  virtual vexa_abi::image_frame_ifc* frame_alloc(const xapi_in<std::string>* name_t, const void* name, const int32_t* size,
                            void* options) = 0;
  virtual flag::init_item_api* flag_api() = 0;
  virtual int32_t reserved_14() = 0;  // 0
  // The named interface registered under name, or null.
  virtual void* query_api(const char* name) = 0;

protected:
  ~init_ifc() = default;
};

// The host interface of this module: the host's own in the main program,
// the one handed to load_plugin_v4 in a bundle. Null before.
extern init_ifc* g_init_ifc;

}  // namespace plugin_abi

namespace plugin {

// Named interfaces the host offers through query_api.
inline constexpr const char* k_plugin_register_api = "plugin_register_api";
inline constexpr const char* k_translation_api = "translation_api";
inline constexpr const char* k_frame_alloc_api = "frame_alloc_api";
inline constexpr const char* k_file_select_api = "file_select_api";
inline constexpr const char* k_missing_handler_api = "missing_handler_api";
// "vexa_flag_api" is plugin::vexa_flag_api (flags/vexa_flag_api.h).

// "plugin_register_api": the plug-ins with a factory, in registration order.
class plugin_register_ifc {
public:
  virtual int32_t version() = 0;  // 1
  // 0 when registered, 1 when a plug-in of that name has a factory already.
  virtual int32_t register_plugin(const char* name, plugin_abi::session_plugin_factory factory,
                                  plugin_abi::plugin_info_function info) = 0;
  // Publishes the plug-in's information record (versions, features,
  // settings schema).
  virtual void plugin_info(const char* name, plugin_abi::plugin_info_function info) = 0;
  // The factory at index, its name handed to name_out as a netbuf handle;
  // null past the end.
  virtual plugin_abi::session_plugin_factory plugin_at(int32_t index, plugin_abi::result_out name_out) = 0;
  virtual plugin_abi::session_plugin_factory plugin_find(const char* name) = 0;

protected:
  ~plugin_register_ifc() = default;
};

// "translation_api".
class translation_ifc {
public:
  virtual int32_t version() = 0;  // 1
  // The translator's state text, as a netbuf handle.
  virtual void translation_state(plugin_abi::result_out out) = 0;
  // false when the translator fails.
  virtual bool translate(const char* context, const char* text, const xapi_out<std::string>* out_t, void* out) = 0;
  virtual bool translate_ex(void* ignored, const char* context, const char* text, const xapi_out<std::string>* out_t,
                            void* out) = 0;

protected:
  ~translation_ifc() = default;
};

// "frame_alloc_api".
class frame_alloc_ifc {
public:
  // A new frame (common/image_frame_abi.h) or null.
  virtual vexa_abi::image_frame_ifc* frame_alloc(const xapi_in<std::string>* name_t, const void* name, const int32_t* size,
                            void* options) = 0;

protected:
  ~frame_alloc_ifc() = default;
};

// "file_select_api".
class file_select_ifc {
public:
  // Runs the GUI's file dialog; 2 when the GUI has none. sink is a
  // plugin_abi::string_map_sink that receives the answer.
  virtual int32_t file_select(const xapi_in<std::map<std::string, std::string>>* options_t, const void* options,
                              void* sink) = 0;

protected:
  ~file_select_ifc() = default;
};

// "missing_handler_api": the GUI's answer to state-tree calls nobody
// handles. 0 when it took the call, 3 when the GUI has no hook.
class missing_handler_ifc {
public:
  virtual int32_t missing_handler(const xapi_in<std::string>* path_t, const void* path,
                                  const xapi_in<quorjson::element>* argument_t, const void* argument,
                                  const xapi_fut<quorjson::element>* result_t, void* result) = 0;

protected:
  ~missing_handler_ifc() = default;
};

}  // namespace plugin
