#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/core/refc.h"
#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "base/rpc/rpc_call.h"
#include "base/tasks/fut.h"
#include "base/tasks/queued_executor.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "filexfer/audit.h"
#include "filexfer/consent.h"
#include "filexfer/fm_commands.h"
#include "filexfer/transfer_ifc.h"

// The file manager's front door on one connection between the peers. The
// local pages call named handlers on the plug-in's node: plain names run
// the commands on this computer, ".remote" names become requests to the
// peer. The peer's requests arrive as "rpc" packets and are served here,
// with this user's consent; the peer's replies complete the calls that wait
// for them. Both sides run the same code.
//
// A request packet holds, from its front: the arguments (json), the command,
// the call id, "req", "rpc", "ioctl"; a reply the reply (json) and an empty
// error text, or only the error text, then the call id, "res", "rpc",
// "ioctl". Fields are read from the back.

namespace ft_file {

class callback_handler final : public vexa::refc_obj_class {
public:
  callback_handler(const vexa::refc_obj<ft_common::v4_ifc>& session,
                   const vexa::refc_obj<ft_audit::audit_object>& audit);
  callback_handler(const callback_handler&) = delete;
  callback_handler& operator=(const callback_handler&) = delete;

  // One call of the local pages; the future carries the reply. Throws
  // vexa::exception ("handle_callback_ex") for a ".remote" name while the
  // peer serves no requests. Any thread.
  vexa::fut<quorjson::element> handle(const std::string& name, const quorjson::element& args);
  // Sends the request; the future carries the peer's reply, or fails with
  // "remote error: " and the peer's error text.
  vexa::fut<quorjson::element> rpc_request(const std::string& command, const quorjson::element& args);
  // One "rpc" packet of the peer, "ioctl" and "rpc" taken off. Every
  // request whose call id can be read gets a reply. The socket's receiving
  // thread.
  void rpc_received(netbuf packet);
  // The connection ends: calls waiting for the peer fail with "clearing"
  // and requests waiting for consent are refused.
  void stop();

private:
  ~callback_handler() override;

  using action = std::function<quorjson::element(bool allowed)>;
  // The request's reply once permission is known and the command ran on
  // the command executor.
  vexa::fut<quorjson::element> run_audited(const vexa::refc_obj<ft_audit::audit_request>& request,
                                           const vexa::fut<bool>& permission, action work);
  // Throws for a command it does not serve and for a broken packet; args
  // keeps what could be read of the arguments.
  void serve(const std::string& command, uint64_t call_id, netbuf& packet, quorjson::element& args);
  void reply_to_peer(uint64_t call_id, const vexa::fut<quorjson::element>& reply);
  void rpc_resp_send(uint64_t call_id, const vexa::svar2<quorjson::element>& result);
  void rpc_finish(const vexa::refc_obj<ft_audit::audit_request>& request, uint64_t call_id,
                  const vexa::svar2<quorjson::element>& result);

  const vexa::refc_obj<ft_common::v4_ifc> session_;
  const vexa::refc_obj<ft_audit::audit_object> audit_;
  consent consent_;
  vexa::queued_executor commands_;
  vexa::rec_mutex mutex_;
  vexa::rpc_call calls_{&mutex_};
};

// The file manager of one connection over the plug-in's node: its handler
// names are registered on node until stop. Throws vexa::exception
// ("state_ref") for an empty node.
vexa::refc_obj<file_ops> alloc_file_ops(const plugin_abi::state_ref& node,
                                        const vexa::refc_obj<ft_common::v4_ifc>& session,
                                        const vexa::refc_obj<ft_audit::audit_object>& audit);
// The same over the connection's container, with its node and audit object
// (or, when the container's is not one of the plug-in's, a new one that
// only keeps the history).
vexa::refc_obj<file_ops> alloc_file_ops(ft::transfer_session& container,
                                        const vexa::refc_obj<ft_common::v4_ifc>& session);

}  // namespace ft_file
