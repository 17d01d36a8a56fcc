#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/core/refc.h"
#include "base/net-buffers/netbuf.h"
#include "common/plugin-host/plugin_session_abi.h"
#include "filexfer/plugin_session.h"
#include "filexfer/speed_meter.h"
#include "filexfer/transfer_ifc.h"

// The parts of the transfer engine that the plug-in's session and socket
// reach without owning them: the message dispatcher, the start of sending
// runs, the plug-in object, the file manager, the audit object and the
// runs' speed meters. Tests replace them; a seam left empty is the
// bundle's own where it has one (dispatcher, sending runs, session object,
// rate meter), else its caller applies the rule written beside it.

namespace ft {

class transfer_session;

// What the user (or the peer, or the command line) asked to send.
struct send_request {
  bool select = false;  // the local user picks the files
  int32_t mode = 0;     // 0 send, 1 synchronise
  std::vector<std::string> paths;
};

struct engine_seams {
  // One packet from the peer. Throws vexa::exception when the packet is not
  // a transfer message, so that the socket reads it as a command. Empty:
  // every packet is read as a command.
  std::function<void(transfer_session&, const netbuf&)> dispatch;
  // Starts a sending run. Empty: the request is logged and dropped.
  std::function<void(transfer_session&, const send_request&)> start_send_run;
  // The plug-in object of a connection. Empty: none.
  std::function<vexa::refc_obj<ft_common::v4_impl>(transfer_session&)> make_v4_impl;
  // The file manager over a connection and its plug-in object. Empty, or a
  // null plug-in object: none.
  std::function<vexa::refc_obj<ft_file::file_ops>(transfer_session&, const vexa::refc_obj<ft_common::v4_impl>&)>
      make_file_ops;
  // The audit object over the session's audit interface (possibly null) and
  // the plug-in object. Empty: none, and the audit level reads 0.
  std::function<vexa::refc_obj<ft_audit::audit_ifc>(plugin_abi::audit_ifc*, const vexa::refc_obj<ft_common::v4_impl>&)>
      make_audit;
  // One of a run's two speed meters. Empty: a meter that measures nothing,
  // so that its rate reads 0 and it asks for no delay.
  std::function<std::unique_ptr<ft_impl::speed_meter>()> make_speed_meter;
};

// Replaces the installed seams; any thread. Empty members stand for the
// bundle's own.
void install_engine_seams(engine_seams seams);
// A copy of the installed seams, the bundle's own in the empty members.
engine_seams installed_engine_seams();

}  // namespace ft
