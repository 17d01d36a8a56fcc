#include "base/config/config_store.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "base/core/exception.h"
#include "base/core/scratch_text.h"
#include "base/files/file_access.h"
#include "base/files/file_read_cache.h"
#include "base/files/fs.h"
#include "base/files/xfile.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/text/text.h"
#include "base/text/url.h"
#include "base/threads/locks.h"
#include "flags/item.h"
#include "platform/secret_store.h"

namespace xstd {
namespace {

flag::item flag_2020_02_10_LIB_1079_implement_case_insensitive_rename(
    "2020-02-10 LIB-1079 implement case insensitive rename", false);

const char* const default_secure_service = "Quor Online";

// Room for a root and an encoded key, so that building a value file's path
// takes one allocation.
constexpr size_t k_path_reserve = 128;

vexa::rec_mutex& store_lock() {
  static vexa::rec_mutex* const lock = new vexa::rec_mutex;  // lives as long as the process
  return *lock;
}

std::map<std::string, std::string>& overrides() {
  static auto* const table = new std::map<std::string, std::string>;
  return *table;
}

// Set, under the store lock, once a memory value was kept: most processes
// never keep one, and their reads then skip the lock.
std::atomic<bool> g_overrides_kept{false};

std::vector<std::string> encoded_pieces(const std::string& key) {
  std::string text = key;
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  std::vector<std::string> pieces;
  vexa::get_tokens(&pieces, text, '/');
  if (pieces.empty()) pieces.emplace_back("_");
  for (std::string& piece : pieces) piece = vexa::urlencode(piece, vexa::urlencode_strict, true);
  return pieces;
}

std::string join_under(const std::string& root, const std::vector<std::string>& pieces, size_t count) {
  std::string path = root;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) path += '/';
    path += pieces[i];
  }
  return path;
}

// The encoded form of keys read before. Settings read the same few keys
// over and over, and encoding a key costs several times what the rest of
// a read of a missing key does. Keys may carry changing pieces (addresses),
// so the table is emptied when it grows past its cap.
class encoded_names {
public:
  // Appends the encoded path of key below a root.
  void append_relative(const std::string& key, std::string& out) {
    {
      const std::lock_guard<std::mutex> hold(lock_);
      if (const auto found = names_.find(key); found != names_.end()) {
        out += found->second;
        return;
      }
    }
    const std::vector<std::string> pieces = encoded_pieces(key);
    std::string relative = join_under(std::string(), pieces, pieces.size());
    out += relative;
    const std::lock_guard<std::mutex> hold(lock_);
    if (names_.size() >= k_cap) names_.clear();
    names_.emplace(key, std::move(relative));
  }

private:
  static constexpr size_t k_cap = 4096;
  std::mutex lock_;
  std::unordered_map<std::string, std::string> names_;
};

encoded_names& names() {
  static auto* const table = new encoded_names;  // lives as long as the process
  return *table;
}

mode_t folder_mode(StorageLocation location) { return location == storage_user ? 0700 : 0755; }
mode_t file_mode(StorageLocation location) { return location == storage_user ? 0600 : 0644; }

// One folder level with exactly mode (the umask does not narrow it, so the
// machine store stays readable for every user); a file in its place is
// deleted first. Failures are left for the write of the value to notice.
void prepare_folder(const std::string& path, mode_t mode) {
  try {
    if (vexa::file_exists(path) && !vexa::is_directory(path)) vexa::delete_file(path);
  } catch (const vexa::exception&) {
  }
  vexa::record_file_access(path, vexa::file_access_write);
  if (::mkdir(path.c_str(), mode) == 0) ::chmod(path.c_str(), mode);
}

// Readers see the old value or the new one, never a partial file; the
// temporary name starts with "." so that no listing takes it for a key.
bool replace_file(const std::string& folder, const std::string& path, const std::string& content, mode_t mode) {
  try {
    vexa::replace_file_whole(folder + "/.new_XXXXXX", path, content, mode);
    return true;
  } catch (const vexa::exception&) {
    return false;
  }
}

bool write_value_file(StorageLocation location, const std::string& root, const std::vector<std::string>& pieces,
                      const std::string& value) {
  const std::string root_folder = root.size() > 1 ? root.substr(0, root.size() - 1) : root;
  prepare_folder(root_folder, folder_mode(location));
  for (size_t count = 1; count < pieces.size(); ++count)
    prepare_folder(join_under(root, pieces, count), folder_mode(location));
  const std::string path = join_under(root, pieces, pieces.size());
  if (value.empty()) {
    try {
      vexa::delete_file(path);
    } catch (const vexa::exception&) {
    }
    return true;
  }
  const std::string folder = pieces.size() > 1 ? join_under(root, pieces, pieces.size() - 1) : root_folder;
  return replace_file(folder, path, value, file_mode(location));
}

// Temporary files of writes in progress, never keys.
bool is_hidden(const std::string& name) { return name.empty() || name[0] == '.'; }

bool examine_directory(const std::string& path, bool& directory) {
  try {
    directory = vexa::is_directory(path);
    return true;
  } catch (const vexa::exception&) {
    return false;
  }
}

const vexa::errlog& secure_log() {
  static const vexa::errlog log("secure_storage");
  return log;
}

void log_keychain(const char* text, const std::string& key, const platform::secret_status& status) {
  vexa::fmt line(text);
  line.add(key).add(status.message);
  secure_log().log(line.str());
}

const char* const query_failed = "keychain query for %1% failed with message: %2%";
const char* const update_failed = "keychain update for %1% failed with message: %2%";
const char* const set_failed = "keychain set for %1% failed with message: %2%";

std::string service_name(const char* service) { return service ? service : default_secure_service; }

void require_key(const std::string& key, const char* operation) {
  if (key.empty()) throw vexa::exception::function(operation);
}

}  // namespace

void init_storage() { store_lock(); }

std::string get_config_dir_ex(StorageLocation location, const std::string& key) {
  std::string path;
  path.reserve(k_path_reserve);
  append_config_dir_ex(location, path);
  names().append_relative(key, path);
  return path;
}

std::string get_config_string_ex(StorageLocation location, const std::string& key, StorageType* type_out) {
  vexa::small_file_reads reads;
  return get_config_string_ex(location, key, type_out, reads);
}

std::string get_config_string_ex(StorageLocation location, const std::string& key, StorageType* type_out,
                                 vexa::small_file_reads& reads) {
  // Settings lookups come here for every stored origin they walk: the
  // path is built without an allocation.
  vexa::scratch_text scratch;
  std::string& path = scratch.text();
  append_config_dir_ex(location, path);
  names().append_relative(key, path);
  if (type_out) *type_out = storage_memory;
  if (g_overrides_kept.load(std::memory_order_acquire)) {
    vexa::rec_lock lock(store_lock());
    if (!overrides().empty()) {
      auto found = overrides().find("ex_" + path);
      if (found != overrides().end()) return found->second;
    }
  }
  if (type_out) *type_out = storage_file;
  vexa::record_file_access(path, vexa::file_access_read);
  // Settings read the same value files over and over, most of them of keys
  // nobody set; the cache answers those without asking the disk.
  return reads.read(path);
}

void set_config_string_ex(StorageLocation location, const std::string& key, const std::string& value,
                          StorageType type) {
  const std::string root = get_config_dir_ex(location);
  const std::vector<std::string> pieces = encoded_pieces(key);
  const std::string override_key = "ex_" + join_under(root, pieces, pieces.size());
  {
    vexa::rec_lock lock(store_lock());
    overrides().erase(override_key);
  }
  const bool keep_in_memory =
      type == storage_memory || (!write_value_file(location, root, pieces, value) && location == storage_machine);
  if (keep_in_memory && !value.empty()) {
    vexa::rec_lock lock(store_lock());
    overrides()[override_key] = value;
    g_overrides_kept.store(true, std::memory_order_release);
  }
}

void list_config_keys_ex(StorageLocation location, const std::string& key, std::vector<std::string>& out) {
  const std::string folder = get_config_dir_ex(location, key);
  vexa::read_dir entries(folder);
  for (std::string name = entries.next(); !name.empty(); name = entries.next()) {
    bool directory = false;
    if (is_hidden(name) || !examine_directory(folder + "/" + name, directory) || !directory) continue;
    out.push_back(vexa::urldecode(name, true));
  }
}

void list_config_values_ex(StorageLocation location, const std::string& key, std::map<std::string, std::string>& out) {
  const std::string folder = get_config_dir_ex(location, key);
  vexa::read_dir entries(folder);
  for (std::string name = entries.next(); !name.empty(); name = entries.next()) {
    const std::string path = folder + "/" + name;
    bool directory = true;
    if (is_hidden(name) || !examine_directory(path, directory) || directory) continue;
    try {
      std::string content;
      vexa::get_file(content, path);
      out[vexa::urldecode(name, true)] = std::move(content);
    } catch (const vexa::exception&) {
    }
  }
}

void delete_config_storage(StorageLocation location, const std::string& key) {
  try {
    vexa::delete_recursive(get_config_dir_ex(location, key));
  } catch (const vexa::exception&) {
  }
}

bool exists_config_storage(StorageLocation location, const std::string& key) {
  return vexa::file_exists(get_config_dir_ex(location, key));
}

std::string get_secure_value(StorageLocation, const std::string& key, const char* service) {
  require_key(key, "get_secure_value");
  std::string value;
  const platform::secret_status status = platform::find_secret(service_name(service), key, &value);
  if (!status.ok) log_keychain(query_failed, key, status);
  return value;
}

bool set_secure_value(StorageLocation location, const std::string& key, const std::string& value,
                      const char* service) {
  require_key(key, "set_secure_value");
  if (value.empty()) return delete_secure_value(location, key, service);
  const std::string name = service_name(service);
  const platform::secret_status found = platform::find_secret(name, key, nullptr);
  if (!found.ok) log_keychain(query_failed, key, found);
  const platform::secret_status stored = platform::store_secret(name, key, value);
  if (!stored.ok) log_keychain(found.ok ? update_failed : set_failed, key, stored);
  return stored.ok;
}

bool delete_secure_value(StorageLocation location, const std::string& key, const char* service) {
  require_key(key, "delete_secure_value");
  if (!exists_secure_value(location, key, service)) return false;
  const std::string name = service_name(service);
  const platform::secret_status found = platform::find_secret(name, key, nullptr);
  if (!found.ok) {
    log_keychain(query_failed, key, found);
    return false;
  }
  const platform::secret_status deleted = platform::delete_secret(name, key);
  if (!deleted.ok) log_keychain(update_failed, key, deleted);
  return deleted.ok;
}

bool exists_secure_value(StorageLocation, const std::string& key, const char* service) {
  require_key(key, "exists_secure_value");
  std::string value;
  const platform::secret_status status = platform::find_secret(service_name(service), key, &value);
  if (!status.ok) log_keychain(query_failed, key, status);
  return status.ok && !value.empty();
}

}  // namespace xstd
