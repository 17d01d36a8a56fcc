#include "daemon_testing/packets.h"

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

}  // namespace daemon_testing
