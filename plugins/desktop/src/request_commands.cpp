#include "desktop/request_commands.h"

#include <memory>

#include "base/json/json.h"
#include "base/tasks/fut.h"
#include "base/tasks/runnable.h"
#include "common/plugin-host/plugin_translator.h"
#include "desktop/daemon_consent.h"
#include "desktop/daemon_services.h"

namespace desktop::request_commands {

namespace {

std::string translated(const char* text) { return plugin::get_translator()->translate("desktop", text); }

}  // namespace

void show_desktop(desktop_socket& socket, const std::string& name) {
  if (socket.sharing_stream()) return;
  quorjson::element request;
  request["text"].make_string() = translated(name == "show_desktop_control"
                                                 ? "[]Operator would like to view and control your desktop."
                                                 : "[]Operator would like to view your desktop.");
  request["checkbox"].make_string() = translated("[]Allow remote control");
  request["request_string"].make_string() = name;
  const vexa::refc_obj<socket_session> session = socket.get_socket_session();
  const vexa::fut<quorjson::element> answer =
      session->call_handler(session->desktop_node(), "streaming_request", request, true);
  const vexa::refc_obj<desktop_socket> self(&socket);
  answer.then(socket.executor().as_executor(), vexa::runnable_of([self, answer] {
                if (answer.status() == vexa::fut_set) self->handle_streaming_request_response(answer.get());
              }));
}

void admin_pwd(desktop_socket& socket, const netbuf& credentials) {
  const auto consent = std::make_shared<daemon_install_consent>(socket.get_socket_session(), "admin_pwd");
  const vexa::fut<std::string> runtime = daemon_service::default_ifc().ensure_service_async(credentials, consent);
  const vexa::refc_obj<desktop_socket> self(&socket);
  runtime.then(socket.executor().as_executor(), vexa::runnable_of([self, runtime] {
                 self->admin_mode_step1(runtime.status() == vexa::fut_set ? runtime.get() : std::string());
               }));
}

}  // namespace desktop::request_commands
