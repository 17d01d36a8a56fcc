#include "qml_lumvar/page_expand.h"

#include "base/exception.h"
#include "base/fs.h"
#include "common/locations.h"
#include "qml_lumvar/resources.h"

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
