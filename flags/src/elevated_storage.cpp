#include "flags/elevated_storage.h"

#include <map>
#include <memory>
#include <utility>

#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/text/url.h"
#include "flags/resolver.h"

namespace flag {
namespace {

class elevated_storage final : public item_storage_ex_api {
public:
  elevated_storage(std::string tool, platform::elevated_run runner)
      : entries_(create_cgi()), tool_(std::move(tool)), runner_(std::move(runner)) {}
  elevated_storage(const elevated_storage&) = delete;
  elevated_storage& operator=(const elevated_storage&) = delete;

  void set(const std::string& key, item_api* value) override { entries_->set(key, value); }
  int get(const std::string& key) override { return entries_->get(key); }
  void load(init_item_api* resolver, const std::string& text) const override { entries_->load(resolver, text); }

  std::string save(void* parent_window) override {
    std::string text = entries_->save(parent_window);
    if (text.empty()) return text;
    if (!runner_.run(tool_, {text}).succeeded()) {
      keep_for_later(text);
      throw vexa::exception::function("save");
    }
    return text;
  }

private:
  // The wrapped storage emptied itself; the entries go back so that the
  // user's changes survive a refused or failed save.
  void keep_for_later(const std::string& text) {
    for (const auto& [key, entry] : vexa::cgi_parse_param(text)) {
      text_form_value value(entry);
      entries_->set(key, &value);
    }
  }

  std::unique_ptr<item_storage_ex_api> entries_;
  const std::string tool_;
  const platform::elevated_run runner_;
};

}  // namespace

item_storage_ex_api* create_elevate() {
  return create_elevate(vexa::dirname(vexa::get_exe_path()) + "/flagwarden", platform::elevated_run());
}

item_storage_ex_api* create_elevate(const std::string& tool, platform::elevated_run runner) {
  return new elevated_storage(tool, std::move(runner));
}

void store_elevated(const std::string& text) {
  const std::unique_ptr<item_storage_ex_api> storage(create_elevate());
  storage->load(vexa_flag_init_system(), text);
}

}  // namespace flag
