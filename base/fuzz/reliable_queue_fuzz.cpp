// The reliable queue's incoming byte stream (data frames and state
// reports) from a peer, with packets of our own waiting for the peer's
// confirmation.

#include <cstddef>
#include <cstdint>

#include "base/core/exception.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/netmt_packet_handled.h"
#include "base/rpc/reliable_queue.h"
#include "fuzz_support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexa::rqueue queue(false, vexa::default_rqueue_api);
  for (const char* text : {"one", "two", "three"}) {
    netbuf packet = netbuf::from_string(text);
    vexa::netmt_packet_handled token;
    queue.push_by_user(packet, token);
  }
  netbuf out;
  vexa::netmt_packet_handled token;
  queue.pop_for_network(out, token);
  for (netbuf& piece : fuzz_support::deliveries(data, size)) {
    try {
      queue.push_by_network(piece, token);
    } catch (const vexa::exception&) {
      break;
    }
    while (queue.pop_for_user(out, token)) {
    }
  }
  while (queue.pop_for_network(out, token)) {
  }
  return 0;
}
