#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/core/exception.h"
#include "base/core/refc.h"
#include "base/json/json.h"
#include "base/tasks/fut.h"
#include "common/plugin-host/plugin_session_abi.h"
#include "filexfer/plugin_session.h"
#include "filexfer/transfer_ifc.h"

// The plug-in's audit object: every file-manager action, permission
// decision and transfer becomes a record of named texts for the session's
// audit sink, and records of the session kind are also kept in a history
// that the pages read page by page. Histories are shared by every plug-in
// session of one history key, so a reconnected session goes on with the
// records of the one before.

namespace ft_audit {

// A record's (key, value) pairs in order; empty values are left out of the
// notice text.
using record_values = std::vector<std::pair<std::string, std::string>>;

// Record kinds.
inline constexpr int32_t k_server_audit = 1;   // forwarded to the sink only
inline constexpr int32_t k_session_audit = 2;  // forwarded and kept in the history

// The newest records a history keeps; older ones are dropped so that a long
// session (one transfer of many files writes three records per file)
// cannot grow it without bound.
inline constexpr size_t k_history_limit = 10000;

// "id_" and the next number of a process-wide counter that starts at 1:
// one id for each request, and for all records of one transfer run.
std::string new_event_group_id();

// The notice text for a record without one: chosen by its "type" and
// "state", "{{origin}}" and "{{target}}" filled in with "operator" for
// "desk" and "client" otherwise, then translated. Empty for a pair that has
// no text.
std::string notice_text(const record_values& values, ft_common::v4_ifc& session);

// One audited request: its "request" record is written when it begins and
// its final record when it is finished.
class audit_request : public vexa::refc_obj_class {
public:
  // The reply made from the action's result (tag 1) or failure (tag 2): a
  // copy of the result with "status" 200 added when it has none, or
  // {"status": 500, "description": the failure's text}. Only the first
  // call writes the final record; later calls only build the reply.
  virtual quorjson::element finish(const vexa::svar2<quorjson::element>& result) = 0;
  // A request that ends with status 200 writes no final record.
  virtual void mark_quiet() = 0;
  virtual std::string event_group_id() = 0;
};

// The audit object of one plug-in session, over the session's sink (which
// may be absent: records are then only kept). Any thread.
class audit_object : public audit_ifc {
public:
  // {"data": records [from, to), "total": count}; "from" defaults to 0,
  // "to" to the count; a range with from < 0, from >= to or to > count
  // gives null.
  virtual quorjson::element history_page(const quorjson::element& request) = 0;
  // Opens the request of command (a ".remote" command is one this side
  // asks of the peer); from_peer tells that the peer asked this side.
  // Writes the "request" record unless the command is "permission".
  virtual vexa::refc_obj<audit_request> begin_request(const std::string& command, const quorjson::element& request,
                                                      bool from_peer) = 0;
  // An empty text is replaced by the notice text of the values. The sink
  // gets every record, the history those of kind 2.
  virtual void write_record(int32_t kind, const std::string& category, const std::string& text,
                            const record_values& values) = 0;
};

// A new audit object (one reference) over the host's sink (null: none) and the
// session object, attached to the history of the session's key.
vexa::refc_obj<audit_object> make_audit(plugin_abi::audit_ifc* sink, const vexa::refc_obj<ft_common::v4_ifc>& session);

}  // namespace ft_audit
