// Stand-ins for what the program's entry calls in parts that do not exist
// yet: each logs that it was reached and does nothing, so that the entry
// runs end to end meanwhile. A part that arrives deletes its stand-in here.

#include <QQuickView>

#include "base/log/errlog.h"
#include "qml_lumvar/startup/start_calls.h"
#include "update_qt/send_error_report.h"

namespace {

void reached(const char* what) {
  static const vexa::errlog log("seams");
  log.log_fmt_s("not built yet: %1%", what);
}

}  // namespace

// Installer steps and the XML dialog test.
void lumvar::check_setup(std::vector<std::string>) { reached("check_setup"); }
// The folder a Linux installation of the product would take.
std::string lumvar::recomended_install_path() { return "/opt/Quor Lumvar"; }
void lumvar::xml_dialog_test() {}
// The upload mode lives with the crash report dialog.
void QuorLumvar::sendErrorReport(std::vector<std::string> args) { send_error_report(std::move(args)); }
