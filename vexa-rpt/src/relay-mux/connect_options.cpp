#include "vexa-rpt/relay-mux/connect_options.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/config/config_store.h"
#include "base/core/crypto_random.h"
#include "base/core/exception.h"
#include "base/core/xstd.h"
#include "base/files/fs.h"
#include "base/text/encoding.h"

namespace vexa {

namespace {

using option_map = std::map<std::string, std::string>;

const char* const wrapped_options[] = {"http_proxy", "http_proxy_user", "http_proxy_password"};
const std::string password_option = "http_proxy_password";
const std::string wrapped_suffix = "_io1";
// Stands in the settings for a password that lives in the secure store.
const std::string password_in_secure_store = "http_proxy_password_keyring";
const std::string shown_wrapped = "... NA ...";
const unsigned char scramble_seed = 0x5A;

const errlog& options_log() {
  static const errlog log("connect options");
  return log;
}

struct storage_place {
  xstd::StorageLocation location;
  std::string path;

  explicit storage_place(const std::string& product)
      : location(product.empty() ? xstd::storage_machine : xstd::storage_user),
        path(product.empty() ? "AutoTransport/Connect options" : product + "/Connect options") {}

  std::string key(const std::string& name) const { return path + "/" + name; }
  bool has_secure_store() const { return location == xstd::storage_user; }
};

bool is_wrapped(const std::string& name) {
  for (const char* wrapped : wrapped_options)
    if (name == wrapped) return true;
  return false;
}

std::string wrap(const std::string& value) {
  const std::string padded = xstd::get_random_bytes(4) + value + xstd::get_random_bytes(4);
  const std::string scrambled = xstd::obscure_buf(padded, scramble_seed);
  return xstd::encode_base64(scrambled.data(), scrambled.size(), xstd::base64_encoding).to_string();
}

// False for text that is no base64. Text that holds no more than the
// padding gives an empty value.
bool unwrap(std::string text, std::string& value) {
  try {
    xstd::decode_base64(text, xstd::base64_encoding);
  } catch (const exception&) {
    return false;
  }
  const std::string padded = xstd::obscure_buf(text, scramble_seed);
  value = padded.size() < 9 ? std::string() : padded.substr(4, padded.size() - 8);
  return true;
}

// Writes a machine-location value that only the file's owner may read,
// from its creation on: the configuration store makes machine-location
// files readable by everyone. A file that cannot be written leaves the
// value in this process's memory, as the store does.
void store_private(const storage_place& place, const std::string& name, const std::string& value) {
  const std::string path = xstd::get_config_dir_ex(place.location, place.key(name));
  const std::string folder = dirname(path);
  const std::string temporary = folder + "/." + basename(path) + ".tmp";
  bool written = false;
  try {
    create_directory_tree(folder, 1, nullptr);
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      written = ::fchmod(fd, 0600) == 0 &&
                ::write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
      written = ::close(fd) == 0 && written;
      written = written && ::rename(temporary.c_str(), path.c_str()) == 0;
      if (!written) ::unlink(temporary.c_str());
    }
  } catch (const exception&) {
  }
  if (!written) xstd::set_config_string_ex(place.location, place.key(name), value, xstd::storage_memory);
}

std::string secure_key(const storage_place& place) { return place.key(password_option); }

}  // namespace

void store_connect_options(const option_map& options, const std::string& product) {
  const storage_place place(product);
  const bool password_was_secure =
      place.has_secure_store() &&
      !xstd::get_config_string_ex(place.location, place.key(password_in_secure_store), nullptr).empty();

  option_map copy = options;
  copy.erase(password_in_secure_store);
  const auto given_password = copy.find(password_option);
  const std::string password = given_password == copy.end() ? std::string() : given_password->second;
  for (const char* name : wrapped_options) {
    const auto plain = copy.find(name);
    if (plain == copy.end()) continue;
    if (!plain->second.empty()) copy[name + wrapped_suffix] = wrap(plain->second);
    copy.erase(name);
  }

  bool password_in_file = !password.empty();
  if (password_in_file && place.has_secure_store() &&
      xstd::set_secure_value(place.location, secure_key(place), password, nullptr)) {
    password_in_file = false;
    copy.erase(password_option + wrapped_suffix);
    copy[password_in_secure_store].assign(1, '1');  // not = "1": g++ 12 warns falsely
  } else if (password_was_secure) {
    xstd::delete_secure_value(place.location, secure_key(place), nullptr);
  }
  if (password_in_file) options_log().log("secure store unavailable, proxy password kept wrapped in the settings");

  xstd::delete_config_storage(place.location, place.path);
  for (const auto& [name, value] : copy) {
    if (value.empty()) continue;
    if (!place.has_secure_store() && name == password_option + wrapped_suffix) {
      store_private(place, name, value);
    } else {
      xstd::set_config_string_ex(place.location, place.key(name), value, xstd::storage_file);
    }
  }
}

void import_connect_options(const errlog& log, option_map& options, const std::string& product) {
  try {
    const storage_place place(product);
    option_map stored;
    xstd::list_config_values_ex(place.location, place.path, stored);
    if (!stored.empty()) {
      log.log_args("importing %1% options for product [%2%]", std::to_string(stored.size()).c_str(), product);
    }

    const bool password_listed = stored.count(password_option + wrapped_suffix) > 0;
    bool password_broken = false;
    for (const char* name : wrapped_options) {
      const auto wrapped = stored.find(name + wrapped_suffix);
      std::string text;
      if (wrapped != stored.end()) {
        text = wrapped->second;
        stored.erase(wrapped);
      }
      if (options.count(name) || text.empty()) continue;
      stored.erase(name);
      std::string value;
      if (!unwrap(text, value)) {
        password_broken = password_broken || name == password_option;
      } else if (!value.empty()) {
        stored[name] = value;
      }
    }

    const auto marker = stored.find(password_in_secure_store);
    const bool password_secure = marker != stored.end() && !marker->second.empty();
    if (marker != stored.end()) stored.erase(marker);
    if (!options.count(password_option) && !stored.count(password_option)) {
      if (password_secure) {
        const std::string password = xstd::get_secure_value(place.location, secure_key(place), nullptr);
        if (password.empty()) {
          log.log("proxy password not imported: the secure store did not give it");
        } else {
          stored[password_option] = password;
        }
      } else if (password_broken ||
                 (!password_listed &&
                  xstd::exists_config_storage(place.location, place.key(password_option + wrapped_suffix)))) {
        log.log("proxy password not imported: its saved value cannot be read");
      }
    }

    for (const auto& [name, value] : stored) {
      const std::string& shown = is_wrapped(name) ? shown_wrapped : value;
      const auto given = options.find(name);
      if (given == options.end() && !value.empty()) {
        options[name] = value;
        log.log_args(" .. using [%1%]=[%2%]", name.c_str(), shown);
      } else if (given == options.end()) {
        log.log_args(" .. ignoring [%1%]=[%2%]", name.c_str(), shown);
      } else {
        fmt line(" .. ignoring [%1%]=[%2%], using specified: [%3%]");
        line.add(name).add(shown).add(is_wrapped(name) ? shown_wrapped : given->second);
        log.log(line.str());
      }
    }
  } catch (...) {
  }
}

void import_connect_options(option_map& options, const std::string& product) {
  import_connect_options(options_log(), options, product);
}

}  // namespace vexa
