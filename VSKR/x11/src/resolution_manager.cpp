#include "vskr_x11/resolution_manager.h"

#include <string>

#include "base/core/exception.h"
#include "platform_x11/resolution_screens.h"

namespace vskr::resolution {
namespace {

class x11_resolution_manager : public i_resolution_manager {
public:
  quorjson::element query_local() override {
    quorjson::element screens;
    quorjson::element::array_type& list = screens.make_array();
    for (const platform_x11::usable_screen& screen : platform_x11::usable_screens()) {
      quorjson::element entry;
      entry.make_object()["name"].make_string() = std::to_string(screen.id);
      resolution_to_json(entry, screen.width, screen.height);
      list.push_back(std::move(entry));
    }
    return screens;
  }

  // The callers log these texts word for word.
  quorjson::element query_all() override { throw vexa::exception("call not supported on mac"); }

  quorjson::element current_for(const std::string& name) override {
    quorjson::element current;
    current.make_object();
    for (const platform_x11::usable_screen& screen : platform_x11::usable_screens()) {
      if (std::to_string(screen.id) == name) {
        resolution_to_json(current, screen.width, screen.height);
        break;
      }
    }
    current.make_object()["s"].make_number() = 100;
    return current;
  }

  void change(const quorjson::element&) override { throw vexa::exception("not supported on this platform"); }
};

}  // namespace

i_resolution_manager& manager() {
  static x11_resolution_manager* const instance = new x11_resolution_manager;  // lives as long as the process
  return *instance;
}

void resolution_to_json(quorjson::element& object, int32_t w, int32_t h) {
  quorjson::element::object_type& members = object.make_object();
  members["w"].make_number() = w;
  members["h"].make_number() = h;
}

}  // namespace vskr::resolution
