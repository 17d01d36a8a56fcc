#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace vexa {

// The TLS restrictions of one connection: the connect options
// "ssl_protocol" and "ssl_ciphers". Everything here does something only
// while the fix "2021-07-05 LIB-1188 at ssl protocol ciphers" is on; with it
// off the texts stay empty and both parsers report that nothing is given.
class conn_ssl_params {
public:
  // Takes the two options when they are present and not empty and logs
  // them, prefixed with tag.
  void load(const std::string& tag, const std::map<std::string, std::string>& options);

  // "0x" followed by one version interval, «0x0301-0x0303» or «0x0303»
  // (bounds in either order, hexadecimal after "0x", else decimal). Returns
  // (lowest, highest) version; -1 for a bound that is not given. Anything
  // that is not exactly one interval gives (-1, -1), and so does each bound
  // of 0x10000 or more.
  static std::pair<int32_t, int32_t> parse_protocol(const std::string& protocol);

  using cipher_callback = void (*)(void* context, uint32_t id);
  // A text that starts with "0x" is a list of suite ids, "0x" and hex
  // digits each, separated by blanks, tabs, line ends, ",", ";" or ":";
  // callback gets every id in text order and true is returned. Pieces
  // without "0x", without digits, or whose number does not fit in 32 bits
  // are skipped. Any other text is a cipher string: false, no call.
  static bool parse_ciphers(const std::string& ciphers, cipher_callback callback, void* context);

  std::string protocol;
  std::string ciphers;
};

}  // namespace vexa
