/*
 * Tells whether a method is switched off by customization, by comparing its beginning with a list
 * of prefixes. The list is read from the root state at the first call and then kept, so later
 * changes of the settings have no effect.
 */
#include "qml_lumvar/services/forbidden_calls.h"

#include <vector>

#include "base/core/exception.h"
#include "common/plugin-host/plugin_host.h"
#include "common/plugin-host/plugin_state_ref.h"

namespace lumvar_qml {

namespace {

std::vector<std::string> read_forbidden_prefixes() {
  struct row {
    const char* prefix;
    const char* key;
  };
  static const row rows[] = {
      {"utils/password/forgot/", "disable_forgot_password"},
      {"utils/signup/", "disable_signup"},
      {"quorevrion/computer/search/", "disable_computers"},
  };
  plugin_abi::state_ifc* root = plugin::get_root_state();
  if (!root) throw vexa::exception::function("forbidden_call");
  const plugin_abi::state_ref top(root);
  const plugin_abi::state_ref node(top.child(""));
  node.settings_init();
  std::vector<std::string> prefixes;
  for (const row& r : rows) {
    if (node.settings_get_string(std::string("customization.") + r.key) == "true") prefixes.push_back(r.prefix);
  }
  return prefixes;
}

}  // namespace

bool forbidden_call(const std::string& method) {
  // If reading throws, the static stays uninitialised and the next call tries again.
  static const std::vector<std::string> prefixes = read_forbidden_prefixes();
  for (const std::string& prefix : prefixes) {
    // "utils/signup/1" matches "utils/signup/", while the shorter "utils/signup" does not.
    if (method.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

}  // namespace lumvar_qml
