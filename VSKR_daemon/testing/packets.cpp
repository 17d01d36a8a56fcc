#include "daemon_testing/packets.h"

#include <stdexcept>

#include "base/net-buffers/packet.h"

namespace daemon_testing {

std::string request_of(const std::vector<std::string>& fields) {
  std::string body;
  for (const std::string& field : fields) vexa_packet<std::string>::push(body, field);
  return body;
}

std::string error_of(std::string reply) {
  std::string error;
  vexa_packet<std::string>::pop(reply, error);
  return error;
}

std::string hex(const std::string& bytes, const char* separator) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (const unsigned char c : bytes) {
    if (!text.empty()) text += separator;
    text += digits[c >> 4];
    text += digits[c & 15];
  }
  return text;
}

std::string from_hex(const std::string& text) {
  std::string bytes;
  for (size_t at = 0; at + 1 < text.size(); at += 2) bytes += char(std::stoi(text.substr(at, 2), nullptr, 16));
  return bytes;
}

namespace wire {

std::string int_field(int64_t value) {
  const bool negative = value < 0;
  uint64_t magnitude = negative ? 0ULL - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  std::string bytes;
  for (; magnitude != 0; magnitude >>= 8) bytes += static_cast<char>(magnitude & 0xFF);
  return bytes + static_cast<char>(bytes.size() | (negative ? 0x80 : 0));
}

std::string text_field(const std::string& text) { return text + int_field(static_cast<int64_t>(text.size())); }

std::string bool_field(bool value) { return value ? "T" : "F"; }

std::string frame(const std::string& body) {
  const uint32_t length = static_cast<uint32_t>(body.size());
  return std::string(reinterpret_cast<const char*>(&length), sizeof length) + body;
}

int64_t field_reader::number() {
  if (packet_.empty()) throw std::runtime_error("short packet");
  const unsigned char last = static_cast<unsigned char>(packet_.back());
  const size_t count = last & 0x7F;
  if (count > 8 || packet_.size() < count + 1) throw std::runtime_error("bad count");
  const size_t start = packet_.size() - 1 - count;
  uint64_t magnitude = 0;
  for (size_t i = count; i > 0; --i) magnitude = (magnitude << 8) | static_cast<unsigned char>(packet_[start + i - 1]);
  packet_.resize(start);
  // Negated as unsigned: no magnitude a packet holds overflows.
  return static_cast<int64_t>((last & 0x80) != 0 ? 0ULL - magnitude : magnitude);
}

std::string field_reader::text() {
  const int64_t length = number();
  if (length < 0 || static_cast<uint64_t>(length) > packet_.size()) throw std::runtime_error("bad length");
  std::string value = packet_.substr(packet_.size() - static_cast<size_t>(length));
  packet_.resize(packet_.size() - static_cast<size_t>(length));
  return value;
}

bool field_reader::flag() {
  if (packet_.empty() || (packet_.back() != 'T' && packet_.back() != 'F')) throw std::runtime_error("bad flag");
  const bool value = packet_.back() == 'T';
  packet_.pop_back();
  return value;
}

}  // namespace wire

}  // namespace daemon_testing
