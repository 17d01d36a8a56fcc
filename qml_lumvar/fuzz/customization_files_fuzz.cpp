// The files a customized build ships beside the program: the first byte
// picks the file, the rest is its content. Every reader must give what it
// makes of the file or the standard values, never fail.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/files/fs.h"
#include "base/files/xfile.h"
#include "common/config/configuration.h"
#include "fuzz_support/fuzz_support.h"
#include "qml_lumvar/app/application_translations.h"
#include "qml_lumvar/startup/resources.h"

namespace {

// The run's resource folder with the customer's folder in it, made once.
const std::string& resources() {
  static const std::string* const folder = [] {
    auto* made = new std::string(fuzz_support::private_folder() + "/resources");
    vexa::create_directory_tree(*made + "/conf_static", 0, nullptr);
    lumvar_qml::set_resource_folder(*made);
    return made;
  }();
  return *folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string folder = resources() + "/conf_static/";
  const std::string content(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: {
      vexa::put_file(folder + "customization.ini", content);
      lumvar_qml::read_customization_conf(quor_lumvar::configuration_simple("fuzz"));
      std::remove((folder + "customization.ini").c_str());
      break;
    }
    case 1:
      lumvar_qml::installer_branding_argument(content, "fuzzscheme");
      break;
    case 2:
      vexa::put_file(folder + "schema.txt", content);
      lumvar_qml::read_quorlumvar_schema();
      break;
    default:
      vexa::put_file(folder + "substitutes.txt", content);
      lumvar_qml::translation_setup(folder + "none", folder + "substitutes.txt");
      break;
  }
  return 0;
}
