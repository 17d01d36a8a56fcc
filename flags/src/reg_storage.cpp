#include "flags/reg_storage.h"

#include <map>

#include "base/config/config_store.h"
#include "flags/product_table.h"

namespace flag {
namespace {

class reg_storage final : public item_storage_api {
public:
  reg_storage(const std::string& name, xstd::StorageLocation location) : name_(name), location_(location) {
    xstd::list_config_values_ex(location_, name_, cache_);
  }
  reg_storage(const reg_storage&) = delete;
  reg_storage& operator=(const reg_storage&) = delete;

  void set(const std::string& key, item_api* value) override {
    const std::string text = value->is_default() ? "" : value->enabled() ? "true" : "false";
    if (text.empty())
      cache_.erase(key);
    else
      cache_[key] = text;
    xstd::set_config_string_ex(location_, name_ + "/" + key, text, xstd::storage_file);
  }

  int get(const std::string& key) override {
    const auto it = cache_.find(key);
    if (it == cache_.end() || it->second.empty()) return 0;
    return it->second == "true" ? 1 : -1;
  }

private:
  const std::string name_;
  const xstd::StorageLocation location_;
  std::map<std::string, std::string> cache_;
};

}  // namespace

item_storage_api* create_reg(const std::string& name, bool system_wide) {
  return new reg_storage(name, system_wide ? xstd::storage_machine : xstd::storage_user);
}

init_item_api_v1* create_system_reg(const char* name) {
  init_item_api_v1* api = create_api(create_reg(name, true));
  product_flags::init_flags(api);
  item::init_each_once(api);
  return api;
}

}  // namespace flag
