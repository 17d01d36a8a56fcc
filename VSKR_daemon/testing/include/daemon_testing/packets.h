#pragma once

#include <string>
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

}  // namespace daemon_testing
