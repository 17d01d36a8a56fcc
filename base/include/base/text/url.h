#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/core/string_ref.h"

// Percent-encoding, the key=value&key=value parameter text and the parsed
// URL. All of it is pure byte-string work (UTF-8 is carried byte by byte)
// that may run on any thread. The parsers never report malformed outside
// text: a bad "%" sequence drops the rest of the text, a pair without a key
// is dropped, a port that is no number is no port (0), a scheme prefix with
// a foreign byte is no scheme.

namespace vexa {

// Which bytes stay literal when encoding; every other byte becomes "%" and
// two lowercase hex digits.
enum urlencode_mode {
  urlencode_strict = 0,      // ASCII letters, digits and "_"
  urlencode_unreserved = 1,  // ASCII letters, digits and "_", "-", ".", "~"
};

// With plus_for_space a space becomes "+"; otherwise it is encoded.
std::string urlencode(const std::string& text, urlencode_mode mode, bool plus_for_space);

// "%" and two hex digits give their byte (a non-hex digit counts as 0); a
// "%" with fewer than two bytes after it ends the result. With plus_is_space
// "+" gives a space.
std::string urldecode(string_ref text, bool plus_is_space);

// Parameter text: pairs split at separator, key and value at the first
// key_value byte of a pair, both percent-decoded with "+" as space. A later
// pair replaces an earlier one with the same key; a pair without key_value
// has an empty value; a pair whose raw key is empty is dropped.
std::map<std::string, std::string> cgi_parse_param(const std::string& text, char separator = '&',
                                                    char key_value = '=');
// The same, storing the pairs into map (other entries stay).
void cgi_parse_param(std::map<std::string, std::string>& map, const std::string& text, char separator = '&',
                     char key_value = '=');

// key=value pairs of the entries with a non-empty key, in key order, both
// encoded in mode with "+" for a space, joined with "&".
std::string cgi_get_param(const std::map<std::string, std::string>& params, urlencode_mode mode);

// Adds the pairs of the parameter text whose keys map does not hold yet;
// existing values stay. Never throws.
void unpack_search_params(std::map<std::string, std::string>& map, const std::string& text) noexcept;

// Splits a path text at the first "#" (fragment, decoded) and then the first
// "?" (path before it, decoded; query after it, raw). "+" stays "+". Null
// outputs are skipped; the others are cleared first. With collapse_slashes
// every run of "/" in the path becomes one.
void cgi_parse_path_param(const std::string& text, std::string* path, std::string* query, std::string* fragment,
                          bool collapse_slashes);

// Appends to *out (which the caller passes empty): the encoded path with "/"
// literal (in strict mode also ".", "-" and "_"), "?" + query as given (the
// caller encodes it) and "#" + the encoded fragment, each only when not
// empty.
void cgi_make_path_param(std::string* out, const std::string& path, const std::string& query,
                         const std::string& fragment, bool collapse_slashes, urlencode_mode mode);

// A parsed URL. There is no user-information part: text before an at sign
// in the authority stays in host.
class url {
public:
  url() = default;
  // Parses text; malformed parts are absorbed as described at the top.
  explicit url(const std::string& text);

  // protocol "file" and the path with "\" turned into "/" and a leading "/".
  static url from_local_path(const std::string& path);
  // ASCII letters lower-cased; digits, "+", "-", "." kept when not first;
  // every other byte "-". Keeps the length.
  static std::string sanitize_protocol(const std::string& text);
  // Bytes other than ASCII letters, digits and "-.:[]_~" percent-encoded.
  static std::string escape_host(const std::string& text);

  // No protocol, no host and no port.
  bool relative() const;
  // port, or the protocol's default (http 80, https 443, ftp 21, else 0).
  uint32_t resolve_port() const;
  // The request target: path with a leading "/", query and fragment.
  std::string get_http_path(urlencode_mode mode) const;
  // host, in brackets when it is an IPv6 address.
  std::string get_url_hostname() const;
  // get_url_hostname and ":port" when there is a port.
  std::string get_http_host() const;
  std::string as_string(urlencode_mode mode) const;

  std::string protocol;  // lower-cased scheme without "://"
  std::string host;      // decoded; IPv6 without brackets
  uint32_t port = 0;     // 0: none given
  std::string path;      // decoded
  std::map<std::string, std::string> params;  // decoded query, one value per key
  std::string fragment;  // decoded text after "#"
};

// A mail link.
struct mailto {
  std::string to;
  std::string subject;
  std::string body;

  // "mailto:" + to, then "?subject=..&body=.." for the non-empty ones.
  std::string as_string() const;
};

}  // namespace vexa

namespace xstd {

// vexa::urldecode(text, true).
std::string urldecode(const std::string& text);

}  // namespace xstd
