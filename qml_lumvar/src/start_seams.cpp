// Stand-ins for what the program's entry calls in parts that do not exist
// yet: each logs that it was reached and does nothing, so that the entry
// runs end to end meanwhile. A part that arrives deletes its stand-in here.

#include <QQuickView>

#include "base/errlog.h"
#include "base/fs.h"
#include "qml_lumvar/start_calls.h"

namespace {

void reached(const char* what) {
  static const vexa::errlog log("seams");
  log.log_fmt_s("not built yet: %1%", what);
}

}  // namespace

// Application object: a plain QApplication over the recorded arguments.
QMLApplication::env::env(int count, char** vector) : argc(count), argv(vector) {}
QMLApplication::QMLApplication(env* e) : QApplication(e->argc, e->argv) { reached("QMLApplication"); }

// Qt message routing: Qt's own output stays as it is.
void lumvar_qml::qt_message_handler(QtMsgType, const QMessageLogContext&, const QString&) {}
void lumvar_qml::translation_setup() { reached("translation_setup"); }
std::string lumvar_qml::translator_language() { return "en"; }
void lumvar_qml::translator_set_language(const std::string&) { reached("translator_set_language"); }
void lumvar_qml::install_flickable_hook() { reached("install_flickable_hook"); }
void lumvar_qml::install_import_hook() { reached("install_import_hook"); }

// Resource paths: the folder beside the executable stands in for the
// resource folder; the scheme is the product's.
std::string lumvar_qml::get_resource_path(const std::string& folder, const std::string& file) {
  const std::string base = vexa::dirname(vexa::get_exe_path());
  return folder.empty() ? base + "/" + file : base + "/" + folder + "/" + file;
}
std::string lumvar_qml::get_quorlumvar_schema(const std::string& suffix) { return "quorlumvar" + suffix; }

// Customization and GUI actions of the QML layer's start-up: no
// customization, no actions.
void lumvar_qml::read_customization_conf(const vexa::refc_obj<quor_lumvar::configuration_i>&) {
  reached("read_customization_conf");
}
void lumvar_qml::init_customization_images(const vexa::refc_obj<quor_lumvar::configuration_i>&) {
  reached("init_customization_images");
}
void lumvar_qml::install_basic_gui_actions(const plugin_abi::state_ref&) { reached("basic_gui_actions"); }
void lumvar_qml::install_unknown_gui_actions(const plugin_abi::state_ref&) { reached("unknown_gui_actions"); }

// Installer steps, crash reporting, message dialog and XML dialogs.
void lumvar::check_setup(std::vector<std::string>) { reached("check_setup"); }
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
void image_ref_startup() { reached("image_ref_startup"); }
void register_qml_tooltip_type() { reached("register_qml_tooltip_type"); }
void QuorQuickView::init() { reached("QuorQuickView::init"); }
void QuorQuickView::update_webapi_lng(const std::string&) { reached("update_webapi_lng"); }
void QuorState::init() { reached("QuorState::init"); }
void QuorAppWebLogin::init() { reached("QuorAppWebLogin::init"); }
void CDebugPanelDialog::showDebugPanel(QWidget*) { reached("showDebugPanel"); }
std::string saveQMLDialogData(const std::string&) {
  reached("saveQMLDialogData");
  return {};
}
QQuickView* openQMLFile(const std::string&, bool, const std::string&) {
  reached("openQMLFile");
  return nullptr;
}
