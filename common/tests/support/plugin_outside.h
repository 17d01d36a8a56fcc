#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <string>

#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "common/plugin-host/plugin_abi.h"

// What the host sees of a plug-in from outside: the descriptor its
// descriptor function hands out and the names its bundle exports.

namespace plugin_outside {

struct descriptor {
  quorjson::element tree;
  // Bytes in front of the value that decoding left; a sound descriptor is
  // one value and leaves none.
  int32_t left = 0;
};

// The descriptor as the host reads it, from the bytes' end. Throws the
// codec's vexa::exception when they hold no value.
inline descriptor decode_descriptor(plugin_abi::plugin_info_function info) {
  int32_t length = 0;
  const char* bytes = info(&length);
  netbuf packet;
  if (bytes && length > 0) packet.append(bytes, length);
  descriptor decoded;
  decoded.tree.pop(packet, false);
  decoded.left = packet.size();
  return decoded;
}

// The names a shared library exports, as `nm -D --defined-only` lists
// them; nothing when nm could not list the library.
inline std::optional<std::set<std::string>> exported_names(const std::string& library) {
  FILE* listing = ::popen(("nm -D --defined-only '" + library + "'").c_str(), "r");
  if (!listing) return std::nullopt;
  std::set<std::string> names;
  char line[1024];
  while (std::fgets(line, sizeof line, listing)) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    names.insert(text.substr(text.rfind(' ') + 1));
  }
  if (::pclose(listing) != 0) return std::nullopt;
  return names;
}

}  // namespace plugin_outside
