#pragma once

#include <string>

#include "qml_lumvar/view/quor_quick_view.h"

// Opens the page file that the page name expands to in a new top-level
// view, bound to the state path; a background view opens it as a helper
// page, which may hide without closing its view. Null, and no view made,
// when the file does not exist. The page loads from the event loop (the
// view's pageComplete or pageError tells how); the caller shows the view,
// which deletes itself when its window closes. GUI thread only.
QuorQuickView* openQMLFile(const std::string& path, bool background, const std::string& state_path);
