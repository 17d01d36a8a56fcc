#include "vexa-rpt/http-tunnels/ws_frame.h"

#include <cstdint>
#include <cstring>

#include "base/core/exception.h"

namespace vexa {

namespace {

constexpr uint64_t k_longest_short_length = 125;
constexpr uint64_t k_longest_16_bit_length = 65535;
constexpr unsigned k_length_code_16 = 126;
constexpr unsigned k_length_code_64 = 127;
constexpr int k_longest_header = 14;

bool is_reserved_opcode(int opcode) { return (opcode >= 3 && opcode <= 7) || opcode >= 11; }
bool is_control_opcode(int opcode) { return opcode >= 8; }

[[noreturn]] void reject() { throw exception::function("parse_websocket_frame"); }

}  // namespace

int websocket_frame_header_13::size_in_bytes() const {
  int size = 2;
  if (length > k_longest_16_bit_length)
    size += 8;
  else if (length > k_longest_short_length)
    size += 2;
  if (mask_mode == masked) size += 4;
  return size;
}

void websocket_frame_header_13::dump(char*& p) const {
  auto* out = reinterpret_cast<unsigned char*>(p);
  *out++ = static_cast<unsigned char>((fin ? 0x80 : 0) | (rsv1 ? 0x40 : 0) | (rsv2 ? 0x20 : 0) | (rsv3 ? 0x10 : 0) |
                                      (opcode & 15));
  const unsigned char mask_bit = mask_mode == masked ? 0x80 : 0;
  int length_bytes = 0;
  if (length <= k_longest_short_length) {
    *out++ = static_cast<unsigned char>(mask_bit | length);
  } else if (length <= k_longest_16_bit_length) {
    *out++ = static_cast<unsigned char>(mask_bit | k_length_code_16);
    length_bytes = 2;
  } else {
    *out++ = static_cast<unsigned char>(mask_bit | k_length_code_64);
    length_bytes = 8;
  }
  for (int i = length_bytes - 1; i >= 0; --i) *out++ = static_cast<unsigned char>(length >> (8 * i));
  if (mask_bit) {
    std::memcpy(out, &masking_key, 4);
    out += 4;
  }
  p = reinterpret_cast<char*>(out);
}

namespace {

// XORs length bytes of data into target with the key, the first byte
// taking key byte start modulo 4. Eight bytes at a time: a multiple of the
// key's length, so one rotated 8-byte mask serves every word.
void mask_piece(char* target, const char* data, int length, const unsigned char key[4], size_t start) {
  unsigned char rotated[8];
  for (size_t k = 0; k < 8; ++k) rotated[k] = key[(start + k) & 3];
  uint64_t mask;
  std::memcpy(&mask, rotated, 8);
  int i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, data + i, 8);
    word ^= mask;
    std::memcpy(target + i, &word, 8);
  }
  for (; i < length; ++i) target[i] = static_cast<char>(static_cast<unsigned char>(data[i]) ^ rotated[i & 7]);
}

}  // namespace

void websocket_frame_header_13::apply_masking_key(netbuf& out, const netbuf& in, uint32_t key) {
  const int size = in.size();
  if (size == 0) return;
  unsigned char key_bytes[4];
  std::memcpy(key_bytes, &key, 4);
  char* target = out.allocate_back(size);
  size_t index = 0;
  for (netbuf::iterator piece(in); piece.valid(); piece.next()) {
    const char* data = nullptr;
    int length = 0;
    piece.get(data, length);
    mask_piece(target + index, data, length, key_bytes, index);
    index += static_cast<size_t>(length);
  }
}

bool parse_websocket_frame(websocket_frame_header_13& header, netbuf& payload, netbuf& input, uint64_t max) {
  unsigned char bytes[k_longest_header];
  const int available = input.copy_front(reinterpret_cast<char*>(bytes), k_longest_header);
  if (available < 1) return false;

  header.fin = (bytes[0] & 0x80) != 0;
  header.rsv1 = (bytes[0] & 0x40) != 0;
  header.rsv2 = (bytes[0] & 0x20) != 0;
  header.rsv3 = (bytes[0] & 0x10) != 0;
  header.opcode = bytes[0] & 15;
  if (is_reserved_opcode(header.opcode)) reject();
  if (is_control_opcode(header.opcode) && !header.fin) reject();
  if (available < 2) return false;

  const unsigned length_code = bytes[1] & 127u;
  const bool frame_masked = (bytes[1] & 0x80) != 0;
  if (is_control_opcode(header.opcode) && length_code >= k_length_code_16) reject();
  const int length_bytes = length_code == k_length_code_64 ? 8 : length_code == k_length_code_16 ? 2 : 0;
  if (frame_masked) {
    header.masking_key = 0;
    header.mask_mode = websocket_frame_header_13::masked;
  }
  const int header_size = 2 + length_bytes + (frame_masked ? 4 : 0);
  if (available < header_size) return false;

  uint64_t length = length_bytes == 0 ? length_code : 0;
  for (int i = 0; i < length_bytes; ++i) length = (length << 8) | bytes[2 + i];
  header.length = length;
  if (frame_masked) std::memcpy(&header.masking_key, bytes + 2 + length_bytes, 4);
  if (length > max) reject();

  // Compared this way round so that a huge announced length cannot overflow.
  if (static_cast<uint64_t>(input.size() - header_size) < length) return false;

  input.erase_front(header_size);
  const int payload_size = static_cast<int>(length);
  if (frame_masked) {
    websocket_frame_header_13::apply_masking_key(payload, netbuf(input, 0, payload_size), header.masking_key);
    input.erase_front(payload_size);
  } else if (input.size() == payload_size && payload.empty()) {
    payload.swap(input);
  } else {
    payload.append(netbuf(input, 0, payload_size));
    input.erase_front(payload_size);
  }
  return true;
}

}  // namespace vexa
