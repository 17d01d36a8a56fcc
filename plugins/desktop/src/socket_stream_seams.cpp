#include <string>

#include "desktop/desktop_socket.h"
#include "desktop/seam_calls.h"

// The socket's operations that restart and connect the desktop streams.
// They are not part of the plug-in yet, so each notes its call; the
// connect actions already keep their once-per-socket rule, which the
// socket's start and the peer's "ready" both rely on.

void desktop_socket::connected_and_running() { connected_and_running_task(); }

void desktop_socket::connected_and_running_task() {
  {
    const std::lock_guard<std::recursive_mutex> hold(*lock_);
    if (connected) return;
    connected = true;
  }
  desktop::seam_calls::note("connected_and_running");
}

void desktop_socket::set_running() {
  desktop::seam_calls::note("set_running");
  running_.set(0);
}

void desktop_socket::restart_n_resume(bool start) {
  desktop::seam_calls::note(std::string("restart_n_resume ") + (start ? "true" : "false"));
}

void desktop_socket::set_whiteboard_file(const std::string& path) {
  desktop::seam_calls::note("set_whiteboard_file " + path);
}
