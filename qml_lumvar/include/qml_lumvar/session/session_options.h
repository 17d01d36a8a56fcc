#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/core/object.h"
#include "base/json/json.h"
#include "base/tasks/fut.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "qml_lumvar/session/gui_session.h"

// The commands that the session's pages call on its node: stop it, switch
// its server, ask for its connected time and handle its transfer rights.

class cb::options_state_callback final : public plugin::state_callback_proxy {
public:
  explicit options_state_callback(const vexa::object<cb>& session);

  quorjson::element handle_callback(const std::string& name, const quorjson::element& argument) override;
  // "server_get" answers from the scheduler pool and "run_evrion" with the
  // GUI action's future; the rest as handle_callback does.
  vexa::fut<quorjson::element> handle_callback_ex(const std::string& name, const quorjson::element& argument) override;

  static std::atomic<int32_t> instances;

private:
  ~options_state_callback() override;

  // Throws vexa::exception::function("get") once the session is gone.
  vexa::object<cb> session() const;
  quorjson::element server_list() const;

  vexa::object<cb> session_;
  const bool client_;
};

namespace lumvar_qml {

// The session's options callback with its names registered: "stop" and
// "force_stop" (on the client side also under the broadcast name), then
// "timestamp", "transfer", "request_email_template",
// "check_transfer_status", "server_get", "server_switch" and, with
// unattended access, "run_evrion".
vexa::refc_obj<plugin::state_callback_proxy> make_session_options(cb& session);

}  // namespace lumvar_qml
