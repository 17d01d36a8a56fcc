#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/json/json.h"
#include "base/tasks/fut.h"
#include "common/plugin-host/plugin_abi.h"

namespace qt_utils {
struct file_select_opts;
}

// The system's file dialogs for pages and plug-ins: a request of texts
// whose "type" names the dialog ("folder", "file_single", "file_multi" and,
// for pages, "file_save"; compared exactly) and whose every pair, "type"
// included, becomes a dialog option ("title", "path", "checkbox_text").
// The chosen paths come back as "_0", "_1", ... in the dialog's order, with
// "single" beside "_0" when there is exactly one, and "checkbox" "true"
// when the dialog's check box was shown and ticked.

namespace lumvar_qml {

// The GUI action "file.select": the argument's text members (others are
// dropped) are the request. The dialog runs on the GUI thread, always
// posted; the result is an object of texts with "valid" ("true" when a path
// was chosen) and, when a dialog was shown, "checkbox" and the paths. A
// request without a known type answers {"valid": "false"} and shows
// nothing. A dialog that fails fails the result. While the job lives it is
// counted in "qml_transport_checker_count".
vexa::fut<quorjson::element> file_select_action(const quorjson::element& argument);

// What shows a dialog and reports whether a path was chosen; by default
// the options' own run. A test may put another here before any request.
using file_dialog_runner = bool (*)(qt_utils::file_select_opts& options);
file_dialog_runner& file_dialog();

// Points the host's file selection for plug-ins at program_file_select
// and, from now on, notes the end of the application's event loop, after
// which plug-ins get no dialog. GUI thread, once the application exists.
void install_program_file_select();

}  // namespace lumvar_qml

// The host's file selection for plug-ins ("file_select_api"): the request
// is options, the answer goes to sink (a plugin_abi::string_map_sink).
// Only a confirmed dialog writes the answer (cleared first, then
// "checkbox", the paths and "single"); an unknown type ("file_save"
// included), a cancelled or failed dialog, no sink and the time after the
// event loop leave it as it was. Called on another thread, the dialog runs
// on the GUI thread and the caller waits for it. Always 0.
int32_t program_file_select(const xapi_in<std::map<std::string, std::string>>* options_t, const void* options,
                            void* sink);
