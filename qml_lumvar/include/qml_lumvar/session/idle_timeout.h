#pragma once

#include <QObject>

#include <atomic>
#include <cstdint>
#include <string>

#include "base/json/json.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "qml_lumvar/session/gui_session.h"

// The idle time-out of a desk session: once the local user has left the
// computer alone for the session's time-out, a page asks for the session's
// dialog time whether to go on, and the session stops unless the answer
// says so. A running file transfer keeps the session alive.

// Follows "active_net" of the session's "filexfer" node: whether the file
// transfer plug-in has a transfer running.
class cb::ft_count final : public plugin_abi::state_notify_ifc, public vexa::refc_obj_class {
public:
  explicit ft_count(const plugin_abi::state_ref& node);
  ft_count(const ft_count&) = delete;
  ft_count& operator=(const ft_count&) = delete;

  void add_ref() override { refc_add(); }
  void release() override { refc_release(); }
  void changed(const xapi_in<std::string>* path_table, const void* path, const xapi_in<quorjson::element>* value_table,
               const void* value) override;

  const plugin_abi::state_ref& node() const { return node_; }
  // Any thread.
  bool transferring() const { return active_.load() != 0; }

private:
  ~ft_count() override = default;

  plugin_abi::state_ref node_;
  std::atomic<int32_t> active_{0};
};

namespace lumvar_qml {

// Watches the system's user input: emits active(false) while nobody has
// touched it for the threshold (looking again about once a second then),
// active(true) otherwise.
class user_activity : public QObject {
  Q_OBJECT
public:
  using QObject::QObject;
signals:
  void active(bool on);
};

// Makes the watcher for a threshold in seconds; the default follows the
// system's idle time (qt_utils::UserActivity), and a null watcher leaves
// the time-out off. Tests replace it. GUI thread.
using user_activity_factory = user_activity* (*)(int threshold_seconds);
user_activity_factory& make_user_activity();

// Starts (again, with fresh settings) or stops the session's time-out. GUI
// thread.
void watch_idle_time(cb& session, bool start);
// Unregisters the session's transfer watcher; its destructor's step.
void forget_transfers(cb& session);

}  // namespace lumvar_qml
