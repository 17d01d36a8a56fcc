#include "vexa-rpt/session-mux/connection_definition.h"

#include <cctype>
#include <cstdint>
#include <map>
#include <string>

#include "base/core/exception.h"
#include "base/text/url.h"
#include "base/threads/locks.h"
#include "vexa-rpt/auto-transport/autotransport_api.h"

namespace vexa {

namespace {

const char k_grid_root[] = "Grid\\";
const char k_users_folder[] = "\\Users\\";

std::string value_of(const std::map<std::string, std::string>& definition, const char* key) {
  const auto found = definition.find(key);
  return found == definition.end() ? std::string() : found->second;
}

// Replaces until no match is left. A new match can only start one byte
// before a replacement, so the search goes on from there: a long run of
// blanks in a hostile name costs one pass, not one pass per blank.
void replace_all_repeatedly(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at == 0 ? 0 : at - 1))
    text.replace(at, from.size(), to);
}

bool is_trimmed(char c) { return c == '.' || c == ' '; }

}  // namespace

connection_def::connection_def(xstd::StorageLocation location) : connection_def({}, location) {}

connection_def::connection_def(const std::map<std::string, std::string>& definition, xstd::StorageLocation location)
    : location_(location) {
  init(definition);
}

connection_def::connection_def(const std::string& grid_id, const std::string& grid_conf,
                               const std::string& cp_protocol, xstd::StorageLocation location)
    : connection_def({{"grid_id", grid_id}, {"grid_conf", grid_conf}, {"cp_protocol", cp_protocol}}, location) {}

connection_def::~connection_def() = default;

void connection_def::init(const std::map<std::string, std::string>& definition) {
  grid_conf_ = value_of(definition, "grid_conf");
  fix_reg_conf(grid_conf_);
  if (location_ == xstd::storage_user) {
    user_conf_ = value_of(definition, "user_conf");
    fix_reg_conf(user_conf_);
  }
  for (const char* key : {"grid_id", "cp_protocol"}) {
    const std::string brought = value_of(definition, key);
    if (!brought.empty() && get_grid_setting(key).empty()) set_grid_setting(key, brought);
  }
}

std::string connection_def::address() { return get_grid_setting("address"); }

std::string connection_def::get_grid_conf() const { return k_grid_root + grid_conf_; }

std::string connection_def::get_user_conf() const {
  if (location_ != xstd::storage_user || user_conf_.empty()) throw exception::function("get_user_conf");
  return get_grid_conf() + k_users_folder + user_conf_;
}

std::string connection_def::get_grid_setting(const std::string& key) const {
  return xstd::get_config_string_ex(location_, grid_setting_key_(key), nullptr);
}

void connection_def::set_grid_setting(const std::string& key, const std::string& value) const {
  xstd::set_config_string_ex(location_, grid_setting_key_(key), value, xstd::storage_file);
}

bool connection_def::exists() const { return xstd::exists_config_storage(location_, get_grid_conf() + "\\"); }

void connection_def::fix_reg_conf(std::string& name) {
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') c = ' ';
  }
  replace_all_repeatedly(name, "  ", " ");
  replace_all_repeatedly(name, " .", ".");
  size_t first = 0;
  while (first < name.size() && is_trimmed(name[first])) ++first;
  size_t end = name.size();
  while (end > first && is_trimmed(name[end - 1])) --end;
  name = name.substr(first, end - first);
  if (name.empty()) name = "tmp";
}

std::string connection_def::grid_setting_key_(const std::string& key) const { return get_grid_conf() + "\\" + key; }

std::unique_ptr<connection_def> create_connection_def_from_autotransport(autotransport* handle) {
  std::string text;
  {
    // The handle's text may change with its next connect on another thread.
    const library_lock lock;
    const char* data = nullptr;
    uint32_t length = 0;
    if (!autotransport_get_connection_def(handle, &data, &length))
      throw exception::function("create_connection_def_from_autotransport");
    text.assign(data, length);
  }
  return std::make_unique<connection_def>(cgi_parse_param(text, '&', '='), xstd::storage_user);
}

}  // namespace vexa
