#pragma once

#include <cstdint>
#include <string>

#include "base/net-buffers/netbuf.h"

// The binary field encoding of messages. Fields are appended at the end of
// a buffer and taken off the end, so they are read back in the reverse
// order of writing:
//   bool         'T' or 'F'
//   integers     the magnitude's bytes, least significant first and as few
//                as needed (none for 0), then a count byte; 0x80 is added
//                to the count for a negative value
//   byte strings the bytes, then their length as an integer field
//
// Every pop throws vexa::exception on a broken field: "error parsing
// packet" for a short, truncated or malformed field, "number too big to be
// stored in native variable" for a field too wide for or out of the range
// of the target type. After an error the rest of the buffer is not
// meaningful. On success the buffer is shorter by exactly the field.

namespace vexa {
// The description of a broken-packet exception.
extern const char packet_parse_e[];
}  // namespace vexa

template <typename T>
struct vexa_packet;

template <>
struct vexa_packet<bool> {
  static void push(netbuf& buffer, bool value);
  static void push(std::string& buffer, bool value);
  static void pop(netbuf& buffer, bool& value);
  static void pop(std::string& buffer, bool& value);
};

template <>
struct vexa_packet<int> {
  static void push(netbuf& buffer, int value);
  static void push(std::string& buffer, int value);
  static void pop(netbuf& buffer, int& value);
  static void pop(std::string& buffer, int& value);
};

template <>
struct vexa_packet<unsigned int> {
  static void push(netbuf& buffer, unsigned int value);
  static void push(std::string& buffer, unsigned int value);
  static void pop(netbuf& buffer, unsigned int& value);
  static void pop(std::string& buffer, unsigned int& value);
};

template <>
struct vexa_packet<unsigned short> {
  static void push(netbuf& buffer, unsigned short value);
  static void push(std::string& buffer, unsigned short value);
  static void pop(netbuf& buffer, unsigned short& value);
  static void pop(std::string& buffer, unsigned short& value);
};

template <>
struct vexa_packet<long> {
  static void push(netbuf& buffer, long value);
  static void pop(netbuf& buffer, long& value);
};

template <>
struct vexa_packet<unsigned long> {
  static void push(netbuf& buffer, unsigned long value);
  static void push(std::string& buffer, unsigned long value);
  static void pop(netbuf& buffer, unsigned long& value);
  static void pop(std::string& buffer, unsigned long& value);
};

template <>
struct vexa_packet<long long> {
  static void push(netbuf& buffer, long long value);
  static void pop(netbuf& buffer, long long& value);
};

template <>
struct vexa_packet<unsigned long long> {
  static void push(netbuf& buffer, unsigned long long value);
  static void pop(netbuf& buffer, unsigned long long& value);
};

// Written as the bytes and their length as unsigned long; the length reads
// back with any integer type wide enough.
template <>
struct vexa_packet<std::string> {
  static void push(netbuf& buffer, const std::string& value);
  static void push(std::string& buffer, const std::string& value);
  static void pop(netbuf& buffer, std::string& value);
  static void pop(std::string& buffer, std::string& value);
};

// C strings are written as their bytes (no terminator) and their length as
// int; they are read back as std::string.
template <>
struct vexa_packet<const char*> {
  static void push(netbuf& buffer, const char* value);
};

template <>
struct vexa_packet<char*> {
  static void push(netbuf& buffer, const char* value);
};

// The bytes are shared, not copied, both ways.
template <>
struct vexa_packet<netbuf> {
  static void push(netbuf& buffer, const netbuf& value);
  static void pop(netbuf& buffer, netbuf& value);
};

namespace vexa {

// Variable-length unsigned integers read from the front: 7 bits per byte,
// least significant group first, 0x80 set on every byte but the last; at
// most 10 bytes for a 64-bit value.
void vint_push(netbuf& buffer, uint64_t value, bool back);
constexpr int k_max_vint_size = 10;
// Writes value as a vint to out (room for k_max_vint_size bytes); returns
// the byte count. For callers that build frames in a buffer of their own.
int vint_write(uint64_t value, char* out);
// Reads a vint at the front without removing it. True with the value and
// its byte count when the number ends inside the buffer; false when the
// buffer ends first (value and count then hold what was read so far).
// Throws vexa::exception::function("vint_read_front") when the number goes
// on past bit 63.
bool vint_read_front(const netbuf& buffer, uint64_t& value, int& count);
// vint_read_front, removing the number on success.
bool vint_pop_front(netbuf& buffer, uint64_t& value);

// The payload (sharing its chunks) behind a 4-byte big-endian length.
netbuf packetize(const netbuf& payload);
// The 4-byte big-endian length header of packetize, written to out.
void packet_length_write(uint32_t length, char* out);
// When input starts with a complete frame: stores its payload in packet
// (sharing chunks), removes the frame from input and returns true.
// Otherwise false and nothing changes. The length is not capped here:
// transports apply their own frame limit before waiting for more bytes.
bool depacketize(netbuf* input, netbuf& packet);

}  // namespace vexa
