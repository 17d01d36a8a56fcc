/*
 * Splits URLs into their parts and builds them back, percent-decoding and encoding on the way. The
 * url constructor peels off scheme, host and port, lets cgi_parse_path_param cut the rest, and
 * passes the still encoded query to cgi_parse_param. In the other direction, as_string and
 * get_http_path have cgi_get_param encode the parameters and cgi_make_path_param append path,
 * query and fragment. Parameters live in a sorted map, so their written order and repeated names
 * are not kept.
 */
#include "base/text/url.h"

#include <algorithm>
#include <vector>

#include "base/net/ip_address.h"
#include "base/text/encoding.h"
#include "base/text/text.h"

namespace vexa {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_letter(c) || is_ascii_digit(c); }

bool stays_literal(char c, urlencode_mode mode) {
  if (is_ascii_alnum(c) || c == '_') return true;
  return mode == urlencode_unreserved && (c == '-' || c == '.' || c == '~');
}

// Repeats until a pass changes nothing, because shortening a run of slashes can leave a new pair:
// "///" may first become "//".
void collapse_slashes_in(std::string& path) {
  while (replace_all(path, "//", "/")) {
  }
}

void add_leading_slash(std::string& path) {
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
}

}  // namespace

// With plus_for_space, "a b" gives "a+b"; otherwise the space is percent-encoded. A real '+' is
// escaped in both cases, so decoding can tell the two apart.
std::string urlencode(const std::string& text, urlencode_mode mode, bool plus_for_space) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == ' ' && plus_for_space) {
      out += '+';
    } else if (stays_literal(c, mode)) {
      out += c;
    } else {
      out += '%';
      xstd::push_hexchar(out, c);
    }
  }
  return out;
}

std::string urldecode(string_ref text, bool plus_is_space) {
  std::string out;
  out.reserve(static_cast<size_t>(text.size()));
  const char* at = text.data();
  const char* const end = at + text.size();
  while (at != end) {
    const char c = *at;
    if (c == '%') {
      // An escape needs the '%' and two more characters. Decoding stops at a shorter one and drops
      // it, so "ab%4" gives "ab".
      if (end - at < 3) break;
      out += xstd::pop_hexchar(at[1], at[2]);
      at += 3;
      continue;
    }
    out += (c == '+' && plus_is_space) ? ' ' : c;
    ++at;
  }
  return out;
}

// Adds to the map without clearing it; a later value replaces an earlier one, so "a=1&a=2" leaves
// "2". The raw text is split before the pieces are decoded, so "%26" inside a value does not end
// the pair.
void cgi_parse_param(std::map<std::string, std::string>& map, const std::string& text, char separator,
                     char key_value) {
  std::string key;
  std::string value;
  bool in_value = false;
  auto store = [&] {
    if (!key.empty()) map[urldecode(key, true)] = urldecode(value, true);
    key.clear();
    value.clear();
    in_value = false;
  };
  for (const char c : text) {
    if (c == separator) {
      store();
    } else if (c == key_value && !in_value) {
      // The first key_value character splits the pair and later ones are data: "a=b=c" gives a the
      // value "b=c".
      in_value = true;
    } else {
      (in_value ? value : key) += c;
    }
  }
  store();
}

std::map<std::string, std::string> cgi_parse_param(const std::string& text, char separator, char key_value) {
  std::map<std::string, std::string> map;
  cgi_parse_param(map, text, separator, key_value);
  return map;
}

std::string cgi_get_param(const std::map<std::string, std::string>& params, urlencode_mode mode) {
  std::vector<std::string> pairs;
  for (const auto& [key, value] : params) {
    if (!key.empty()) pairs.push_back(urlencode(key, mode, true) + "=" + urlencode(value, mode, true));
  }
  return join_tokens("&", pairs);
}

// Names already in the map keep their values, since emplace does not overwrite. Within the text
// itself the later duplicate wins, because it is first parsed into a map of its own.
void unpack_search_params(std::map<std::string, std::string>& map, const std::string& text) noexcept {
  try {
    for (auto& [key, value] : cgi_parse_param(text, '&', '=')) map.emplace(key, std::move(value));
  } catch (...) {
    // Only memory exhaustion can get here; the pairs added so far stay.
  }
}

// Each output may be null to skip it. The outputs are cleared before text is copied, so none of
// them may be the same string as text.
void cgi_parse_path_param(const std::string& text, std::string* path, std::string* query, std::string* fragment,
                          bool collapse_slashes) {
  if (path) path->clear();
  if (query) query->clear();
  if (fragment) fragment->clear();
  std::string rest = text;
  // The fragment is cut off before the search for '?', so "/a#b?c" has the fragment "b?c" and no
  // query.
  const size_t hash = rest.find('#');
  if (hash != std::string::npos) {
    if (fragment) *fragment = urldecode(string_ref(rest.data() + hash + 1, rest.size() - hash - 1), false);
    rest.erase(hash);
  }
  const size_t question = rest.find('?');
  if (question != std::string::npos) {
    if (path) *path = urldecode(string_ref(rest.data(), question), false);
    // The query stays encoded: decoding it here would turn an escaped '&' or '=' into a delimiter
    // for the later split.
    if (query) *query = rest.substr(question + 1);
  } else if (path) {
    *path = urldecode(rest, false);
  }
  if (path && collapse_slashes) collapse_slashes_in(*path);
}

void cgi_make_path_param(std::string* out, const std::string& path, const std::string& query,
                         const std::string& fragment, bool collapse_slashes, urlencode_mode mode) {
  if (!path.empty()) {
    std::string encoded = urlencode(path, mode, false);
    // urlencode escapes '/', so slashes are put back here, in either hex case. A path that holds
    // the literal characters "%2f" is not affected: its '%' was encoded too, and "%252f" contains
    // no "%2f".
    std::vector<std::pair<std::string, std::string>> literal = {{"%2f", "/"}, {"%2F", "/"}};
    if (mode == urlencode_strict) {
      literal.insert(literal.end(), {{"%2e", "."}, {"%2E", "."}, {"%2d", "-"}, {"%2D", "-"}, {"%5f", "_"},
                                     {"%5F", "_"}});
    }
    replace_all(encoded, literal, 1);
    if (collapse_slashes) collapse_slashes_in(encoded);
    *out += encoded;
  }
  if (!query.empty()) {
    *out += '?';
    *out += query;
  }
  if (!fragment.empty()) {
    *out += '#';
    *out += urlencode(fragment, mode, false);
  }
}

url::url(const std::string& text) {
  std::string rest = text;
  const size_t scheme_end = rest.find("://");
  if (scheme_end != std::string::npos) {
    bool scheme_bytes = true;
    for (size_t i = 0; i < scheme_end; ++i) {
      const char c = rest[i];
      if (!is_ascii_alnum(c) && c != '+' && c != '-' && c != '.') scheme_bytes = false;
    }
    if (scheme_bytes) {
      protocol = sanitize_protocol(rest.substr(0, scheme_end));
      rest.erase(0, scheme_end + 3);
    }
  }
  if (!protocol.empty()) {
    const size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    host = urldecode(string_ref(rest.data(), authority_end), true);
    rest.erase(0, authority_end);
    const size_t close = host.find(']');
    if (!host.empty() && host[0] == '[') {
      if (close != std::string::npos) {
        // For "[::1]:8080", close is 4 and six characters remain from there; three are the minimum
        // for ']', ':' and one digit. The port is read before the host is cut down to "::1",
        // because close indexes the uncut text.
        if (host.size() - close >= 3 && host[close + 1] == ':') port = stream_to_int(host.substr(close + 2));
        host = host.substr(1, close - 1);
      }
    } else if (const size_t colon = host.find(':'); colon != std::string::npos) {
      port = stream_to_int(host.substr(colon + 1));
      host.erase(colon);
    }
  }
  std::string query;
  cgi_parse_path_param(rest, &path, &query, &fragment, protocol != "file");
  cgi_parse_param(params, query, '&', '=');
}

// Backslashes are turned before the leading slash is checked, so "C:\dir" becomes "/C:/dir" and
// "\dir" gets no second slash.
url url::from_local_path(const std::string& local_path) {
  url result;
  result.protocol = "file";
  result.path = local_path;
  replace_all(result.path, "\\", "/");
  add_leading_slash(result.path);
  return result;
}

// Keeps the length: letters are lowered and a byte not allowed in its place becomes '-', so "3D_x"
// gives "-d-x".
std::string url::sanitize_protocol(const std::string& text) {
  std::string out = text;
  for (size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (is_ascii_letter(c)) {
      if (c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c - 'A' + 'a');
    } else if (i == 0 || !(is_ascii_digit(c) || c == '+' || c == '-' || c == '.')) {
      out[i] = '-';
    }
  }
  return out;
}

std::string url::escape_host(const std::string& text) {
  static const std::string kept = "-.:[]_~";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (is_ascii_alnum(c) || kept.find(c) != std::string::npos) {
      out += c;
    } else {
      out += '%';
      xstd::push_hexchar(out, c);
    }
  }
  return out;
}

bool url::relative() const { return protocol.empty() && host.empty() && port == 0; }

uint32_t url::resolve_port() const {
  if (port != 0) return port;
  const std::string scheme = sanitize_protocol(protocol);
  if (scheme == "http") return 80;
  if (scheme == "https") return 443;
  if (scheme == "ftp") return 21;
  return 0;
}

std::string url::get_http_path(urlencode_mode mode) const {
  std::string target_path = path;
  add_leading_slash(target_path);
  std::string out;
  cgi_make_path_param(&out, target_path, cgi_get_param(params, mode), fragment, true, mode);
  return out;
}

// The constructor strips the brackets of an IPv6 host; they return here so that a port can be told
// from the address.
std::string url::get_url_hostname() const { return ip_address::is_ipv6(host) ? "[" + host + "]" : host; }

std::string url::get_http_host() const {
  if (port == 0) return get_url_hostname();
  return get_url_hostname() + ":" + std::to_string(port);
}

std::string url::as_string(urlencode_mode mode) const {
  const std::string scheme = sanitize_protocol(protocol);
  std::string out;
  if (!scheme.empty()) out = scheme + "://";
  if (!host.empty()) {
    out += ip_address::is_ipv6(host) ? "[" + host + "]" : escape_host(host);
    // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) about
    // ":" + std::to_string(port) once it is inlined here.
    if (port != 0) {
      out += ':';
      out += std::to_string(port);
    }
  }
  const std::string query = cgi_get_param(params, mode);
  // A lone host "h" is printed without a trailing slash, but once there is a parameter, the path
  // gets its '/' and the text ends in "h/?x=1".
  const bool bare_authority = !out.empty() && path.empty() && query.empty() && fragment.empty();
  std::string shown_path = bare_authority ? std::string() : path;
  if (!bare_authority && !relative()) add_leading_slash(shown_path);
  cgi_make_path_param(&out, shown_path, query, fragment, scheme != "file", mode);
  return out;
}

std::string mailto::as_string() const {
  std::vector<std::string> parts;
  // Spaces are percent-encoded here because a '+' in a mailto link stands for itself.
  if (!subject.empty()) parts.push_back("subject=" + urlencode(subject, urlencode_strict, false));
  if (!body.empty()) parts.push_back("body=" + urlencode(body, urlencode_strict, false));
  std::string out = "mailto:" + to;
  if (!parts.empty()) {
    out += '?';
    out += join_tokens("&", parts);
  }
  return out;
}

}  // namespace vexa

namespace xstd {

std::string urldecode(const std::string& text) { return vexa::urldecode(text, true); }

}  // namespace xstd
