#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/core/refc.h"
#include "base/net-buffers/netbuf.h"
#include "base/tasks/fut.h"
#include "daemon/commands.h"

// What the desktop plug-in uses of the desktop daemon and of the system
// around a stand-alone process: the daemon's client (daemon_client), its
// service's installation and the screen locker are the daemon's own; the
// checks the plug-in makes before it relies on the daemon are here.

namespace osx {

// The process's application object: Linux has none, so the reference is
// empty.
vexa::refc_obj<vexa::refc_obj_class> current_app_create();

}  // namespace osx

namespace daemon_service {

// The local user's word before the privileged service is installed. The
// requests that need the service come from the peer, so nothing is
// installed on their behalf unless the person at this computer agrees.
class install_consent {
public:
  virtual ~install_consent() = default;
  // Asked once per installation, on any thread, only when the service does
  // not answer already. The future becomes true when the user agreed;
  // false or a failure refuses.
  virtual vexa::fut<bool> ask() = 0;
  // Told once after an installation that the user agreed to has run:
  // whether the service answers now. Any thread.
  virtual void installed(bool answering) { (void)answering; }
};

class ifc {
public:
  virtual ~ifc() = default;
  // The daemon's package beside the plug-in's module: its folder and
  // "/vskr_daemon.json".
  virtual std::string package_file() = 0;
  // The daemon's runtime information once its service answers. A service
  // that does not answer yet is installed only after consent (none counts
  // as a refusal) agreed; refused, or not installable: an empty text.
  // Never fails. The credentials are never logged.
  virtual vexa::fut<std::string> ensure_service_async(const netbuf& credentials,
                                                      const std::shared_ptr<install_consent>& consent) = 0;
  // The installed package id, or an empty text on any failure.
  virtual vexa::fut<std::string> check_package_async(const std::string& package_file) = 0;
};

// The install branch of ensure_service_async, for the service's forms: asks
// consent and, once it agreed, runs install on the scheduler pool, whose
// text becomes the answer and tells the consent whether it is empty. A
// refusal, a failed or missing consent, and a failing install all answer an
// empty text.
vexa::fut<std::string> install_with_consent(const std::shared_ptr<install_consent>& consent,
                                            std::function<std::string()> install);

// Whether a daemon of the generation this program runs answers on its
// command socket: protocol 1 and, while the daemon runs its second
// generation, a version list that holds 2. Fills runtime with the daemon's
// runtime folder. A refusal or failure is logged and gives false.
bool check_agent(std::string& runtime);

// Installs the helper service with the credentials (domain, user name,
// password) and returns its result code, 0 for done.
using service_installer =
    std::function<int(const std::string& domain, const std::string& user, const std::string& password)>;

// The checks as the plug-in runs them against the daemon's client, with
// installer for the service. The credentials packet holds, in writing
// order, an optional clear flag, the password, the domain and the user
// name; a true clear flag installs without them.
std::unique_ptr<ifc> make_checks(service_installer installer);

// The process-wide service object.
ifc& default_ifc();
// Puts service in the place of the process-wide object (null: the built-in
// one again) and returns the one it replaced. The caller keeps service alive
// until it is replaced in turn. Tests script the daemon this way.
ifc* replace_default(ifc* service);

}  // namespace daemon_service

namespace vskr {

// Locks the computer's screen: the console user's login session, else the
// display's screen saver.
class screen_locker {
public:
  virtual ~screen_locker() = default;
  // With throw_errors false, failures are only logged.
  virtual void lock(bool throw_errors) = 0;
  // The process-wide locker, made on first use.
  static screen_locker& get();
};

}  // namespace vskr
