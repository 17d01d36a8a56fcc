#include "flags/vexa_flag_api.h"

namespace plugin {
namespace {

class resolver_flag_api final : public vexa_flag_api {
public:
  explicit resolver_flag_api(flag::init_item_api_v1* resolver) : resolver_(resolver) {}
  resolver_flag_api(const resolver_flag_api&) = delete;
  resolver_flag_api& operator=(const resolver_flag_api&) = delete;

  int version() const override { return 1; }
  flag::init_item_api* module_api(const char* name) override {
    return name ? resolver_->create_api_module(name) : nullptr;
  }

private:
  flag::init_item_api_v1* const resolver_;
};

}  // namespace

vexa_flag_api* create_vexa_flag_api(flag::init_item_api_v1* resolver) { return new resolver_flag_api(resolver); }

vexa_flag_api* process_vexa_flag_api() {
  static vexa_flag_api* const api = [] {
    vexa_flag_init_system();
    return create_vexa_flag_api(vexa_flag_init_api);
  }();
  return api;
}

}  // namespace plugin
