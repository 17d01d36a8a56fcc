#pragma once

// What this process may do with an X display: read its pixels and inject
// input. A client the server does not trust (the SECURITY extension's
// untrusted clients, as `ssh -X` makes them) sees no XTEST and may not read
// the root window; a server started without XTEST takes no input from
// clients at all.

namespace platform_x11 {

struct x_access {
  bool capture = false;  // the root window's pixels can be read
  bool inject = false;   // XTEST is there to post keys and pointer events
};

// Probes the display named ($DISPLAY when null or empty) on a connection of
// its own; nothing is allowed when no display opens. Any thread.
x_access probe_x_access(const char* display_name = nullptr);

}  // namespace platform_x11
