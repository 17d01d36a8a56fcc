#include "filexfer/messages.h"

#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/net-buffers/packet.h"
#include "filexfer/flags.h"
#include "filexfer/wire.h"

namespace ft::messages {

netbuf write_open(const open_message& open, const std::string& id) {
  netbuf packet;
  if (flags::status_updates.enabled()) {
    vexa_packet<std::string>::push(packet, open.request_key);
    vexa_packet<bool>::push(packet, open.peer_initiated);
    vexa_packet<std::string>::push(packet, open.destination);
    vexa_packet<int>::push(packet, open.transfer_type);
  }
  vexa_packet<bool>::push(packet, open.transfer_type == 1);
  vexa_packet<unsigned long long>::push(packet, open.total_size);
  wire::push_envelope(packet, id, wire::k_open);
  return packet;
}

open_message read_open(netbuf body) {
  open_message open;
  unsigned long long total = 0;
  vexa_packet<unsigned long long>::pop(body, total);
  vexa_packet<bool>::pop(body, open.syncing);
  open.total_size = total;
  open.transfer_type = open.syncing ? 1 : 0;
  if (!flags::status_updates.enabled()) return open;
  open_message optional = open;
  try {
    int type = 0;
    vexa_packet<int>::pop(body, type);
    vexa_packet<std::string>::pop(body, optional.destination);
    vexa_packet<bool>::pop(body, optional.peer_initiated);
    vexa_packet<std::string>::pop(body, optional.request_key);
    optional.transfer_type = type;
    optional.has_optional = true;
  } catch (const vexa::exception&) {
    // An older sender: the defaults stand.
    return open;
  }
  return optional;
}

envelope read_envelope(const netbuf& packet) {
  envelope split;
  split.body = packet;
  long long type = -1;
  vexa_packet<long long>::pop(split.body, type);
  vexa_packet<std::string>::pop(split.body, split.id);
  split.type = type;
  return split;
}

void send_ack_abort(transfer_session& session, const std::string& id, int64_t reason, const netbuf& extra) {
  if (reason > wire::k_get_md5 || (reason >= 1 && reason <= 19)) {
    static const vexa::errlog log("ft");
    log.log(vexa::fmt("SendAckAbort %1%: %2%").add(id).add(std::to_string(reason)).str());
  }
  session.send_packet(wire::write_ack(id, reason, extra));
}

}  // namespace ft::messages
