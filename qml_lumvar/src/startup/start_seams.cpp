// What the program's entry calls in parts that live elsewhere, each handed
// the program's own places here.

#include <QQuickView>

#include "common/config/locations.h"
#include "qml_lumvar/startup/locations.h"
#include "qml_lumvar/startup/resources.h"
#include "qml_lumvar/startup/start_calls.h"
#include "update/self/setup_steps.h"
#include "update_qt/send_error_report.h"

// Installer steps over the program's own places.
void lumvar::check_setup(std::vector<std::string> args) {
  lumvar::setup_places places;
  places.executable = quor_lumvar::get_loc_executable();
  places.plugins_resource = quor_lumvar::get_loc_plugins_resource();
  places.translations = lumvar_qml::get_resource_path("translations", "translations");
  lumvar_qml::get_quorlumvar_installer(places.installer_arguments);
  places.scheme = lumvar_qml::get_quorlumvar_schema("");
  lumvar::run_setup_step(places, args);
}
// The folder a Linux installation of the product would take.
std::string lumvar::recomended_install_path() { return "/opt/Quor Lumvar"; }
void lumvar::xml_dialog_test() {}
// The upload mode lives with the crash report dialog.
void QuorLumvar::sendErrorReport(std::vector<std::string> args) { send_error_report(std::move(args)); }
