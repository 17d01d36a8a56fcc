#include <string>

#include "desktop/desktop_socket.h"
#include "desktop/seam_calls.h"

// The socket's operations that start and restart the desktop streams. The
// streams are not part of the plug-in yet, so each notes its call.

namespace {

std::string joined(const desktop_socket::option_map& options) {
  std::string text;
  for (const auto& [key, value] : options) text += " " + key + "=" + value;
  return text;
}

}  // namespace

void desktop_socket::streaming_start(const option_map& options) {
  desktop::seam_calls::note("streaming_start" + joined(options));
}

void desktop_socket::signal_restart() { desktop::seam_calls::note("signal_restart"); }

void desktop_socket::handle_streaming_request_response(const quorjson::element& answer) {
  desktop::seam_calls::note("handle_streaming_request_response " + answer.to_javascript());
}

void desktop_socket::stream_ioctl_task(const std::string& name, const std::string& value) {
  desktop::seam_calls::note("stream_ioctl_task " + name + " " + value);
}
