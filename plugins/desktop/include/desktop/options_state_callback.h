#pragma once

#include <string>

#include "base/core/refc.h"
#include "base/json/json.h"
#include "base/tasks/fut.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "desktop/desktop_socket.h"
#include "vskr_x11/resolution_manager.h"

// The user interface's handlers of one desktop socket, on the session's
// "desktop" node ("desktop.request", "desktop.stream", ...). Most of them
// turn the call into a command to the peer; the viewing and sharing
// requests check the local user's rights first. Every handler runs on the
// caller's thread.
class desktop_socket::options_state_callback final : public plugin::state_callback_proxy {
public:
  // resolutions is the screen manager the resolution handlers ask; it must
  // outlive the callback.
  explicit options_state_callback(desktop_socket* socket, vskr::resolution::i_resolution_manager& resolutions =
                                                              vskr::resolution::manager());

  // Registers the handlers in their fixed order; the resolution handlers
  // only with their fix flag.
  void register_handlers();
  // An unknown name answers null; the resolution queries pass the
  // manager's failure on.
  quorjson::element handle_callback(const std::string& name, const quorjson::element& argument) override;
  // The two ".check" handlers answer the peer's answer; every other name
  // goes to handle_callback.
  vexa::fut<quorjson::element> handle_callback_ex(const std::string& name, const quorjson::element& argument) override;

private:
  ~options_state_callback() override;

  // Whether the local user may use the feature (setting "desktop.view" or
  // "desktop.stream" exactly "true"); when not, says so in the log and in a
  // local message.
  bool allowed(bool viewing);
  void request(const quorjson::element& argument);
  void admin_enable(const quorjson::element& argument);
  quorjson::element change_resolution(const quorjson::element& wanted);

  const vexa::refc_obj<desktop_socket> socket_;
  vskr::resolution::i_resolution_manager& resolutions_;
};
