#include "qml_lumvar/dialogs/dialog_pages.h"

#include <atomic>

#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/files/xfile.h"
#include "base/log/errlog.h"
#include "common/config/locations.h"
#include "common/texts/dialog_texts.h"
#include "qml_lumvar/startup/resources.h"
#include "qml_lumvar/startup/start_calls.h"
#include "QtUtils/tr_engine_translator.h"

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

namespace lumvar_qml {

dialog_page_calls& dialog_pages() {
  static dialog_page_calls calls{&lumvar::xml_dialog_2_qml, &saveQMLDialogData};
  return calls;
}

std::string dialog_description(bool client, const std::string& section) {
  const std::string file = client ? "dialogs_client.ini" : "dialogs.ini";
  return quor_lumvar::language::get_dialog_ini_(qt_utils::TrEngineTranslator::get().currentLanguage(),
                                                get_resource_path("conf_static", file), section, nullptr);
}

}  // namespace lumvar_qml
