#include "desktop/lock_on_lost_network.h"

#include "base/log/errlog.h"
#include "base/tasks/runnable.h"
#include "desktop/daemon_services.h"
#include "flags/item.h"

namespace desktop {

namespace {

const vexa::errlog g_lock_log("lock computer");
const vexa::errlog g_streaming_log("streaming");

const flag::item g_lock_no_network("2019-12-23 QUORLUMVAR-5426 lock desktop on no network", false);

constexpr char k_status[] = "connection.status";

}  // namespace

void lock_computer() {
  g_lock_log.log("locking...");
  vskr::screen_locker::get().lock(false);
}

vexa::refc_obj<have_connection_callback> have_connection_callback::watch(const plugin_abi::state_ref& node,
                                                                         const vexa::refc_obj<link_follower>& stream,
                                                                         const vexa::executor& locks) {
  vexa::refc_obj<have_connection_callback> watcher(new have_connection_callback(node, stream, locks));
  node.settings_init();
  node.notify_add(k_status, watcher.raw(), true);
  return watcher;
}

have_connection_callback::have_connection_callback(const plugin_abi::state_ref& node,
                                                   const vexa::refc_obj<link_follower>& stream,
                                                   const vexa::executor& locks)
    : node_(node), stream_(stream), locks_(locks) {}

void have_connection_callback::stop() { node_.notify_remove(k_status, this); }

void have_connection_callback::changed(const xapi_in<std::string>*, const void*, const xapi_in<quorjson::element>*,
                                       const void*) {
  bool is_text = false;
  const std::string status = node_.get(k_status).to_stdstring(&is_text);
  if (!is_text) return;
  g_streaming_log.log_fmt_s("connection status changed: %1%", status);
  const bool up = status != "down";
  if (g_lock_no_network.enabled()) {
    bool was_up = false;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      was_up = last_up_;
      last_up_ = up;
    }
    // Locked at once, but never on the notifying thread, and the setting is
    // read there too: the notifying thread holds the tree's document, which
    // the settings' own lock is taken before elsewhere.
    if (was_up && !up) {
      const plugin_abi::state_ref node = node_;
      locks_.execute(vexa::runnable_of([node] {
        if (node.settings_get_string("desktop.lock_no_net") == "true") lock_computer();
      }));
    }
  }
  stream_->have_connection(up);
}

}  // namespace desktop
