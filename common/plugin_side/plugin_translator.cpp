#include "common/plugin-host/plugin_translator.h"

#include <string>

#include "base/net-buffers/netbuf.h"
#include "common/plugin-host/plugin_abi.h"

namespace plugin {

namespace {

class host_translator final : public vexa::tr_callback {
public:
  std::string translate(const char* context, const char* text) override {
    plugin_abi::init_ifc* host = plugin_abi::g_init_ifc;
    if (!host) return {};
    netbuf translated;
    const plugin_abi::result_out out{&take_text, &translated};
    try {
      if (host->translate(context ? context : "", text ? text : "", nullptr, out) != 0) return {};
    } catch (...) {
      return {};
    }
    return translated.to_string();
  }

  std::string language() override { return {}; }

private:
  // The host hands a netbuf handle that stays its own: take a copy.
  static void take_text(void* user, void* handle) {
    if (handle) static_cast<netbuf*>(user)->assign_from_ptr(handle);
  }
};

}  // namespace

vexa::tr_callback* get_translator() {
  static host_translator* const translator = new host_translator;  // never freed: used until the process ends
  return translator;
}

}  // namespace plugin
