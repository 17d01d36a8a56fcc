// The local user's answer to the peer's request to see this desktop, the
// restart of the sharing stream, administrator mode and the peer's requests
// to the sharing stream.

#include <mutex>
#include <string>

#include "base/json/json.h"
#include "base/log/errlog.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/fut.h"
#include "base/tasks/runnable.h"
#include "desktop/daemon_services.h"
#include "desktop/desktop_socket.h"

namespace {

const vexa::errlog g_log("desktop");
const vexa::errlog g_answer_log("handle_streaming_request_response");

constexpr char k_admin_failed[] = "enabling admin mode failed";

}  // namespace

void desktop_socket::handle_streaming_request_response(const quorjson::element& answer) {
  option_map options;
  quorjson::element_to_string_map(&answer, options);
  const auto action = options.find("action");
  const std::string chosen = action == options.end() ? std::string() : action->second;
  g_answer_log.log_fmt_s("action: %1%", chosen);
  // An answer that says nothing is no consent: sharing, with control,
  // starts only on an explicit "continue".
  if (options.empty() || chosen == "cancel") {
    get_socket_session()->notice("request for desktop sharing has been denied");
    return;
  }
  if (chosen != "continue") return;
  options.erase(action);
  streaming_start(options);
}

void desktop_socket::signal_restart() {
  vexa::refc_obj<desktop::sink> stream;
  {
    const std::lock_guard<std::recursive_mutex> hold(*lock_);
    stream = sharing_stream();
    if (!stream) return;
    restarting_stream_id = sharing_stream_id;
  }
  g_log.log_fmt("signaling restart ...");
  netbuf packet;
  vexa_packet<std::string>::push(packet, std::string("restart_streaming_view"));
  send_packet(packet);
  // The stream's transport takes it out of the table once it has stopped,
  // which keeps its options for the restart.
  stream->stop();
}

void desktop_socket::admin_mode_step1(const std::string& runtime) {
  if (runtime.empty()) {
    g_log.log_fmt(k_admin_failed);
    return;
  }
  if (!sharing_stream()) return;
  daemon_service::ifc& service = daemon_service::default_ifc();
  const vexa::fut<std::string> package = service.check_package_async(service.package_file());
  const vexa::refc_obj<desktop_socket> self(this);
  package.then(executor_.as_executor(), vexa::runnable_of([self, package] {
                 self->admin_mode_step2(package.status() == vexa::fut_set ? package.get() : std::string());
               }));
}

void desktop_socket::admin_mode_step2(const std::string& package_id) {
  if (package_id.empty()) {
    g_log.log_fmt(k_admin_failed);
    return;
  }
  signal_restart();
}

void desktop_socket::stream_ioctl_task(const std::string& name, const std::string& value) {
  try {
    if (const vexa::refc_obj<desktop::sink> stream = sharing_stream()) stream->ioctl(name, value);
  } catch (...) {
    // A stream that refuses (a reboot outside administrator mode) or is
    // gone leaves the peer's request unanswered.
  }
}
