#pragma once

#include <string>

#include "base/core/refc.h"
#include "base/json/json.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "desktop/desktop_socket.h"

// While restart and resume is enabled, the session's "restart_enabled"
// value is watched: the number 0 withdraws it.
class desktop_socket::restart_enabled_changed final : public plugin_abi::state_notify_ifc,
                                                      public vexa::refc_obj_class {
public:
  // Counted in "restart_enabled_changed_count".
  restart_enabled_changed(const plugin_abi::state_ref& root, const vexa::refc_obj<desktop_socket>& socket);
  restart_enabled_changed(const restart_enabled_changed&) = delete;
  restart_enabled_changed& operator=(const restart_enabled_changed&) = delete;

  void add_ref() override { refc_add(); }
  void release() override { refc_release(); }
  // On the host's notifying thread: only posts the disable to the socket's
  // executor.
  void changed(const xapi_in<std::string>* path_table, const void* path,
               const xapi_in<quorjson::element>* value_table, const void* value) override;

  const plugin_abi::state_ref& root() const { return root_; }

private:
  ~restart_enabled_changed() override;

  const plugin_abi::state_ref root_;
  const vexa::refc_obj<desktop_socket> socket_;
};
