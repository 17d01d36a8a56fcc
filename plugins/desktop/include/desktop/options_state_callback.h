#pragma once

#include <string>

#include "base/json.h"
#include "base/refc.h"
#include "common/plugin_state_callback_proxy.h"
#include "desktop/desktop_socket.h"

// The user interface's handlers of one desktop socket, on the session's
// "desktop" node ("desktop.request", "desktop.stream", ...). The requests
// themselves come with the desktop streams; until then every handler takes
// the call and answers null.
class desktop_socket::options_state_callback final : public plugin::state_callback_proxy {
public:
  explicit options_state_callback(desktop_socket* socket);

  // Registers the handlers in their fixed order; the resolution handlers
  // only with their fix flag.
  void register_handlers();
  quorjson::element handle_callback(const std::string& name, const quorjson::element& argument) override;

private:
  ~options_state_callback() override;

  const vexa::refc_obj<desktop_socket> socket_;
};
