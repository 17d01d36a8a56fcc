#pragma once

#include <cstdint>
#include <string>

#include "base/net-buffers/netbuf.h"
#include "filexfer/transfer_session.h"

// The open message that starts a transfer, the envelope every transfer
// message ends with, and the stop a side sends for a transfer it has no
// run for. The other messages are in filexfer/wire.h.
namespace ft::messages {

struct open_message {
  // Sent and read only while the status updates flag is on at each side.
  std::string request_key;  // under which the receiving side parked its request
  bool peer_initiated = false;  // the receiving side asked for these files
  std::string destination;
  int32_t transfer_type = 0;  // 0 plain, 1 synchronisation, 2 file manager
  // Whether the four fields above were read.
  bool has_optional = false;
  // Always there.
  bool syncing = false;
  uint64_t total_size = 0;
};

// The whole open message of transfer id, envelope included; syncing is
// taken from the transfer type.
netbuf write_open(const open_message& open, const std::string& id);
// From the packet without its envelope. A packet that ends after the two
// fields every sender writes keeps the defaults of the others (the type
// then follows syncing). Throws the codec's vexa::exception when even the
// two are missing.
open_message read_open(netbuf body);

// A packet split into its envelope and the rest.
struct envelope {
  int64_t type = -1;
  std::string id;
  netbuf body;
};
// Throws the codec's vexa::exception when the type or the id cannot be
// read: the packet is no transfer message.
envelope read_envelope(const netbuf& packet);

// Sends an ack of reason with extra (one encoded field, or empty) for the
// transfer id; logs the stopping reasons.
void send_ack_abort(transfer_session& session, const std::string& id, int64_t reason, const netbuf& extra = {});

}  // namespace ft::messages
