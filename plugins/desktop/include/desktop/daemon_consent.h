#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/core/refc.h"
#include "base/tasks/fut.h"
#include "desktop/daemon_services.h"
#include "desktop/socket_session.h"

namespace desktop {

// The local user's consent to installing the daemon's privileged service
// for a request of the peer ("restart_init", "admin_pwd"). It is asked
// through the handler "daemon_install" of the session's "desktop" node,
// which is called with
//   {"title": "Install the desktop service", "text": <why>,
//    "request": <the peer's command>, "expecting": "ok"}
// and agrees by answering an object whose "action" is "ok". Any other
// action, an empty or non-object answer, or a call that fails (no handler,
// a session without its "desktop" node) refuses. The peer's credentials
// play no part in it: the system's own prompt for the installation asks the
// local user for theirs. Once the agreed installation has run, the handler
// "daemon_installed" of the same node hears {"installed": "true"} (the
// service answers) or {"installed": "false"}, so that the window that asked
// can say how it went; nobody waits for its answer.
class daemon_install_consent final : public daemon_service::install_consent,
                                     public std::enable_shared_from_this<daemon_install_consent> {
public:
  daemon_install_consent(const vexa::refc_obj<socket_session>& session, std::string request);

  // Calls the handler; any thread. The future never fails. The object must
  // be held by a std::shared_ptr.
  vexa::fut<bool> ask() override;
  void installed(bool answering) override;
  // Whether the user was asked and the answer refused.
  bool refused() const { return refused_; }

  static constexpr const char* k_handler = "daemon_install";
  static constexpr const char* k_outcome_handler = "daemon_installed";

private:
  const vexa::refc_obj<socket_session> session_;
  const std::string request_;
  std::atomic<bool> refused_{false};
};

}  // namespace desktop
