#include "vexa-rpt/http-tunnels/http_auth.h"

#include <cctype>
#include <cstring>
#include <vector>

#include "base/core/crypto_random.h"
#include "base/core/xstd.h"
#include "base/system/sysquery.h"
#include "base/text/encoding.h"

namespace xnet {

namespace {

// Every Digest answer is the first use of its nonce.
const char digest_nonce_count[] = "00000001";
constexpr int digest_cnonce_bytes = 16;

[[noreturn]] void parse_error() { xstd::raise_located_error("/xnet/http_auth/parse", "Parse error"); }

std::string md5_hex(const std::string& text) { return xstd::hexcode(vexa::get_md5(text)); }

// Reads one authenticate field value: a list of challenges, each a scheme
// followed by either a token68 (NTLM and Negotiate tokens) or a list of
// name=value parameters. Commas separate both the challenges and the
// parameters, so a comma followed by a name and "=" continues the
// parameters and a comma followed by anything else starts a challenge.
class challenge_reader {
public:
  explicit challenge_reader(const std::string& text) : text_(text) {}

  void read_into(http_auth_challenges& challenges) {
    for (;;) {
      skip_separators();
      if (at_end()) return;
      const std::string scheme = token();
      if (scheme.empty()) parse_error();
      http_auth_params& params = challenges[xstd::lc(scheme)];
      const bool spaced = skip_blanks();
      if (at_end() || peek() == ',') continue;
      if (!spaced) parse_error();
      if (token68_follows()) {
        params[""] = token68();
        continue;
      }
      if (!read_params(params)) return;
    }
  }

private:
  static bool is_tchar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c));
  }
  static bool is_token68_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || (c != 0 && std::strchr("-._~+/", c));
  }
  static bool is_blank(char c) { return c == ' ' || c == '\t'; }

  bool at_end() const { return at_ == text_.size(); }
  char peek() const { return text_[at_]; }

  bool skip_blanks() {
    const size_t from = at_;
    while (!at_end() && is_blank(peek())) ++at_;
    return at_ != from;
  }
  void skip_separators() {
    while (!at_end() && (is_blank(peek()) || peek() == ',')) ++at_;
  }

  std::string token() {
    const size_t from = at_;
    while (!at_end() && is_tchar(peek())) ++at_;
    return text_.substr(from, at_ - from);
  }

  // Characters of the token68 set, then "=" padding, then the end of the
  // challenge.
  bool token68_follows() const {
    size_t end = at_;
    while (end < text_.size() && is_token68_char(text_[end])) ++end;
    if (end == at_) return false;
    while (end < text_.size() && text_[end] == '=') ++end;
    while (end < text_.size() && is_blank(text_[end])) ++end;
    return end == text_.size() || text_[end] == ',';
  }
  std::string token68() {
    const size_t from = at_;
    while (!at_end() && (is_token68_char(peek()) || peek() == '=')) ++at_;
    return text_.substr(from, at_ - from);
  }

  // After a comma: a name and "=" mean one more parameter.
  bool param_follows() const {
    size_t end = at_;
    while (end < text_.size() && is_tchar(text_[end])) ++end;
    if (end == at_) return false;
    while (end < text_.size() && is_blank(text_[end])) ++end;
    return end < text_.size() && text_[end] == '=';
  }

  // A quoted value loses its quotes and the backslashes of its escapes; any
  // other value runs to the next blank or comma. It is taken even when it is
  // no token, as proxies write nonces and the like unquoted.
  std::string value() {
    if (!at_end() && peek() == '"') {
      std::string out;
      for (++at_;; ++at_) {
        if (at_end()) parse_error();
        char c = peek();
        if (c == '"') break;
        if (c == '\\') {
          if (++at_ == text_.size()) parse_error();
          c = peek();
        }
        out += c;
      }
      ++at_;
      return out;
    }
    const size_t from = at_;
    while (!at_end() && peek() != ',' && peek() != '"' && !is_blank(peek())) ++at_;
    return text_.substr(from, at_ - from);
  }

  // The parameters of one challenge; false when they end the value.
  bool read_params(http_auth_params& params) {
    for (;;) {
      const std::string name = token();
      if (name.empty()) parse_error();
      skip_blanks();
      if (at_end() || peek() != '=') parse_error();
      ++at_;
      skip_blanks();
      params[xstd::lc(name)] = value();
      skip_blanks();
      if (at_end()) return false;
      if (peek() != ',') parse_error();
      skip_separators();
      if (at_end()) return false;
      if (!param_follows()) return true;
    }
  }

  const std::string& text_;
  size_t at_ = 0;
};

std::string param(const http_auth_params& params, const std::string& name) {
  const auto found = params.find(name);
  return found == params.end() ? std::string() : found->second;
}

std::vector<std::string> qop_pieces(const http_auth_params& params) {
  return xstd::split(",", xstd::lc(param(params, "qop")));
}

// The values taken from the challenge arrive unescaped, so they may hold
// the two characters that a quoted string has to escape.
std::string quoted(const std::string& name, const std::string& value) {
  std::string out = name + "=\"";
  for (const char c : value) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string get_field_authenticate(bool proxy) { return proxy ? "Proxy-Authenticate" : "WWW-Authenticate"; }

std::string get_field_authorization(bool proxy) { return proxy ? "Proxy-Authorization" : "Authorization"; }

http_auth_challenges get_http_auth(const xstd::http& response, bool proxy) {
  const std::string wanted = xstd::lc(get_field_authenticate(proxy));
  http_auth_challenges challenges;
  for (const auto& [name, values] : response.fields) {
    if (xstd::lc(name) != wanted) continue;
    for (const std::string& value : values) challenge_reader(value).read_into(challenges);
  }
  return challenges;
}

void set_basic_auth(xstd::http& request, bool proxy, const std::string& user, const std::string& password) {
  if (user.find(':') != std::string::npos)
    xstd::raise_located_error("/xnet/set_basic_auth", "Username cannot contain ':'");
  const std::string credentials = user + ":" + password;
  request.set_field(get_field_authorization(proxy),
                    "Basic " + xstd::encode_base64(credentials.data(), credentials.size(), xstd::base64_encoding)
                                   .to_string());
}

bool can_digest_auth(const http_auth_params& params, bool allow_auth_int) {
  const std::string algorithm = xstd::lc(param(params, "algorithm"));
  if (!algorithm.empty() && algorithm != "md5" && algorithm != "md5-sess") return false;
  const std::vector<std::string> qops = qop_pieces(params);
  if (qops.empty()) return algorithm != "md5-sess";
  for (const std::string& qop : qops)
    if (qop == "auth" || (allow_auth_int && qop == "auth-int")) return true;
  return false;
}

void set_digest_auth(xstd::http& request, bool proxy, const http_auth_params& params, const std::string& user,
                     const std::string& password, bool allow_auth_int, const std::string& body) {
  if (user.find('"') != std::string::npos)
    xstd::raise_located_error("/xnet/set_digest_auth", "Username cannot contain double quote");
  if (!can_digest_auth(params, allow_auth_int))
    xstd::raise_located_error("/xnet/set_digest_auth", "Cannot perform digest authorization");

  const std::vector<std::string> qops = qop_pieces(params);
  std::string qop;
  for (const std::string& piece : qops)
    if (piece == "auth") qop = "auth";
  if (allow_auth_int)
    for (const std::string& piece : qops)
      if (piece == "auth-int") qop = "auth-int";

  const std::string nonce = param(params, "nonce");
  const bool sess = xstd::lc(param(params, "algorithm")) == "md5-sess";
  const std::string cnonce = qop.empty() ? std::string() : xstd::hexcode(xstd::get_random_bytes(digest_cnonce_bytes));
  const std::string body_hash = qop == "auth-int" ? md5_hex(body) : std::string();
  const std::string& uri = request.uri;
  const std::string realm = param(params, "realm");

  const std::string ha1 = digest_ha1(user, realm, password, sess, nonce, cnonce);
  const std::string ha2 = digest_ha2(request.method, uri, qop == "auth-int", body_hash);
  const std::string response = digest_response(ha1, ha2, nonce, qop, digest_nonce_count, cnonce);

  // The user goes out as typed; it cannot hold a double quote.
  std::string value = "Digest username=\"" + user + "\", " + quoted("realm", realm);
  if (!qop.empty()) value += ", " + quoted("qop", qop);
  value += ", " + quoted("algorithm", sess ? "MD5-sess" : "MD5");
  value += ", " + quoted("uri", uri) + ", " + quoted("nonce", nonce);
  if (!qop.empty()) value += ", nc=" + std::string(digest_nonce_count) + ", " + quoted("cnonce", cnonce);
  value += ", " + quoted("response", response);
  if (const auto opaque = params.find("opaque"); opaque != params.end()) value += ", " + quoted("opaque", opaque->second);
  if (const auto charset = params.find("charset"); charset != params.end()) value += ", charset=" + charset->second;
  request.set_field(get_field_authorization(proxy), value);
}

std::string digest_ha1(const std::string& user, const std::string& realm, const std::string& password, bool sess,
                       const std::string& nonce, const std::string& cnonce) {
  std::string digest = vexa::get_md5(user + ":" + realm + ":" + password);
  if (sess) digest = vexa::get_md5(xstd::hexcode(digest) + ":" + nonce + ":" + cnonce);
  return xstd::hexcode(digest);
}

std::string digest_ha2(const std::string& method, const std::string& uri, bool auth_int,
                       const std::string& body_hash) {
  std::string text = method + ":" + uri;
  if (auth_int) text += ":" + body_hash;
  return md5_hex(text);
}

std::string digest_response(const std::string& ha1, const std::string& ha2, const std::string& nonce,
                            const std::string& qop, const std::string& nc, const std::string& cnonce) {
  std::string text = ha1 + ":" + nonce;
  if (!qop.empty()) text += ":" + nc + ":" + cnonce + ":" + qop;
  return md5_hex(text + ":" + ha2);
}

}  // namespace xnet
