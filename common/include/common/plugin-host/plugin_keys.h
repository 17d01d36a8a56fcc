#pragma once

#include <string>

namespace quor_lumvar {

// The compact public key that plug-in packages are checked with: the
// development key when development is true, else the release key.
const std::string& plugin_key(bool development);

}  // namespace quor_lumvar
