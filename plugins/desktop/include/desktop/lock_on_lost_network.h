#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "base/core/refc.h"
#include "base/json/json.h"
#include "base/tasks/executor.h"
#include "base/tasks/timed_task.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_state_ref.h"

// While this desktop is shared, the sharing stream follows the session's
// link state ("connection.status"), and when the link goes down the
// computer is locked if the user asked for that ("desktop.lock_no_net").

namespace desktop {

// What the link watcher changes on the sharing stream.
class link_follower : public vexa::refc_obj_class {
public:
  // Under the stream's lock: the encoder settings' have_connection becomes
  // up (marking the settings changed when it differs), and the settings
  // are applied whether the stream has started or not.
  virtual void have_connection(bool up) = 0;
};

// Locks the computer through the process's screen locker, whose failures
// it only logs.
void lock_computer();

class have_connection_callback final : public plugin_abi::state_notify_ifc, public vexa::refc_obj_class {
public:
  // Watches "connection.status" on node (the session program's node, whose
  // settings it initialises), hearing the present value at once. Locks run
  // on locks, never on the notifying thread.
  static vexa::refc_obj<have_connection_callback> watch(const plugin_abi::state_ref& node,
                                                        const vexa::refc_obj<link_follower>& stream,
                                                        const vexa::executor& locks = vexa::scheduler_pool());
  have_connection_callback(const have_connection_callback&) = delete;
  have_connection_callback& operator=(const have_connection_callback&) = delete;

  void add_ref() override { refc_add(); }
  void release() override { refc_release(); }
  void changed(const xapi_in<std::string>* path_table, const void* path,
               const xapi_in<quorjson::element>* value_table, const void* value) override;

  // Stops watching; the stream's disconnect.
  void stop();

private:
  have_connection_callback(const plugin_abi::state_ref& node, const vexa::refc_obj<link_follower>& stream,
                           const vexa::executor& locks);
  ~have_connection_callback() override = default;

  const plugin_abi::state_ref node_;
  const vexa::refc_obj<link_follower> stream_;
  const vexa::executor locks_;
  std::mutex mutex_;
  bool last_up_ = true;  // mutex_
};

}  // namespace desktop
