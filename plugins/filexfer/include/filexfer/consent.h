#pragma once

#include <mutex>
#include <string>

#include "base/core/refc.h"
#include "base/json/json.h"
#include "base/tasks/fut.h"
#include "filexfer/audit.h"
#include "filexfer/fm_commands.h"

// Whether a file-manager command may run. The local pages need only this
// side's settings; the peer needs this user's consent, which is stored in
// the session once given or refused, and asked for with a dialog (that also
// says that file-manager actions are audited) while nothing is stored.
// Every decision on the peer's access becomes an audit record.

namespace ft_file {

class consent {
public:
  consent(const vexa::refc_obj<ft_common::v4_ifc>& session, const vexa::refc_obj<ft_audit::audit_object>& audit);
  consent(const consent&) = delete;
  consent& operator=(const consent&) = delete;

  // Already set: "send_dest" needs sending enabled, every command the file
  // manager.
  vexa::fut<bool> local_permission(const std::string& command);
  // Set once this user's answer is known. A stored answer counts unless
  // force; force asks again (a new dialog unless one is open). Requests
  // that come while the dialog is open wait for its answer.
  vexa::fut<bool> remote_permission(const std::string& command, bool force);
  // The connection ends: a dialog still open refuses what waits for it.
  void stop();

private:
  const vexa::refc_obj<ft_common::v4_ifc> session_;
  const vexa::refc_obj<ft_audit::audit_object> audit_;
  std::mutex mutex_;
  bool asked_ = false;       // mutex_; a dialog has been shown once
  vexa::fut<bool> pending_;  // mutex_; the answer of the last dialog
};

// After a listing served to the peer: the first successful one is recorded
// as the peer opening the file manager. The result passes unchanged.
const quorjson::element& list_served(ft_common::v4_ifc& session, ft_audit::audit_object& audit,
                                     const quorjson::element& result);

}  // namespace ft_file
