#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/core/refc.h"
#include "base/files/fs_notifier.h"
#include "platform/console_user.h"

// "win_session_status" of the host's root: whether the person at this
// machine's console is the user this process runs for. "active" while the
// active session of the first seat is this user's, "inactive" while it is
// another user's, and no value without a seat (a headless machine is
// never blocked). The transfer engine refuses to receive while the status
// is neither empty nor "active".
namespace ft {

// The status for the console's user as seen from the user self.
std::string console_status(const std::optional<platform::console_user>& user, uid_t self);

// Writes the status for platform::find_console_user() now, and again
// whenever the login manager's records under root change.
class console_status_watcher final : public vexa::fs_notifier_cb {
public:
  console_status_watcher() = default;
  console_status_watcher(const console_status_watcher&) = delete;
  console_status_watcher& operator=(const console_status_watcher&) = delete;

  // Writes the status and starts watching root's "sessions" and "seats"
  // (folders that are missing are watched once they come). Throws
  // vexa::exception when the watch cannot be made.
  void start(const std::string& root);
  void on_change(const std::string& path) override;
  // Ends the watch; the notifier's thread is gone when it returns.
  void stop();

private:
  ~console_status_watcher() override = default;

  vexa::refc_obj<vexa::fs_notifier_ex> notifier_;
};

// Writes the status for platform::find_console_user() once.
void write_console_status();

// The process's watcher over the live system's records, once; a machine
// whose records cannot be watched keeps the status read at start.
void start_console_status_watcher();

}  // namespace ft
