#pragma once

#include <cstddef>
#include <string>

// Page windows are members of the main view (quor_quick_view.h); this is what
// the program may ask of their collection besides.
namespace lumvar_qml {

// The closed windows of a root path (the dot-terminated state path, or
// empty) that still wait for their deletion: a closed window waits while
// another visible window shows the same root, and windows of the empty root
// wait until more than four of them do. Once the application object goes,
// every waiting window is deleted. GUI thread only.
size_t closed_windows_waiting(const std::string& root);

}  // namespace lumvar_qml
