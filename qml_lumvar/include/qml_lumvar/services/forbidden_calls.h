#pragma once

#include <string>

namespace lumvar_qml {

// Whether a customized build forbids pages the web API method: it does for
// the methods under a prefix whose customization setting reads "true"
// ("customization.disable_forgot_password", "customization.disable_signup",
// "customization.disable_computers"). The settings are read once, at the
// first question of the process, from the root node's settings; later
// changes are not seen. Throws vexa::exception when the state tree is not
// there yet.
bool forbidden_call(const std::string& method);

}  // namespace lumvar_qml
