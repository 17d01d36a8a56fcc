#pragma once

#include <QApplication>
#include <QObject>
#include <QString>
#include <QtGlobal>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/core/refc.h"
#include "base/json/json.h"
#include "common/config/configuration.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "qml_lumvar/app/application.h"
#include "qml_lumvar/app/application_translations.h"
#include "qml_lumvar/app/debug_panel.h"
#include "qml_lumvar/dialogs/dialog_pages.h"
#include "qml_lumvar/qml-module/fallback_handler.h"
#include "qml_lumvar/video/frame_registry.h"
#include "qml_lumvar/session/gui_actions.h"
#include "qml_lumvar/app/message_routing.h"
#include "qml_lumvar/view/toolkit_hooks.h"
#include "qml_lumvar/video/video_output.h"
#include "qml_lumvar/view/open_qml_file.h"
#include "qml_lumvar/qml-module/qml_module.h"
#include "qml_lumvar/view/quor_quick_view.h"
#include "qml_lumvar/startup/resources.h"
// Crash reporting's arming and disarming, which the start-up calls.
#include "update/crash/error_report_watch.h"
#include "qml_lumvar/startup/lumvar_startup.h"
#include "qml_lumvar/startup/qml_layer_startup.h"
#include "qml_lumvar/dialogs/quor_qtdialog.h"
#include "qml_lumvar/startup/session_limit.h"
#include "qml_lumvar/startup/shutdown.h"
#include "qml_lumvar/services/singleton_root.h"
#include "qml_lumvar/qml-module/tooltip.h"
#include "qml_lumvar/services/web_login_element.h"
#include "qml_lumvar/dialogs/xml_dialog_qml.h"

class QQuickView;
class QWidget;
class QMessageLogContext;

// What the program's entry calls in the parts that are built beside it or
// later. Each declaration here is answered by a logged stand-in in
// start_seams.cpp until its real home exists; the real code then declares it
// in its own header, which this one includes instead.

namespace lumvar {
// The installer step that args[1] names.
void check_setup(std::vector<std::string> args);
// The folder an installation is recommended to go to; the installer's
// branding check compares the chosen folder with it.
std::string recomended_install_path();
// Does nothing.
void xml_dialog_test();
}  // namespace lumvar

namespace QuorLumvar {
// Shows the crash report dialog and starts sending the report; returns at once.
void sendErrorReport(std::vector<std::string> args);
}

// The frame implementation of one window per frame: its start-up and its
// copy of a frame to the clipboard (false when the name has no frame).
void image_ref_startup_deprecated();
bool image_ref_to_clipboard_deprecated(const std::string& name);
// Hands every QML and script file that the engine reads to the page
// preprocessor.
void install_qml_source_file_hook();
