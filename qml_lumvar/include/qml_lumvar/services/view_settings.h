#pragma once

// What the main view's settings and flag methods share with the rest of
// the module and reach outside the view.

#include "base/json/json.h"
#include "common/plugin-host/plugin_abi.h"

namespace lumvar_qml {

// A setting as pages read it with its origin: the list (value, origin).
quorjson::element with_origin(quorjson::element value, plugin_abi::settings_origin origin);

// Opens the product flag editor window; with quit_after_save the program
// ends once the editor saved. Until the editor's module sets it, opening
// only logs that there is no editor.
using flag_editor_opener = void (*)(bool quit_after_save);
void set_flag_editor_opener(flag_editor_opener opener);

}  // namespace lumvar_qml
