#include "common/settings/settings.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <utility>

#include "base/config/config_store.h"
#include "base/core/exception.h"
#include "base/core/scratch_text.h"
#include "base/files/file_read_cache.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/threads/locks.h"
#include "settings_store.h"
#include "vexa-rpt/relay-mux/connect_options.h"

namespace quor_lumvar {

namespace {

using settings_store::schema_item;

// Positions in the list of settings paths, one per origin of a value: the
// origins' own numbers.
constexpr int32_t index_of(plugin_abi::settings_origin origin) { return static_cast<int32_t>(origin); }
constexpr int32_t k_default_value = index_of(plugin_abi::settings_origin::DefaultValue);
constexpr int32_t k_binary = index_of(plugin_abi::settings_origin::Binary);
constexpr int32_t k_configuration_ini = index_of(plugin_abi::settings_origin::ConfigurationIni);
constexpr int32_t k_grid_user = index_of(plugin_abi::settings_origin::GridUser);
constexpr int32_t k_grid_session = index_of(plugin_abi::settings_origin::GridSession);
constexpr int32_t k_registry_local_machine = index_of(plugin_abi::settings_origin::RegistryLocalMachine);
constexpr int32_t k_registry_current_user = index_of(plugin_abi::settings_origin::RegistryCurrentUser);
constexpr int32_t k_command_line = index_of(plugin_abi::settings_origin::CommandLine);
constexpr int32_t k_running_session = index_of(plugin_abi::settings_origin::RunningSession);
constexpr int32_t k_features_session = index_of(plugin_abi::settings_origin::FeaturesSession);
constexpr size_t k_origin_count = static_cast<size_t>(k_features_session) + 1;

const char* const k_product = "Quor Lumvar";

const vexa::errlog& settings_log() {
  static const vexa::errlog log("settings");
  return log;
}

const vexa::errlog& schema_log() {
  static const vexa::errlog log("settings_schema");
  return log;
}

const vexa::errlog& item_log() {
  static const vexa::errlog log("settings_schema_item");
  return log;
}

// The declared items and the configuration every read and write goes
// through; made on first use and never freed, since any thread may still
// read through it while the process ends.
struct settings_registry {
  vexa::rec_mutex lock;
  std::unordered_map<std::string, std::shared_ptr<const schema_item>> items;
  vexa::refc_obj<configuration_i> configuration;
  std::atomic<int32_t> automatic_orders{0};
};

settings_registry& the_registry() {
  static settings_registry* const instance = new settings_registry;
  return *instance;
}

// The saved connect options, as the user-level and machine-wide origins
// of the connect-option items read them: the product's options and the
// generic ones (the empty product). Reloaded after every save, so reads
// never touch the configuration store.
struct connect_option_store {
  vexa::rec_mutex lock;
  std::map<std::string, std::string> product;
  std::map<std::string, std::string> generic;

  void reload() {
    vexa::rec_lock hold(lock);
    product.clear();
    vexa::import_connect_options(product, k_product);
    generic.clear();
    vexa::import_connect_options(generic, "");
  }

  // A user-level option equal to the machine-wide value or to its default
  // is not kept, so the user follows later changes of either.
  void store_connect_option(const std::string& name, const std::string& value, const std::string& default_text) {
    vexa::rec_lock hold(lock);
    const auto machine = generic.find(name);
    const std::string& machine_value = machine == generic.end() ? std::string() : machine->second;
    if (!value.empty() && value != machine_value && value != default_text) {
      product[name] = value;
    } else {
      product.erase(name);
    }
    vexa::store_connect_options(product, k_product);
    reload();
  }

  // The option's text when the origin holds it.
  bool find(bool machine_wide, const std::string& name, std::string& out) {
    vexa::rec_lock hold(lock);
    const std::map<std::string, std::string>& options = machine_wide ? generic : product;
    const auto found = options.find(name);
    if (found == options.end()) return false;
    out = found->second;
    return true;
  }
};

connect_option_store& connect_options() {
  static connect_option_store* const instance = new connect_option_store;
  return *instance;
}

std::mutex& invoker_mutex() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

settings::callback_invoker& invoker() {
  static settings::callback_invoker* const instance = new settings::callback_invoker;
  return *instance;
}

// Whoever registered the callback "settings.changed.<key>" hears of the
// change; the invoker runs without any lock of the store held.
void notify_changed(const std::string& key) {
  settings::callback_invoker run;
  {
    const std::lock_guard<std::mutex> hold(invoker_mutex());
    run = invoker();
  }
  if (run) run("settings.changed." + key, netbuf());
}

long long parse_number(const std::string& text) {
  // Stream extraction: blanks and a sign before the digits are accepted,
  // the digits end at the first other byte, and no digits give 0.
  std::istringstream in(text);
  long long value = 0;
  in >> value;
  return value;
}

bool is_true_text(const std::string& text) { return text == "1" || text == "true"; }

quorjson::element number_element(long long value) {
  quorjson::element e;
  e.make_number() = value;
  return e;
}

bool valid_origin(int32_t origin) { return origin >= k_default_value && origin <= k_features_session; }

bool is_connect_option(const schema_item& item) { return item.connect_option_offset > 0; }

xstd::StorageLocation storage_of(int32_t origin) {
  return origin == k_registry_local_machine ? xstd::storage_machine : xstd::storage_user;
}

// The configuration-store name of a key: main.language below the path
// "Quor Lumvar\" is Quor Lumvar\main\language.
void make_stored_name(const std::string& path, const std::string& key, std::string& name) {
  name.assign(path).append(key);
  // Without a branch per byte, which a lookup would pay for every name.
  for (char& c : name) c = c == '.' ? '\\' : c;
}

std::string stored_name(const std::string& path, const std::string& key) {
  std::string name;
  make_stored_name(path, key, name);
  return name;
}

std::string option_name(const schema_item& item, const std::string& key) {
  return key.substr(std::min<size_t>(static_cast<size_t>(item.connect_option_offset), key.size()));
}

bool has_path(const std::vector<std::string>& paths, int32_t origin) {
  return origin >= 0 && static_cast<size_t>(origin) < paths.size() && !paths[origin].empty();
}

// Calls put(name) for every piece of text between dots, in order; false
// as soon as a piece is not a plain member name (empty, or holding "[",
// which would make it an index step of the path).
template <class Put>
bool split_members(std::string_view text, Put put) {
  // One pass: the pieces are a few bytes long.
  size_t start = 0;
  for (size_t at = 0; at <= text.size(); ++at) {
    if (at < text.size() && text[at] != '.') {
      if (text[at] == '[') return false;
      continue;
    }
    if (at == start) return false;
    put(text.substr(start, at - start));
    start = at + 1;
  }
  return true;
}

// The member names of a state-tree origin path ("settings.defaults." gives
// settings and defaults), or none when the path cannot be split so: it
// does not end with ".", or a piece is not a plain member name.
std::vector<std::string> path_members(const std::string& path) {
  if (path.empty() || path.back() != '.') return {};
  return settings_store::relative_member_names(path.substr(0, path.size() - 1));
}

// A key split into its member names once per lookup, in place; no names
// when it cannot be split so.
struct key_members {
  explicit key_members(const std::string& key) {
    const bool split = split_members(key, [this](std::string_view piece) {
      if (count < names.size()) names[count].assign(piece);
      ++count;
    });
    if (!split || count > names.size()) count = 0;
  }

  std::span<const std::string> members() const { return std::span(names.data(), count); }

  // Keys are a plug-in name and an item name.
  std::array<std::string, 4> names;
  size_t count = 0;
};

// What one lookup reads through. The stored preferences answer as of the
// lookup's start, and the thread's scratch text serves every name the
// lookup asks for, so that walking the origins allocates no name.
struct lookup {
  explicit lookup(vexa::refc_obj<configuration_i> tree_configuration)
      : configuration(std::move(tree_configuration)), name(scratch.text()) {}

  // The state tree; throws as settings_store::configuration does before
  // start-up.
  configuration_i& tree() {
    if (!configuration) throw vexa::exception::function("settings");
    return *configuration;
  }

  // The value at path followed by rest. Most origin paths and keys are
  // plain member names: the state tree is then asked for their names, split
  // once, instead of a dotted path that it would take apart for every
  // origin.
  bool tree_value(const std::string& path, const std::vector<std::string>& path_names, const std::string& rest,
                  std::span<const std::string> rest_names, quorjson::element& out) {
    if (!path_names.empty() && !rest_names.empty() && path_names.size() + rest_names.size() <= k_most_names) {
      std::array<const std::string*, k_most_names> names;
      size_t count = 0;
      for (const std::string& name : path_names) names[count++] = &name;
      for (const std::string& name : rest_names) names[count++] = &name;
      return tree().get_member_value(std::span(names.data(), count), out);
    }
    name.assign(path).append(rest);
    return tree().get_value(name, out);
  }

  // The configuration-store name of key below path, in the buffer.
  const std::string& stored_named(const std::string& path, const std::string& key) {
    make_stored_name(path, key, name);
    return name;
  }

  static constexpr size_t k_most_names = 16;
  const vexa::refc_obj<configuration_i> configuration;
  vexa::small_file_reads stored;
  vexa::scratch_text scratch;
  std::string& name;
};

// The value of key at one origin, as it lives there. key_names are key's
// member names; paths and path_names those of the instance.
bool read_at(const std::vector<std::string>& paths, const std::vector<std::vector<std::string>>& path_names,
             const schema_item& item, const std::string& key, const key_members& key_names, int32_t origin,
             lookup& from, quorjson::element& out) {
  if (!item.enabled && origin != k_binary) return false;
  if (!has_path(paths, origin)) return false;
  const std::string& path = paths[origin];
  const std::vector<std::string>& names = path_names[origin];
  switch (origin) {
    case k_binary:
    case k_configuration_ini:
    case k_grid_user:
    case k_grid_session:
    case k_running_session:
      return from.tree_value(path, names, key, key_names.members(), out);
    case k_registry_local_machine:
    case k_registry_current_user: {
      if (item.is_feature) return false;
      std::string text;
      if (is_connect_option(item)) {
        if (!connect_options().find(origin == k_registry_local_machine, option_name(item, key), text)) return false;
      } else {
        text = xstd::get_config_string_ex(storage_of(origin), from.stored_named(path, key), nullptr, from.stored);
        if (text.empty()) return false;
      }
      out = settings_store::text_to_value(item.type, text);
      return true;
    }
    case k_command_line: {
      for (const settings_store::cmd_binding& binding : item.command_bindings) {
        quorjson::element given;
        if (!from.tree_value(path, names, binding.path, binding.members, given)) continue;
        std::string text = given.to_stdstring();
        if (text.empty() && !binding.on_empty.empty()) text = binding.on_empty;
        if (item.type == settings_store::type_boolean && !binding.neq.empty()) {
          text = text != binding.neq ? "true" : "false";
        }
        out = settings_store::text_to_value(item.type, text);
        return true;
      }
      return false;
    }
    case k_features_session: {
      // Only the features the server grants decide about feature items,
      // and they decide about nothing else.
      if (!item.is_feature) return false;
      quorjson::element granted;
      if (!from.tree_value(path, names, key, key_names.members(), granted)) return false;
      out = settings_store::text_to_value(item.type, settings_store::value_to_text(item.type, granted));
      return true;
    }
    default:
      return false;
  }
}

// The item of key and the configuration that reads go through, from one
// taking of the registry lock; no item when key is not declared.
std::shared_ptr<const schema_item> find_item(const std::string& key, vexa::refc_obj<configuration_i>& configuration) {
  settings_registry& r = the_registry();
  vexa::rec_lock hold(r.lock);
  const auto found = r.items.find(key);
  if (found == r.items.end()) return nullptr;
  configuration = r.configuration;
  return found->second;
}

// The item of key when the origin is one the store knows; logs why not.
// configuration, when given, receives the configuration to read through.
std::shared_ptr<const schema_item> checked_item(const std::string& key, int32_t origin,
                                                vexa::refc_obj<configuration_i>* configuration = nullptr) {
  if (!valid_origin(origin)) {
    schema_log().log(vexa::fmt("invalid type %2%(%1%)").add(std::to_string(origin)).add(key).str());
    return nullptr;
  }
  std::shared_ptr<const schema_item> item =
      configuration ? find_item(key, *configuration) : settings_store::find_item(key);
  if (!item) schema_log().log(vexa::fmt("invalid schema %2%(%1%)").add(std::to_string(origin)).add(key).str());
  return item;
}

// Where a write or erase without an origin goes: the running session when
// this node has one, else the user's preferences, else the defaults.
int32_t write_origin(const std::vector<std::string>& paths, int32_t origin) {
  if (origin != k_default_value) return origin;
  if (has_path(paths, k_running_session)) return k_running_session;
  if (has_path(paths, k_registry_current_user)) return k_registry_current_user;
  return k_binary;
}

// Resolves or reads at one origin; the item on success, else none.
std::shared_ptr<const schema_item> resolve(const std::vector<std::string>& paths,
                                           const std::vector<std::vector<std::string>>& path_names,
                                           const std::string& key, quorjson::element& out,
                                           plugin_abi::settings_origin& origin) {
  if (key.empty()) return nullptr;
  const int32_t asked = index_of(origin);
  vexa::refc_obj<configuration_i> configuration;
  std::shared_ptr<const schema_item> item = checked_item(key, asked, &configuration);
  if (!item) return nullptr;
  lookup from(std::move(configuration));
  const key_members key_names(key);
  if (asked != k_default_value)
    return read_at(paths, path_names, *item, key, key_names, asked, from, out) ? item : nullptr;
  for (int32_t o = item->is_feature ? k_features_session : k_running_session; o >= k_binary; --o) {
    if (read_at(paths, path_names, *item, key, key_names, o, from, out)) {
      origin = static_cast<plugin_abi::settings_origin>(o);
      return item;
    }
  }
  return nullptr;
}

bool write(const std::vector<std::string>& paths, const schema_item& item, const std::string& key,
           const quorjson::element& value, int32_t origin) {
  if (!settings_store::write_at(paths, item, key, value, write_origin(paths, origin))) return false;
  notify_changed(key);
  return true;
}

}  // namespace

namespace settings_store {

cmd_binding::cmd_binding(std::string binding_path, std::string binding_neq, std::string binding_on_empty)
    : path(std::move(binding_path)),
      neq(std::move(binding_neq)),
      on_empty(std::move(binding_on_empty)),
      members(relative_member_names(path)) {}

std::vector<std::string> relative_member_names(const std::string& path) {
  std::vector<std::string> names;
  if (!split_members(path, [&names](std::string_view piece) { names.emplace_back(piece); })) names.clear();
  return names;
}

std::string value_to_text(int32_t type, const quorjson::element& value) {
  const long long* number = value.c_number();
  bool is_string = false;
  const std::string text = value.to_stdstring(&is_string);
  switch (type) {
    case type_boolean:
      if (number) return *number != 0 ? "true" : "false";
      if (is_string) return is_true_text(text) ? "true" : "false";
      return std::string();
    case type_number:
      if (number) return std::to_string(*number);
      if (is_string) return std::to_string(parse_number(text));
      return std::string();
    case type_exists:
      if (number) return *number != 0 ? "1" : "";
      if (is_string) return is_true_text(text) ? "1" : "";
      return std::string();
    default:
      return text;
  }
}

quorjson::element text_to_value(int32_t type, const std::string& text) {
  switch (type) {
    case type_boolean: {
      std::string lower = text;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return number_element(is_true_text(lower) ? 1 : 0);
    }
    case type_number:
      return number_element(parse_number(text));
    case type_exists:
      return number_element(text.empty() ? 0 : 1);
    default: {
      quorjson::element e;
      e.make_string() = text;
      return e;
    }
  }
}

vexa::refc_obj<configuration_i> configuration() {
  settings_registry& r = the_registry();
  vexa::rec_lock hold(r.lock);
  if (!r.configuration) throw vexa::exception::function("settings");
  return r.configuration;
}

std::shared_ptr<const schema_item> find_item(const std::string& key) {
  vexa::refc_obj<configuration_i> unused;
  return quor_lumvar::find_item(key, unused);
}

bool has_item(const std::string& key) { return find_item(key) != nullptr; }

bool insert_item(const std::string& key, std::shared_ptr<const schema_item> item) {
  settings_registry& r = the_registry();
  vexa::rec_lock hold(r.lock);
  return r.items.emplace(key, std::move(item)).second;
}

int32_t next_automatic_order() { return 999 + the_registry().automatic_orders.fetch_add(1) + 1; }

const std::vector<std::string>& default_paths() {
  static const std::vector<std::string> paths = {
      "settings.defaults.", "config.conf_ini.", "", "", "Quor Lumvar\\", "Quor Lumvar\\", "config.app_on.", "", "",
  };
  return paths;
}

bool write_at(const std::vector<std::string>& paths, const schema_item& item, const std::string& key,
              const quorjson::element& value, int32_t origin) {
  if (!item.enabled || value.is_null()) return false;
  if (!has_path(paths, origin)) {
    item_log().log(vexa::fmt("cannot set path %1% pth:%2%").add(key).add(std::to_string(origin)).str());
    return false;
  }
  const std::string text = value_to_text(item.type, value);
  const quorjson::element normalised = text_to_value(item.type, text);
  const std::string& path = paths[origin];
  switch (origin) {
    case k_binary:
    case k_configuration_ini:
    case k_grid_user:
    case k_grid_session:
    case k_running_session:
      configuration()->set_value(path + key, normalised);
      return true;
    case k_registry_local_machine:
    case k_registry_current_user: {
      if (!is_connect_option(item)) {
        xstd::set_config_string_ex(storage_of(origin), stored_name(path, key), text, xstd::storage_file);
        return true;
      }
      // Only the user's saved options are written here; the machine-wide
      // ones belong to the administrator.
      if (origin == k_registry_local_machine || !has_path(paths, k_binary)) return false;
      quorjson::element default_value;
      if (!configuration()->get_value(paths[k_binary] + key, default_value)) return false;
      connect_options().store_connect_option(option_name(item, key), text, value_to_text(item.type, default_value));
      return true;
    }
    default:
      return false;
  }
}

}  // namespace settings_store

void settings::startup(vexa::refc_obj<configuration_i> configuration) {
  settings_registry& r = the_registry();
  {
    vexa::rec_lock hold(r.lock);
    r.configuration = configuration;
    r.items.clear();
    r.automatic_orders = 0;
  }
  connect_options().reload();
  const std::vector<std::string>& paths = settings_store::default_paths();
  configuration->set_vector("config.settings.paths", paths);
  configuration->set_vector("settings.paths", paths);
}

void settings::set_callback_invoker(callback_invoker run) {
  const std::lock_guard<std::mutex> hold(invoker_mutex());
  invoker() = std::move(run);
}

void settings::paths_prepare(configuration_i& session_configuration) {
  const std::string prefix = session_configuration.full_path("");
  std::vector<std::string> paths = session_configuration.get_vector("settings.paths");
  if (paths.size() < k_origin_count) paths.resize(k_origin_count);
  paths[k_running_session] = prefix + ".settings.";
  paths[k_command_line] = prefix + ".app_on.";
  paths[k_features_session] = prefix + ".features.";
  session_configuration.set_vector("settings.paths", paths);
}

settings::settings(std::string root)
    : paths_(k_origin_count), path_members_(k_origin_count), root_(std::move(root)) {}

void settings::paths_load() {
  paths_.assign(k_origin_count, std::string());
  path_members_.assign(k_origin_count, std::vector<std::string>());
  const vexa::refc_obj<configuration_i> configuration = settings_store::configuration();
  for (;;) {
    quorjson::element list;
    if (configuration->get_value(quorjson::prefix_path(root_, "settings.paths"), list)) {
      if (const quorjson::element::array_type* entries = list.c_array()) {
        for (size_t i = 0; i < entries->size() && i < k_origin_count; ++i) {
          bool is_text = false;
          std::string text = (*entries)[i].to_stdstring(&is_text);
          if (is_text) paths_[i] = std::move(text);
        }
      }
      break;
    }
    // A node without a list of its own uses its nearest ancestor's, but
    // never the top-level list: that one belongs to the root node.
    const size_t dot = root_.rfind('.');
    if (dot == std::string::npos || dot == 0) break;
    root_.resize(dot);
  }
  for (size_t i = 0; i < k_origin_count; ++i) path_members_[i] = path_members(paths_[i]);
  settings_log().log_fmt_s("using paths root: %1%", root_);
}

bool settings::get(const std::string& key, quorjson::element& out, plugin_abi::settings_origin& origin) const {
  quorjson::element value;
  if (!resolve(paths_, path_members_, key, value, origin)) return false;
  out = std::move(value);
  return true;
}

bool settings::get(const std::string& key, std::string& out, plugin_abi::settings_origin& origin) const {
  quorjson::element value;
  const std::shared_ptr<const schema_item> item = resolve(paths_, path_members_, key, value, origin);
  if (!item) return false;
  out = settings_store::value_to_text(item->type, value);
  return true;
}

bool settings::set(const std::string& key, const std::string& value, plugin_abi::settings_origin origin) const {
  if (key.empty()) return false;
  const std::shared_ptr<const schema_item> item = checked_item(key, index_of(origin));
  if (!item) return false;
  return write(paths_, *item, key, settings_store::text_to_value(item->type, value), index_of(origin));
}

bool settings::set(const std::string& key, const quorjson::element& value, plugin_abi::settings_origin origin) const {
  if (key.empty()) return false;
  const std::shared_ptr<const schema_item> item = checked_item(key, index_of(origin));
  if (!item) return false;
  return write(paths_, *item, key, value, index_of(origin));
}

bool settings::erase(const std::string& key, plugin_abi::settings_origin origin) const {
  if (key.empty()) return false;
  const std::shared_ptr<const schema_item> item = checked_item(key, index_of(origin));
  if (!item) return false;
  const int32_t o = write_origin(paths_, index_of(origin));
  if (item->enabled && has_path(paths_, o)) {
    const std::string& path = paths_[o];
    switch (o) {
      case k_binary:
      case k_configuration_ini:
      case k_grid_user:
      case k_grid_session:
      case k_running_session:
        // Connect options too: what a write put into the tree, an erase
        // takes out again.
        settings_store::configuration()->erase_value(path + key);
        break;
      case k_registry_local_machine:
      case k_registry_current_user:
        if (!is_connect_option(*item)) {
          // An empty stored text reads as no value.
          xstd::set_config_string_ex(storage_of(o), stored_name(path, key), std::string(), xstd::storage_file);
        } else if (o == k_registry_current_user) {
          connect_options().store_connect_option(option_name(*item, key), std::string(), std::string());
        }
        break;
      default:
        break;
    }
  }
  notify_changed(key);
  return true;
}

}  // namespace quor_lumvar
