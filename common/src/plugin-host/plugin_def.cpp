#include "common/plugin-host/plugin_def.h"

#include <mutex>
#include <vector>

#include "base/config/config_store.h"
#include "base/files/fs.h"
#include "base/files/kv_file.h"
#include "base/files/lz_extract.h"
#include "base/files/xfile.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/net-buffers/packet.h"
#include "base/text/text.h"
#include "common/config/locations.h"
#include "common/plugin-host/plugin_keys.h"
#include "vexa-ssl/kv_verify.h"

namespace quor_lumvar {

namespace {

const vexa::errlog& def_log() {
  static const vexa::errlog log("plugin_def");
  return log;
}

std::string value_of(const plugin_def::definition& def, const std::string& key) {
  const auto found = def.find(key);
  return found == def.end() ? std::string() : found->second;
}

// A part of a file name taken from a package or the server's list: "/"
// and ".." would lead out of the folder, control characters make names no
// one can read back.
bool usable_name_part(const std::string& text) {
  if (text.find('/') != std::string::npos || text.find("..") != std::string::npos) return false;
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

bool usable_names(const plugin_def::definition& def) {
  return usable_name_part(value_of(def, "name")) && usable_name_part(value_of(def, "version")) &&
         usable_name_part(value_of(def, "platform"));
}

void append_refusal(std::string& error, const plugin_def& def, const char* reason) {
  error += "Plugin \"" + def.get_full_name() + "\"" + reason + "\r\n";
}

// The registry of extracted plug-ins. It has a lock of its own: the host's
// mutex exists only once the host has started, and records are asked for
// before that (bulk extraction) and from the loading pass, which holds it.
struct extracted_registry {
  std::mutex mutex;
  std::map<std::string, vexa::object<plugin_extracted>> m_extracted_libs;
};

extracted_registry& registry() {
  static extracted_registry* instance = new extracted_registry;  // used until the process ends
  return *instance;
}

using definitions = std::map<std::string, plugin_def::definition>;

// "plugins.map": packet fields read from the end, so written in this order:
// per plug-in its full name and its pairs with their count; then the count.
void write_map(const std::string& path, const definitions& map) {
  std::string out;
  for (const auto& [full_name, def] : map) {
    vexa_packet<std::string>::push(out, full_name);
    for (const auto& [key, value] : def) {
      vexa_packet<std::string>::push(out, key);
      vexa_packet<std::string>::push(out, value);
    }
    vexa_packet<unsigned int>::push(out, static_cast<unsigned int>(def.size()));
  }
  vexa_packet<unsigned int>::push(out, static_cast<unsigned int>(map.size()));
  vexa::put_file(path, out);
}

definitions read_map(const std::string& path) {
  definitions map;
  try {
    if (!vexa::file_exists(path)) return map;
    std::string in;
    vexa::get_file(in, path);
    unsigned int count = 0;
    vexa_packet<unsigned int>::pop(in, count);
    for (unsigned int i = 0; i < count; ++i) {
      unsigned int pairs = 0;
      vexa_packet<unsigned int>::pop(in, pairs);
      plugin_def::definition def;
      for (unsigned int j = 0; j < pairs; ++j) {
        std::string value;
        std::string key;
        vexa_packet<std::string>::pop(in, value);
        vexa_packet<std::string>::pop(in, key);
        def[key] = value;
      }
      std::string full_name;
      vexa_packet<std::string>::pop(in, full_name);
      map[full_name] = std::move(def);
    }
  } catch (const vexa::exception&) {
    // An unreadable index is rebuilt from the packages at hand.
    map.clear();
  }
  return map;
}

}  // namespace

plugin_def::prepare_failure::prepare_failure(int code)
    : vexa::exception(exception::function("prepare_plugin")), code_(code) {
  stream() << ": " << code;
}

plugin_def::plugin_def(const std::string& text, bool from_file) {
  if (from_file) {
    vexa::kv_load_file(text, m_def, &m_payload);
    vexa::get_file(m_raw, text);
  } else {
    vexa::kv_load_content(text, m_def, &m_payload);
    m_raw = text;
  }
}

plugin_def::plugin_def(const definition& def) : m_def(def) {
  if (auto_start()) m_def["auto_dl"] = "true";
}

vexa::refc_obj<plugin_def> plugin_def::prepare_plugin_load(const std::string& text, bool from_file,
                                                           const std::string& expected_signature,
                                                           std::string& error) {
  def_log().log_fmt_s("trying to prepare plugin: %1%", from_file ? text : std::string("buffer"));
  vexa::refc_obj<plugin_def> def(new plugin_def(text, from_file));
  if (!usable_names(def->m_def)) {
    def_log().log_fmt_s("refusing plugin name: %1%", def->get_full_name());
    throw prepare_failure(1);
  }
  if (!expected_signature.empty() && expected_signature != value_of(def->m_def, "signature")) {
    append_refusal(error, *def, " not used due to mismatch in signature.");
    throw prepare_failure(3);
  }
  if (!def->verify_sig()) {
    append_refusal(error, *def, " not used due to invalid signature.");
    throw prepare_failure(2);
  }
  return def;
}

vexa::refc_obj<plugin_def> plugin_def::prepare_plugin(const std::string& text, bool from_file, const definition& def,
                                                      std::string& error, bool save) {
  const std::string expected = from_file ? std::string() : value_of(def, "signature");
  vexa::refc_obj<plugin_def> prepared = prepare_plugin_load(text, from_file, expected, error);
  bool newly_extracted = true;
  if (!prepared->extract_plugin(newly_extracted)) {
    append_refusal(error, *prepared, " not used due to failed extraction.");
    throw prepare_failure(1);
  }
  if (save && newly_extracted) prepared->save_plugin();
  return prepared;
}

bool plugin_def::verify_sig() const {
  // A package may ask for the development key, but only a machine set up
  // for development honours that; anywhere else it is checked, and fails,
  // with the release key.
  bool development = false;
  if (vexa::kv_verify_get_key(m_def) == 1) {
    development = xstd::get_config_string_ex(xstd::storage_machine, "launch\\daemon_service", nullptr) ==
                  "development";
    if (development) def_log().log_fmt("using development signature");
  }
  try {
    return vexa::kv_verify(plugin_key(development), m_def, &m_payload);
  } catch (const vexa::exception&) {
    return false;  // a "signature" that is not Base64
  }
}

bool plugin_def::extract_plugin(bool& newly_extracted) {
  const std::string full_name = get_full_name();
  if (!plugin_extracted::library_file(full_name).empty()) {
    m_status = status_extracted;
    newly_extracted = false;
    return true;
  }
  std::set<std::string> files;
  vexa::object<vexa::lock_directory> lock = vexa::extract_lz_files_ex(get_loc_instance(), m_payload, &files);
  if (!lock) return false;
  m_status = status_invalid;
  const std::string library = get_binary_file(files);
  if (library.empty()) {
    // Refused: its files go with a record that is never registered.
    plugin_extracted refused(files, library, lock);
    return false;
  }
  m_status = status_extracted;
  plugin_extracted::register_extracted(full_name,
                                       vexa::object<plugin_extracted>(new plugin_extracted(files, library, lock)));
  return true;
}

bool plugin_def::is_installed() {
  const std::string full_name = get_full_name();
  if (!plugin_extracted::library_file(full_name).empty()) return true;
  static const vexa::errlog log("plugin");
  if (!usable_names(m_def)) {
    log.log_fmt_s("refusing plugin name: %1%", full_name);
    return false;
  }
  const std::string folder = get_loc_plugins_resource() + "/" + full_name;
  std::set<std::string> entries;
  vexa::read_dir listing(folder);
  for (std::string name = listing.next(); !name.empty(); name = listing.next()) entries.insert(folder + "/" + name);
  const std::string library = get_binary_file(entries);
  if (library.empty()) {
    log.log_fmt_s("not installed in %1%", folder);
    return false;
  }
  // Shipped files are the installation's: nothing to delete, no lock.
  plugin_extracted::register_extracted(full_name, vexa::object<plugin_extracted>(new plugin_extracted(
                                                      {}, library, vexa::object<vexa::lock_directory>())));
  return true;
}

std::string plugin_def::get_binary_file(const std::set<std::string>& paths) const {
  const auto lib = m_def.find("lib");
  // Linux libraries end in ".so" where the product's own end in ".dylib".
  const std::string suffix = lib == m_def.end() ? std::string(".so") : lib->second;
  for (const std::string& path : paths) {
    if (vexa::ends_with(path, suffix)) return path;
  }
  return {};
}

bool plugin_def::save_plugin() const {
  vexa::put_file(get_plugin_path(get_loc_plugins(), "plugin"), m_raw);
  return true;
}

std::set<std::string> plugin_def::channels(const definition& def) {
  const auto found = def.find("channels");
  if (found == def.end()) return {value_of(def, "name")};
  std::vector<std::string> pieces;
  vexa::tokenize(&pieces, found->second, ',');
  return {pieces.begin(), pieces.end()};
}

bool plugin_def::auto_start() const { return value_of(m_def, "auto_start") == "true"; }

bool plugin_def::auto_dl() const { return value_of(m_def, "auto_dl") == "true"; }

void plugin_def::update_def(const plugin_def& other) {
  for (const auto& [key, value] : other.m_def) m_def.emplace(key, value);
  if (other.auto_start()) m_def["auto_start"] = "true";
  m_payload = other.m_payload;
  m_status = other.m_status;
}

std::string plugin_def::get_full_name(const definition& def) {
  std::string full_name = value_of(def, "name") + "_" + value_of(def, "version");
  vexa::replace_all(full_name, ".", "_");
  return full_name;
}

std::string plugin_def::get_plugin_path(const std::string& folder, const std::string& extension) const {
  if (!usable_names(m_def)) throw vexa::exception::function("get_plugin_path");
  return folder + "/" + get_full_name() + "_" + value_of(m_def, "platform") + "." + extension;
}

void plugin_def::extract_plugins(const std::string& source, const std::string& target) {
  static const vexa::errlog log("extract_plugins");
  std::string from = source;
  std::string to = target.empty() ? source : target;
  if (!vexa::ends_with(from, "/")) from += "/";
  if (!vexa::ends_with(to, "/")) to += "/";

  std::vector<std::string> packages;
  vexa::find_files(packages, from + "*.plugin");
  log.log_fmt_i("got %1% plugins", static_cast<int>(packages.size()));
  definitions map = read_map(to + "plugins.map");
  for (const std::string& package : packages) {
    try {
      log.log_fmt_s("checking %1%", package);
      std::string error;
      vexa::refc_obj<plugin_def> def = prepare_plugin_load(package, true, "", error);
      log.log_fmt("... extracting");
      vexa::object<vexa::lock_directory> lock;
      if (vexa::extract_lz_files(to.substr(0, to.size() - 1), def->m_payload, nullptr, &lock, "")) {
        throw vexa::exception::fileline(__FILE__, __LINE__, "extract_plugins");
      }
      log.log_fmt("... done");
      def->m_def["path"] = lock->dir;
      map[def->get_full_name()] = def->m_def;
      if (from != to) {
        log.log_fmt("... copy");
        vexa::copy_file(package, to + vexa::basename(package));
      }
    } catch (const vexa::exception&) {
      // A package that is refused or cannot be extracted is skipped alone.
    }
  }
  if (map.empty()) return;
  log.log_fmt_i("extracted %1% plugins", static_cast<int>(map.size()));
  write_map(to + "plugins.map", map);
}

plugin_extracted::plugin_extracted(std::set<std::string> files, std::string library,
                                   vexa::object<vexa::lock_directory> lock)
    : m_files(std::move(files)), m_library(std::move(library)), lock_(std::move(lock)) {}

plugin_extracted::~plugin_extracted() {
  for (const std::string& path : m_files) {
    try {
      vexa::delete_file(path);
    } catch (const vexa::exception&) {
      try {
        vexa::delete_locked_file(path);
      } catch (const vexa::exception&) {
        break;
      }
    }
  }
}

std::string plugin_extracted::library_file(const std::string& full_name) {
  extracted_registry& all = registry();
  const std::lock_guard<std::mutex> guard(all.mutex);
  const auto found = all.m_extracted_libs.find(full_name);
  return found == all.m_extracted_libs.end() ? std::string() : found->second->m_library;
}

void plugin_extracted::register_extracted(const std::string& full_name, vexa::object<plugin_extracted> record) {
  extracted_registry& all = registry();
  // The record replaced deletes its files when it goes: after the registry
  // is free again.
  vexa::object<plugin_extracted> replaced;
  const std::lock_guard<std::mutex> guard(all.mutex);
  vexa::object<plugin_extracted>& entry = all.m_extracted_libs[full_name];
  replaced = entry;
  entry = record;
}

}  // namespace quor_lumvar
