#include "qml_lumvar/view/page_expand.h"

#include "base/core/exception.h"
#include "base/files/fs.h"
#include "common/config/locations.h"
#include "qml_lumvar/startup/resources.h"

std::string pageExpand(const std::string& name) {
  std::string path = name;
  vexa::fix_separators(path);
  if (path.starts_with("qml/") || path.starts_with("qml_lib/")) return lumvar_qml::get_resource_path("", path);
  if (path.starts_with("qml_runtime/")) {
    try {
      return quor_lumvar::get_loc_instance() + "/" + path;
    } catch (const vexa::exception&) {
      // No private folder for this user: such a page has no file.
      return {};
    }
  }
  return {};
}
