#include "desktop/proxy/stream_process.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/errlog.h"
#include "vskr_x11/permissions.h"

namespace vskr::proxy {
namespace {

const vexa::errlog g_log("proxy");

// The launcher hands the entry no arguments, so the process's own list is
// read where the kernel keeps it.
std::vector<std::string> own_arguments() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = std::min(text.find('\0', start), text.size());
    arguments.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return arguments;
}

std::string joined(const std::vector<std::string>& arguments) {
  std::string text;
  for (const std::string& argument : arguments) {
    if (!text.empty()) text += ' ';
    text += argument;
  }
  return text;
}

// The argument after option, when option is there and not last.
std::optional<std::string> value_after(const std::vector<std::string>& arguments, const char* option) {
  const auto found = std::find(arguments.begin(), arguments.end(), option);
  if (found == arguments.end() || std::next(found) == arguments.end()) return std::nullopt;
  return *std::next(found);
}

bool has(const std::vector<std::string>& arguments, const char* option) {
  return std::find(arguments.begin(), arguments.end(), option) != arguments.end();
}

// A whole decimal number that fits the packed form's int, or nothing.
std::optional<int> packed_code(const std::string& text) {
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return int(value);
}

int request_permissions(const std::vector<std::string>& arguments) {
  bool accessibility = true, screen_recording = true, full_disk_access = true;
  if (const std::optional<std::string> value = value_after(arguments, "-request-permissions")) {
    const std::optional<int> code = packed_code(*value);
    if (!code || !vskr::x11::permissions_from_code(*code, accessibility, screen_recording, full_disk_access))
      return 0;
  }
  vskr::x11::request_permissions(accessibility, screen_recording, full_disk_access);
  return 0;
}

}  // namespace

int stream_process_main() {
  const std::vector<std::string> arguments = own_arguments();
  g_log.log_fmt_s("arguments: %1%", joined(arguments));
  if (has(arguments, "-check-permissions")) return vskr::x11::permissions_to_code();
  if (has(arguments, "-request-permissions")) return request_permissions(arguments);
  g_log.log("no remote target specified");
  return 541;
}

}  // namespace vskr::proxy
