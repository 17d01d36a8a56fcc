#include "qml_lumvar/dialog_pages.h"

#include <atomic>

#include "base/errlog.h"
#include "base/exception.h"
#include "base/fs.h"
#include "base/xfile.h"
#include "common/locations.h"

std::string saveQMLDialogData(const std::string& qml) {
  static std::atomic<int> next{1};
  const std::string name = "dlg" + std::to_string(next++) + ".qml";
  try {
    const std::string folder = quor_lumvar::get_loc_instance() + "/qml_runtime";
    vexa::create_directory(folder);
    vexa::put_file(folder + "/" + name, qml);
  } catch (const vexa::exception& e) {
    static const vexa::errlog log("QuorQuickView");
    log.log_fmt_s("failed to save qml dialog data: %1%", e.description());
    return {};
  }
  return "qml_runtime/" + name;
}
