#pragma once

#include <cstdint>

#include "base/net-buffers/netbuf.h"

namespace vexa {

// The header of one WebSocket frame (protocol version 13).
struct websocket_frame_header_13 {
  static constexpr int32_t not_masked = 1;
  static constexpr int32_t masked = 2;

  websocket_frame_header_13() = default;

  // 2, 4 or 10 bytes by the length's shortest form, plus 4 when masked.
  int size_in_bytes() const;
  // Writes the header at p, which must have room for size_in_bytes(), and
  // advances p past it.
  void dump(char*& p) const;

  // Appends in to out with every byte XOR-ed by key byte (index modulo 4);
  // the key's bytes are taken in memory order, as they stand on the wire.
  static void apply_masking_key(netbuf& out, const netbuf& in, uint32_t key);

  bool fin = true;
  bool rsv1 = false;
  bool rsv2 = false;
  bool rsv3 = false;
  int32_t opcode = 1;
  uint64_t length = 0;
  // Its bytes in memory order are the key bytes in wire order.
  uint32_t masking_key = 0;
  int32_t mask_mode = not_masked;
};

// Takes one whole frame from the front of input: its header into header and
// its payload (unmasked) appended to payload, and returns true. Returns false
// and leaves input as it is while the frame is incomplete; header may then
// already hold some of its fields. Throws vexa::exception for a reserved
// opcode, a fragmented control frame, a control frame with a long length
// form, and a payload longer than max, the last as soon as the header is in.
bool parse_websocket_frame(websocket_frame_header_13& header, netbuf& payload, netbuf& input, uint64_t max);

}  // namespace vexa
