/*
 * Takes the TLS protocol range and cipher list from a connection's options and parses their
 * hexadecimal forms. load stores the texts; the two parsers are static and work on any text given
 * to them. One flag gates all three, and a text that does not start with "0x" is reported as not
 * parsed, so that the caller can treat it differently.
 */
#include "vexa-rpt/tls/conn_ssl_params.h"

#include <charconv>
#include <string_view>
#include <vector>

#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/text/version_interval.h"
#include "flags/item.h"

namespace vexa {
namespace {

flag::item flag_2021_07_05_LIB_1188_at_ssl_protocol_ciphers("2021-07-05 LIB-1188 at ssl protocol ciphers", false);

bool starts_with_hex_prefix(const std::string& text) { return text.starts_with("0x"); }

// A missing or empty option leaves out as it was, so an earlier value stands.
void take_option(std::string& out, const std::map<std::string, std::string>& options, const char* name) {
  auto found = options.find(name);
  if (found != options.end() && !found->second.empty()) out = found->second;
}

constexpr std::string_view cipher_separators = " ,;:\t\r\n";

constexpr int32_t bound_or_absent(unsigned long long value) {
  return value >= 0x10000 ? -1 : static_cast<int32_t>(value);
}

}  // namespace

void conn_ssl_params::load(const std::string& tag, const std::map<std::string, std::string>& options) {
  if (!flag_2021_07_05_LIB_1188_at_ssl_protocol_ciphers.enabled()) return;
  take_option(protocol, options, "ssl_protocol");
  take_option(ciphers, options, "ssl_ciphers");
  const errlog log("SSL params", true, &tag);
  log.log(fmt("protocol=[%1%] ciphers=[%2%]").add(protocol).add(ciphers).str());
}

std::pair<int32_t, int32_t> conn_ssl_params::parse_protocol(const std::string& protocol) {
  constexpr std::pair<int32_t, int32_t> absent{-1, -1};
  if (!flag_2021_07_05_LIB_1188_at_ssl_protocol_ciphers.enabled() || !starts_with_hex_prefix(protocol)) return absent;
  std::vector<std::pair<unsigned long long, unsigned long long>> intervals;
  // The returned pair can hold one interval only, so a text with several counts as absent.
  if (!decode_protocol_intervals(intervals, protocol) || intervals.size() != 1) return absent;
  return {bound_or_absent(intervals[0].first), bound_or_absent(intervals[0].second)};
}

// True means the text was in hexadecimal form, even if no id was reported.
bool conn_ssl_params::parse_ciphers(const std::string& ciphers, cipher_callback callback, void* context) {
  if (!flag_2021_07_05_LIB_1188_at_ssl_protocol_ciphers.enabled() || !starts_with_hex_prefix(ciphers)) return false;
  std::string_view rest(ciphers);
  while (!rest.empty()) {
    size_t end = rest.find_first_of(cipher_separators);
    std::string_view piece = rest.substr(0, end);
    // Without the npos test end + 1 would wrap to 0 and the loop would start over on the same
    // text.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!piece.starts_with("0x")) continue;
    uint32_t id = 0;
    auto [next, error] = std::from_chars(piece.data() + 2, piece.data() + piece.size(), id, 16);
    // A bare "0x" and a number beyond 32 bits are skipped; "0xC030, 0x9D" reports 0xC030 and then
    // 0x9D.
    if (error == std::errc() && next != piece.data() + 2) callback(context, id);
  }
  return true;
}

}  // namespace vexa
