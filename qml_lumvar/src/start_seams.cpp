// Stand-ins for what the program's entry calls in parts that do not exist
// yet: each logs that it was reached and does nothing, so that the entry
// runs end to end meanwhile. A part that arrives deletes its stand-in here.

#include <QQuickView>

#include "base/errlog.h"
#include "qml_lumvar/start_calls.h"

namespace {

void reached(const char* what) {
  static const vexa::errlog log("seams");
  log.log_fmt_s("not built yet: %1%", what);
}

}  // namespace

// The start-of-session dialog: none is shown, the session action runs.
bool lumvar_qml::show_sos_dialog(const std::string&, vexa::fut<bool>&) {
  reached("show_sos_dialog");
  return false;
}

// Installer steps, crash reporting, message dialog and XML dialogs.
void lumvar::check_setup(std::vector<std::string>) { reached("check_setup"); }
// The folder a Linux installation of the product would take.
std::string lumvar::recomended_install_path() { return "/opt/Quor Lumvar"; }
std::string lumvar::xml_dialog_2_qml(const std::string&, std::map<std::string, std::string>&) {
  reached("xml_dialog_2_qml");
  return {};
}
void lumvar::xml_dialog_test() {}
void QuorLumvar::sendErrorReport(std::vector<std::string>) { reached("sendErrorReport"); }
bool quor_qtdialog::run(int&, int, char**, const char*, bool) {
  reached("quor_qtdialog::run");
  return false;
}
void vexa::error_reporting_watch(const std::string&, const std::string&, const std::string&, const std::string&,
                                 const std::string&, const std::string&, const std::string&, const std::string&) {
  reached("error_reporting_watch");
}
void vexa::error_reporting_clean() { reached("error_reporting_clean"); }

// QML items and the main view.
void image_ref_startup_deprecated() { reached("image_ref_startup_deprecated"); }
bool image_ref_to_clipboard_deprecated(const std::string&) {
  reached("image_ref_to_clipboard_deprecated");
  return false;
}
void register_qml_tooltip_type() { reached("register_qml_tooltip_type"); }
void install_qml_source_file_hook() { reached("install_qml_source_file_hook"); }
void register_singleton_root() { reached("register_singleton_root"); }
void QuorQuickView::update_webapi_lng(const std::string&) { reached("update_webapi_lng"); }
void QuorAppWebLogin::init() { reached("QuorAppWebLogin::init"); }
void CDebugPanelDialog::showDebugPanel(QWidget*) { reached("showDebugPanel"); }
