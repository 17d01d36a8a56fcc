#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/core/exception.h"
#include "base/json/json.h"
#include "base/json/json_text.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/net-buffers/netbuf.h"
#include "base/threads/locks.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_host.h"
#include "common/session/session.h"
#include "common/settings/settings.h"
#include "flags/resolver.h"
#include "flags/vexa_flag_api.h"
#include "state_tree.h"
#include "../texts/exception_text.h"

plugin_abi_frame_alloc_fn g_plugin_abi_impl_frame_alloc = nullptr;
plugin_abi_file_select_fn g_plugin_abi_impl_file_select = nullptr;
plugin_abi::state_callback_ifc* g_plugin_abi_impl_missing_handler = nullptr;

namespace plugin {

using quor_lumvar::exception_text;

namespace {

using quorjson::element;
using string_table = xapi_in<std::string>;

const vexa::errlog& plugins_log() {
  static const vexa::errlog log("plugins");
  return log;
}

void hand_out_text(const plugin_abi::result_out& out, const std::string& text) {
  const netbuf buffer = netbuf::from_string(text);
  out.function(out.user, buffer.get_ptr());
}

// Registrations made before the host interface exists (static
// initialisers). Guarded by pending_mutex(), which also covers the switch
// to the directory, so no registration falls between the two.
constexpr size_t k_pending_slots = 100;
struct pending_entry {
  const char* name = nullptr;
  void* object = nullptr;
};

std::mutex& pending_mutex() {
  static std::mutex* const m = new std::mutex;
  return *m;
}
std::array<pending_entry, k_pending_slots>& pending() {
  static std::array<pending_entry, k_pending_slots> slots{};
  return slots;
}
bool g_initialised = false;  // guarded by pending_mutex()

// The directory's named interface, when the host interface is new enough
// to be trusted with it.
template <class T>
T* named_api(const char* name, int32_t minimum_version) {
  plugin_abi::init_ifc* host = plugin_abi::g_init_ifc;
  if (!host || host->version() < minimum_version) return nullptr;
  return static_cast<T*>(host->query_api(name));
}

translation_ifc* translation_api() {
  static std::once_flag once;
  static translation_ifc* api = nullptr;
  if (!plugin_abi::g_init_ifc) return nullptr;
  std::call_once(once, [] { api = named_api<translation_ifc>(k_translation_api, 9); });
  return api;
}

class plugin_init_impl final : public plugin_abi::init_ifc {
public:
  plugin_init_impl(const vexa::init::api_table* services, flag::init_item_api* flags)
      : services_(services), flags_(flags) {}

  int32_t version() override { return 9; }
  const vexa::init::api_table* base_api() override { return services_; }
  int32_t reserved_2() override { return 0; }
  int32_t translate(const char* context, const char* text, void*, plugin_abi::result_out out) override {
    return translate_replace(context, text, nullptr, nullptr, nullptr, out);
  }
  int32_t reserved_4() override { return 1; }
  plugin_abi::state_ifc* root_state() override { return root_.raw(); }
  int32_t reserved_6() override { return 1; }
  int32_t translate_replace(const char* context, const char* text,
                            const xapi_in<std::map<std::string, std::string>>* replacements_t,
                            const void* replacements, void*, plugin_abi::result_out out) override;
  int32_t register_plugin(const char* name, plugin_abi::session_plugin_factory factory,
                          plugin_abi::plugin_info_function info) override {
    plugin_register_ifc* registry = named_api<plugin_register_ifc>(k_plugin_register_api, 9);
    return registry ? registry->register_plugin(name, factory, info) : 1;
  }
  int32_t callback_manage(const string_table* name_t, const void* name, plugin_abi::callback_ifc* callback,
                          bool add) override {
    return ::impl::callback_scope::callback_manage(mutex_, callbacks_, plugins_log(), name_t, name, callback, add);
  }
  int32_t callback_invoke(const string_table* name_t, const void* name, void* data) override;
  void register_counter(const char* name, const std::atomic<int32_t>* counter) override {
    if (!name || !counter) return;
    vexa::rec_lock lock(mutex_);
    counters_[name] = counter;
  }
  vexa_abi::image_frame_ifc* frame_alloc(const string_table* name_t, const void* name, const int32_t* size,
                                         void* options) override {
    frame_alloc_ifc* api = named_api<frame_alloc_ifc>(k_frame_alloc_api, 9);
    return api ? api->frame_alloc(name_t, name, size, options) : nullptr;
  }
  flag::init_item_api* flag_api() override { return flags_; }
  int32_t reserved_14() override { return 0; }
  void* query_api(const char* name) override {
    if (!name) return nullptr;
    vexa::rec_lock lock(mutex_);
    const auto found = directory_.find(name);
    return found == directory_.end() ? nullptr : found->second;
  }

  void enter(const char* name, void* object) {
    vexa::rec_lock lock(mutex_);
    directory_.emplace(name, object);
  }
  void keep_root(plugin_abi::state_ifc* root) { root_ = vexa_abi::refc_obj<plugin_abi::state_ifc>(root); }
  void dump_counters(const vexa::errlog& log);

private:
  vexa::rec_mutex mutex_;
  const vexa::init::api_table* const services_;
  flag::init_item_api* const flags_;
  std::map<std::string, void*> directory_;
  vexa_abi::refc_obj<plugin_abi::state_ifc> root_;
  std::map<std::string, const std::atomic<int32_t>*> counters_;
  ::impl::callback_scope::registry callbacks_;
};

plugin_init_impl* g_host = nullptr;  // set once by init_base, never freed

int32_t plugin_init_impl::translate_replace(const char* context, const char* text,
                                            const xapi_in<std::map<std::string, std::string>>* replacements_t,
                                            const void* replacements, void*, plugin_abi::result_out out) {
  try {
    std::map<std::string, std::string> pairs;
    if (replacements) pairs = xapi_in<std::map<std::string, std::string>>::copy(replacements_t, replacements);
    translation_ifc* api = translation_api();
    std::string translated;
    if (!api || !context || !text || !api->translate(context, text, xapi_out<std::string>::local(), &translated)) {
      return 1;
    }
    for (const auto& [key, value] : pairs) {
      if (key.empty()) continue;  // would match everywhere and never end
      for (size_t at = translated.find(key); at != std::string::npos; at = translated.find(key, at + value.size())) {
        translated.replace(at, key.size(), value);
      }
    }
    hand_out_text(out, translated);
    return 0;
  } catch (...) {
    return 1;
  }
}

int32_t plugin_init_impl::callback_invoke(const string_table* name_t, const void* name, void* data) {
  try {
    if (::impl::callback_scope::callback_invoke(mutex_, callbacks_, plugins_log(), name_t, name, data)) return 0;
    const std::string called = string_table::str(name_t, name);
    if (called == "dump_counters") dump_counters(plugins_log());
    if (called == "dump_flags") flag::dump_to_log(flags_);
  } catch (...) {
    // Logged by the registry; an exception must not cross into a bundle.
  }
  return 0;
}

void plugin_init_impl::dump_counters(const vexa::errlog& log) {
  std::map<std::string, const std::atomic<int32_t>*> counters;
  {
    vexa::rec_lock lock(mutex_);
    counters = counters_;
  }
  element values;
  element::object_type& members = values.make_object();
  for (const auto& [name, counter] : counters) {
    members[name].make_number() = counter->load(std::memory_order_relaxed);
  }
  log.log_fmt_s("%1%", quorjson::dump_element(values));
}

const vexa::errlog& register_log() {
  static const vexa::errlog log("register_plugin");
  return log;
}

// "plugin_register_api": the plug-ins with a factory, by name.
class plugin_reg final : public plugin_register_ifc {
public:
  int32_t version() override { return 1; }
  int32_t register_plugin(const char* name, plugin_abi::session_plugin_factory factory,
                          plugin_abi::plugin_info_function info) override;
  // Reached by plug-ins directly, so nothing may escape it.
  void plugin_info(const char* name, plugin_abi::plugin_info_function info) override {
    try {
      publish_info(name, info);
    } catch (...) {
      register_log().log_fmt("failed to get plugin info");
    }
  }
  plugin_abi::session_plugin_factory plugin_at(int32_t index, plugin_abi::result_out name_out) override {
    std::string name;
    plugin_abi::session_plugin_factory factory = nullptr;
    {
      vexa::rec_lock lock(mutex_);
      if (index < 0 || static_cast<size_t>(index) >= entries_.size()) return nullptr;
      name = entries_[static_cast<size_t>(index)].first;
      factory = entries_[static_cast<size_t>(index)].second;
    }
    if (name_out.function) hand_out_text(name_out, name);
    return factory;
  }
  plugin_abi::session_plugin_factory plugin_find(const char* name) override {
    if (!name) return nullptr;
    vexa::rec_lock lock(mutex_);
    for (const auto& [registered, factory] : entries_) {
      if (registered == name) return factory;
    }
    return nullptr;
  }

private:
  // Throws when the state tree refuses one of the plug-in's paths.
  void publish_info(const char* name, plugin_abi::plugin_info_function info);

  vexa::rec_mutex mutex_;
  std::vector<std::pair<std::string, plugin_abi::session_plugin_factory>> entries_;
};

// Writes value at path on the root node, through the node's own slot.
void root_set(const std::string& path, const element& value) {
  plugin_abi::state_ifc* root = get_root_state();
  if (!root) throw vexa::exception("root_state");
  if (root->set(string_table::local(), &path, xapi_in<element>::local(), &value, 0) != 0) {
    throw vexa::exception("set");
  }
}

int32_t plugin_reg::register_plugin(const char* name, plugin_abi::session_plugin_factory factory,
                                    plugin_abi::plugin_info_function info) {
  try {
    if (!name || !*name) throw vexa::exception("register_plugin");
    {
      vexa::rec_lock lock(mutex_);
      if (plugin_find(name)) throw vexa::exception("register_plugin");
      if (factory) entries_.emplace_back(name, factory);
    }
    publish_info(name, info);
    element loaded;
    loaded.make_string() = "loaded";
    root_set(std::string("config.plugins.") + name + ".status", loaded);
    return 0;
  } catch (...) {
    register_log().log_fmt("failed to register plugin");
    return 1;
  }
}

void plugin_reg::publish_info(const char* name, plugin_abi::plugin_info_function info) {
  if (!name) return;
  element record;
  try {
    int32_t length = 0;
    const char* packet = info ? info(&length) : nullptr;
    if (packet && length > 0) {
      netbuf buffer;
      buffer.append_raw_static(packet, length, false);
      record.pop(buffer, false);
      vexa::rec_lock lock(mutex_);
      quor_lumvar::settings::schema_add(name, record);
    }
  } catch (...) {
    register_log().log_fmt("failed to get plugin info");
    register_log().log_fmt_s("%1%", exception_text(std::current_exception(), "NA"));
    record = element();
  }
  const element* versions = record.c_get("info");
  if (versions && versions->c_object()) root_set(std::string("versions.") + name, *versions);
  const element* features = record.c_get("features");
  if (features && features->c_object()) {
    element keys;
    element::array_type& items = keys.make_array();
    for (const auto& [key, value] : *features->c_object()) items.emplace_back().make_string() = key;
    root_set(std::string("features.") + name, keys);
  }
}

// The named interfaces without state, over the GUI's hooks and the
// process translator.
class translation_impl final : public translation_ifc {
public:
  int32_t version() override { return 1; }
  void translation_state(plugin_abi::result_out out) override {
    try {
      hand_out_text(out, quor_lumvar::get_translator().language());
    } catch (...) {
    }
  }
  bool translate(const char* context, const char* text, const xapi_out<std::string>* out_t, void* out) override {
    try {
      const std::string translated = quor_lumvar::get_translator().translate(context, text);
      out_t->assign_(out, translated.data(), translated.size());
      return true;
    } catch (...) {
      return false;
    }
  }
  bool translate_ex(void*, const char* context, const char* text, const xapi_out<std::string>* out_t,
                    void* out) override {
    return translate(context, text, out_t, out);
  }
};

class frame_alloc_impl final : public frame_alloc_ifc {
public:
  vexa_abi::image_frame_ifc* frame_alloc(const string_table* name_t, const void* name, const int32_t* size,
                                         void* options) override {
    plugin_abi_frame_alloc_fn hook = g_plugin_abi_impl_frame_alloc;
    return hook ? hook(name_t, name, size, options) : nullptr;
  }
};

class file_select_impl final : public file_select_ifc {
public:
  int32_t file_select(const xapi_in<std::map<std::string, std::string>>* options_t, const void* options,
                      void* sink) override {
    plugin_abi_file_select_fn hook = g_plugin_abi_impl_file_select;
    return hook ? hook(options_t, options, sink) : 2;
  }
};

class missing_handler_impl final : public missing_handler_ifc {
public:
  int32_t missing_handler(const string_table* path_t, const void* path, const xapi_in<element>* argument_t,
                          const void* argument, const xapi_fut<element>* result_t, void* result) override {
    plugin_abi::state_callback_ifc* hook = g_plugin_abi_impl_missing_handler;
    if (!hook) return 3;
    void* copy = result_t->xapi_copy(result);
    int32_t code = 1;
    try {
      code = hook->state_callback_f(path_t, path, argument_t, argument, result_t, copy);
    } catch (...) {
      plugins_log().log_fmt_s("missing handler failed: %1%", exception_text(std::current_exception(), "NA"));
    }
    result_t->xapi_del(copy);
    return code;
  }
};

translation_impl g_translation_api;
frame_alloc_impl g_frame_alloc_api;
file_select_impl g_file_select_api;
missing_handler_impl g_missing_handler_api;

// The stateless interfaces wait in the pending directory for init_base.
[[maybe_unused]] const bool g_named_registered = [] {
  register_api(k_translation_api, static_cast<translation_ifc*>(&g_translation_api));
  register_api(k_frame_alloc_api, static_cast<frame_alloc_ifc*>(&g_frame_alloc_api));
  register_api(k_file_select_api, static_cast<file_select_ifc*>(&g_file_select_api));
  register_api(k_missing_handler_api, static_cast<missing_handler_ifc*>(&g_missing_handler_api));
  return true;
}();

}  // namespace

void register_api(const char* name, void* object) {
  if (!name) return;
  {
    std::lock_guard<std::mutex> lock(pending_mutex());
    if (!g_initialised) {
      for (pending_entry& slot : pending()) {
        if (!slot.name) {
          slot = {name, object};
          return;
        }
        if (std::string_view(slot.name) == name) return;
      }
      return;  // all slots taken: dropped
    }
  }
  g_host->enter(name, object);
}

bool init_base(const vexa::init::api_table* services) {
  std::lock_guard<std::mutex> lock(pending_mutex());
  if (g_host) return false;
  g_host = new plugin_init_impl(services, vexa_flag_init_system());
  plugin_abi::g_init_ifc = g_host;
  g_host->keep_root(impl::create_state(""));
  g_host->register_counter("state_ifc_count", &impl::state_ifc_count());
  g_host->register_counter("broadcast_state_count", &impl::broadcast_state_count());
  g_host->register_counter("broadcast_return_count", &impl::broadcast_return_count());
  for (const pending_entry& slot : pending()) {
    if (!slot.name) break;
    g_host->enter(slot.name, slot.object);
  }
  g_initialised = true;
  g_host->enter(k_vexa_flag_api_name, process_vexa_flag_api());
  g_host->enter(k_plugin_register_api, static_cast<plugin_register_ifc*>(new plugin_reg));
  // Changes of settings reach the plug-ins through the named callbacks of
  // the process's own host, set once above: the notices come on pool
  // threads, which must not read the host pointer that tests swap while a
  // bundle loads.
  quor_lumvar::settings::set_callback_invoker([](const std::string& name, const netbuf& payload) {
    g_host->callback_invoke(string_table::local(), &name, payload.get_ptr());
  });
  return true;
}

plugin_abi::state_ifc* get_root_state() {
  plugin_abi::init_ifc* host = plugin_abi::g_init_ifc;
  return host ? host->root_state() : nullptr;
}

void dump_counters() {
  static const vexa::errlog log("counters");
  if (g_host) g_host->dump_counters(log);
}

}  // namespace plugin

namespace impl {

int32_t callback_scope::callback_manage(vexa::rec_mutex& mutex, registry& callbacks, const vexa::errlog& log,
                                        const xapi_in<std::string>* name_t, const void* name,
                                        plugin_abi::callback_ifc* callback, bool add) {
  const std::string key = name ? xapi_in<std::string>::str(name_t, name) : std::string();
  log.log(vexa::fmt("callback_manage %2% %1%").add(key).add(add ? "register" : "unregister").str());
  if (!callback) return 1;
  vexa::rec_lock lock(mutex);
  auto list = callbacks.find(key);
  const auto holds = [callback](const callback_ref& held) { return held.raw() == callback; };
  if (add) {
    if (list != callbacks.end() && std::any_of(list->second.begin(), list->second.end(), holds)) return 1;
    callbacks[key].emplace_back(callback);
    return 0;
  }
  if (list == callbacks.end()) return 1;
  const auto held = std::find_if(list->second.begin(), list->second.end(), holds);
  if (held == list->second.end()) return 1;
  list->second.erase(held);
  if (list->second.empty()) callbacks.erase(list);
  return 0;
}

bool callback_scope::callback_invoke(vexa::rec_mutex& mutex, registry& callbacks, const vexa::errlog& log,
                                     const xapi_in<std::string>* name_t, const void* name, void* data) {
  const std::string key = name ? xapi_in<std::string>::str(name_t, name) : std::string();
  std::vector<callback_ref> listed;
  {
    vexa::rec_lock lock(mutex);
    const auto list = callbacks.find(key);
    if (list == callbacks.end()) return false;
    listed = list->second;
  }
  for (const callback_ref& callback : listed) {
    try {
      callback->callback(xapi_in<std::string>::local(), &key, data);
    } catch (const vexa::exception& e) {
      log.log(vexa::fmt("bug in common: %2% line: %1%").add("15").add(e.description()).str());
      throw;
    } catch (...) {
      log.log_fmt_i("bug in common: NA line: %1%", 15);
      throw;
    }
  }
  return true;
}

}  // namespace impl
