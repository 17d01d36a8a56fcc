#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace daemon_testing {

// A command body of string fields in writing order (the command last).
std::string request_of(const std::vector<std::string>& fields);
// The error text of a reply: its last field.
std::string error_of(std::string reply);
// bytes in upper-case hexadecimal, with separator between the bytes.
std::string hex(const std::string& bytes, const char* separator = "");
// The bytes of upper-case or lower-case hexadecimal text.
std::string from_hex(const std::string& text);

// The agent link's packet fields and frames, written here from the layout's
// rules rather than with the daemon's codec, so that a fault there is not
// mirrored in the tests that use these. A number is its magnitude's bytes,
// least significant first, then a count byte whose top bit marks a negative
// value; a text is its bytes, then its length as a number; a flag is 'T' or
// 'F'. Fields go on at the end and come off the end.
namespace wire {

std::string int_field(int64_t value);
std::string text_field(const std::string& text);
std::string bool_field(bool value);
// body behind its length as 4 bytes in host order.
std::string frame(const std::string& body);

// Takes fields off the end of a packet; throws std::runtime_error when the
// packet does not hold the field whole (or a flag is neither 'T' nor 'F').
class field_reader {
public:
  explicit field_reader(std::string packet) : packet_(std::move(packet)) {}

  int64_t number();
  std::string text();
  bool flag();
  bool empty() const { return packet_.empty(); }
  // What is left of the packet.
  const std::string& rest() const { return packet_; }

private:
  std::string packet_;
};

}  // namespace wire

}  // namespace daemon_testing
