#pragma once

#include <mbedtls/ssl.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vexa {

// What every TLS context starts from. A plain record: contexts copy what
// they need and keep no reference to it, so the pointed-to list and text
// only have to live until the context is made.
struct ssl_configuration_common {
  // TLS 1.0 and up, no upper bound; the suites are the explicit list
  // ssl_ciphers_tls10 or, with the short hex code suites fix off, the
  // default cipher string.
  ssl_configuration_common();

  // (major << 8) | minor, 0x0300 SSL 3.0 to 0x0303 TLS 1.2; negative: not set.
  int32_t minimum_protocol;
  int32_t maximum_protocol;
  // Zero-terminated suite ids in preference order, not owned; null means
  // that cipher_string applies.
  const int32_t* cipher_ids;
  // A cipher string (see mbedtls_openssl_ciphers), not owned.
  std::string_view cipher_string;
};

// The default cipher string of contexts over netmt connections.
inline constexpr std::string_view ssl_default_cipher_string = "HIGH:MEDIUM:!aNULL:!eNULL:!SSLv2:!SSLv3:@STRENGTH";

// Zero-terminated suite lists, fixed for the life of the process. The TLS
// 1.3 ids lead them although the library negotiates at most TLS 1.2;
// contexts drop the ids that the library does not know.
extern const int32_t* const ssl_ciphers_tls10;  // 24 suites
extern const int32_t* const ssl_ciphers_tls12;  // 17 suites
extern const int32_t* const ssl_ciphers_tls13;  // 3 suites

// Rows of the table that mbedtls_openssl_ciphers selects from, and the room
// its output needs (every row and the terminator).
inline constexpr size_t ssl_cipher_table_rows = 63;
inline constexpr size_t ssl_cipher_list_room = ssl_cipher_table_rows + 1;

// Refuses a protocol bound (name "minimum_protocol" or "maximum_protocol")
// outside SSL 3.0..TLS 1.2 with vexa::exception "invalid SSL <name>: 0x<hex>"
// when check is set; with check off every value passes.
void check_ssl_protocol_version(bool check, const char* name, int32_t value);

// Applies the bounds that are not negative to conf as major = value >> 8,
// minor = value & 0xFF, each after check_ssl_protocol_version.
void apply_ssl_protocol_bounds(mbedtls_ssl_config& conf, int32_t minimum, int32_t maximum, bool check);

// The ids of the zero-terminated list that the library knows, in order,
// then 0.
std::vector<int32_t> known_ssl_ciphersuites(const int32_t* ids);

// ssl_cipher_list_room values: the suites that the cipher string selects,
// then zeros.
std::vector<int32_t> ssl_ciphersuites_from_string(const char* text);

}  // namespace vexa

// Evaluates the OpenSSL-style cipher string text (zero-terminated) and
// writes the selected suite ids in result order to out, then 0; out has room
// for vexa::ssl_cipher_list_room values. Never fails: words that name no
// class and no suite select nothing, so an unusable text gives only the
// terminator.
//
// Tokens are separated by blanks, "," and ":". "@STRENGTH" sorts the result
// strongest first; "!S" removes S and keeps it out for later tokens; "-S"
// only removes it; "+S" moves the rows of S to the end; any other token
// appends its rows. "A+B" selects the rows of A that are also in B.
extern "C" void mbedtls_openssl_ciphers(int32_t* out, const char* text);
