// WebSocket frames from the tunnel's peer, cut off the stream as the
// tunnel reads it. A frame read, written again from its header and
// payload, must read back as the same frame.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/core/exception.h"
#include "base/net-buffers/netbuf.h"
#include "fuzz_support/fuzz_support.h"
#include "vexa-rpt/http-tunnels/ws_frame.h"

namespace {

using header_13 = vexa::websocket_frame_header_13;
constexpr uint64_t k_max = 1 << 20;

bool same(const header_13& a, const header_13& b) {
  return a.fin == b.fin && a.rsv1 == b.rsv1 && a.rsv2 == b.rsv2 && a.rsv3 == b.rsv3 && a.opcode == b.opcode &&
         a.length == b.length && a.mask_mode == b.mask_mode &&
         (a.mask_mode != header_13::masked || a.masking_key == b.masking_key);
}

void check_written_again(const header_13& header, const netbuf& payload) {
  if (header.length != static_cast<uint64_t>(payload.size()) || header.length > k_max) std::abort();
  netbuf frame;
  if (header.mask_mode == header_13::masked)
    header_13::apply_masking_key(frame, payload, header.masking_key);
  else
    frame.append(payload);
  char* at = frame.allocate_front(header.size_in_bytes());
  header.dump(at);
  header_13 again;
  netbuf again_payload;
  if (!vexa::parse_websocket_frame(again, again_payload, frame, k_max) || !frame.empty() || !same(header, again) ||
      again_payload.to_string() != payload.to_string())
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  netbuf input;
  try {
    for (netbuf& piece : fuzz_support::deliveries(data, size)) {
      input.append_move(piece);
      for (;;) {
        header_13 header;
        netbuf payload;
        if (!vexa::parse_websocket_frame(header, payload, input, k_max)) break;
        check_written_again(header, payload);
      }
    }
  } catch (const vexa::exception&) {
  }
  return 0;
}
