#pragma once

#include <string>

namespace lumvar_qml {

// Opens the grid's web API connections ahead of the pages that will call
// it: an echo over the "Quor Evrion" and then the "Quor Lumvar" client.
// Nothing happens for an empty grid name or a grid whose connections
// exist already; failures are dropped. GUI thread.
void warm_up_grid(const std::string& grid);

}  // namespace lumvar_qml
