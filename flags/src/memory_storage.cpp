#include <map>
#include <string>

#include "base/core/exception.h"
#include "base/text/url.h"
#include "flags/key.h"
#include "flags/storage.h"

namespace flag {
namespace {

bool is_key(const std::string& key) {
  if (key.empty()) return false;
  for (char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

bool is_entry_value(const std::string& value) {
  return value.size() == 2 && (value[0] == 'D' || value[0] == 'C') && (value[1] == 'T' || value[1] == 'F');
}

class proxy_storage final : public item_storage_ex_api {
public:
  proxy_storage() = default;
  proxy_storage(const proxy_storage&) = delete;
  proxy_storage& operator=(const proxy_storage&) = delete;

  void set(const std::string& key, item_api* value) override {
    entries_[key] = std::string(1, value->is_default() ? 'D' : 'C') + (value->enabled() ? 'T' : 'F');
  }

  int get(const std::string& key) override {
    const auto it = entries_.find(key);
    if (it == entries_.end()) return 0;
    const std::string& value = it->second;
    if (value.size() != 2 || value[0] == 'D') return 0;
    return value[1] == 'T' ? 1 : -1;
  }

  std::string save(void*) override {
    std::map<std::string, std::string> keyed;
    for (const auto& [key, value] : entries_) keyed[impl::desc_to_key(key)] = value;
    entries_.clear();
    return vexa::cgi_get_param(keyed, vexa::urlencode_strict);
  }

  void load(init_item_api* resolver, const std::string& text) const override {
    const std::map<std::string, std::string> pairs = vexa::cgi_parse_param(text);
    for (const auto& [key, value] : pairs)
      if (!is_key(key) || !is_entry_value(value)) throw vexa::exception::function("load");
    for (const auto& [key, value] : pairs) {
      text_form_value entry(value);
      resolver->store(key.c_str(), &entry);
    }
  }

private:
  std::map<std::string, std::string> entries_;
};

}  // namespace

item_storage_ex_api* create_cgi() { return new proxy_storage; }

}  // namespace flag
