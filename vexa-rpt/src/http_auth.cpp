#include "vexa-rpt/http_auth.h"

#include <vector>

#include "base/crypto_random.h"
#include "base/encoding.h"
#include "base/sysquery.h"
#include "base/xstd.h"

namespace xnet {

namespace {

// Every Digest answer is the first use of its nonce.
const char digest_nonce_count[] = "00000001";
constexpr int digest_cnonce_bytes = 16;

[[noreturn]] void parse_error() { xstd::raise_located_error("/xnet/http_auth/parse", "Parse error"); }

std::string md5_hex(const std::string& text) { return xstd::hexcode(vexa::get_md5(text)); }

// Reads "name=value, name="quoted value"" pairs into params.
void parse_params(std::string rest, http_auth_params& params) {
  while (!rest.empty()) {
    const size_t equals = rest.find('=');
    if (equals == std::string::npos) parse_error();
    const std::string name = xstd::lc(rest.substr(0, equals));
    rest.erase(0, equals + 1);
    if (rest.empty()) {
      params[name] = "";
      return;
    }
    std::string value;
    if (rest[0] == '"') {
      const size_t close = rest.find('"', 1);
      if (close == std::string::npos) parse_error();
      value = rest.substr(1, close - 1);
      rest.erase(0, close + 1);
      if (!rest.empty()) {
        if (rest[0] != ',') parse_error();
        rest.erase(0, 1);
      }
    } else {
      const size_t comma = rest.find(',');
      value = rest.substr(0, comma);
      rest.erase(0, comma == std::string::npos ? rest.size() : comma + 1);
    }
    params[name] = value;
    if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
  }
}

void parse_challenge(const std::string& value, http_auth_challenges& challenges) {
  const size_t space = value.find(' ');
  if (space == std::string::npos) {
    challenges[xstd::lc(value)];
    return;
  }
  parse_params(value.substr(space + 1), challenges[xstd::lc(value.substr(0, space))]);
}

std::string param(const http_auth_params& params, const std::string& name) {
  const auto found = params.find(name);
  return found == params.end() ? std::string() : found->second;
}

std::vector<std::string> qop_pieces(const http_auth_params& params) {
  return xstd::split(",", xstd::lc(param(params, "qop")));
}

std::string quoted(const std::string& name, const std::string& value) { return name + "=\"" + value + "\""; }

}  // namespace

std::string get_field_authenticate(bool proxy) { return proxy ? "Proxy-Authenticate" : "WWW-Authenticate"; }

std::string get_field_authorization(bool proxy) { return proxy ? "Proxy-Authorization" : "Authorization"; }

http_auth_challenges get_http_auth(const xstd::http& response, bool proxy) {
  const std::string wanted = xstd::lc(get_field_authenticate(proxy));
  http_auth_challenges challenges;
  for (const auto& [name, values] : response.fields) {
    if (xstd::lc(name) != wanted) continue;
    for (const std::string& value : values) parse_challenge(value, challenges);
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

  std::string value = "Digest " + quoted("username", user) + ", " + quoted("realm", realm);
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
