#include "filexfer/entry_status.h"

#include <unistd.h>

#include <mutex>

#include "base/core/exception.h"
#include "base/json/json.h"
#include "base/log/errlog.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_state_ref.h"

namespace ft {

std::string console_status(const std::optional<platform::console_user>& user, uid_t self) {
  if (!user) return {};
  return user->uid == self ? "active" : "inactive";
}

void write_console_status() {
  const plugin_abi::state_ref root(plugin_abi::g_init_ifc->root_state());
  const std::string status = console_status(platform::find_console_user(), ::getuid());
  quorjson::element value;
  // A null value takes the key away.
  if (!status.empty()) value.make_string() = status;
  plugin::state_set(root, "win_session_status", value);
}

void console_status_watcher::start(const std::string& root) {
  write_console_status();
  notifier_.reset(new vexa::fs_notifier_ex(vexa::refc_obj<vexa::fs_notifier_cb>(this), 0));
  for (const char* folder : {"/sessions", "/seats"}) notifier_->add_dir(root + folder, 0);
}

void console_status_watcher::on_change(const std::string&) { write_console_status(); }

void console_status_watcher::stop() { notifier_.reset(); }

void start_console_status_watcher() {
  static std::once_flag started;
  std::call_once(started, [] {
    // Watches for the rest of the process: never released, so that no
    // exit-time destructor waits for its thread.
    auto* watcher = new console_status_watcher;
    watcher->refc_add();
    try {
      watcher->start("/run/systemd");
    } catch (const vexa::exception& e) {
      static const vexa::errlog log("filexfer");
      log.log_fmt_s("console status not watched: %1%", e.description());
    }
  });
}

}  // namespace ft
