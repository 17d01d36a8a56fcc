#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/core/refc.h"
#include "base/net-buffers/netbuf.h"
#include "filexfer/engine_seams.h"
#include "filexfer/transfer_session.h"

// The transfer side of a connection: the dispatcher that routes the peer's
// transfer messages to the runs of the connection's table (and opens a
// receiving run for each open message), and the start of sending runs.
namespace ft {

// One packet from the peer, on the socket's receiving thread; it only
// reads the envelope, looks runs up and posts their work. Throws the
// codec's vexa::exception when the packet has no envelope: it is then no
// transfer message but a command.
void on_transfer_message(transfer_session& session, const netbuf& packet);

struct send_run_request {
  std::vector<std::string> paths;
  int32_t transfer_type = 0;  // 0 plain, 1 synchronisation, 2 file manager
  bool peer_initiated = false;  // the receiving side asked for these files
  std::string group_id;  // the audit event group; empty: a new one
  std::string destination;  // the receiving side's folder, when known
  std::string request_key;  // the key the receiving side parked its request under
};

// Starts a sending run over the paths (glob patterns, the first match of
// each); returns its run number as text, or an empty text when no path
// could be added or the run could not start.
std::string start_sending_run(const vexa::refc_obj<transfer_session>& session, const send_run_request& request);

// What the socket's handlers and the peer's request to show the dialog ask
// for: a sending run of the listed paths, or of what the person picks.
// Refused with a message while sending is switched off.
void send_files(transfer_session& session, const send_request& request);

}  // namespace ft
