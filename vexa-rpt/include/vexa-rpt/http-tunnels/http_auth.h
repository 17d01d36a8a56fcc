#pragma once

#include <map>
#include <string>

#include "vexa-rpt/http-tunnels/http_head.h"

// HTTP authentication challenges and the Basic and Digest answers (Digest
// with MD5 and MD5-sess). Stateless: the caller picks the scheme. proxy
// chooses the proxy field names over the origin server's. Any thread.

namespace xnet {

// Parameter name (lower-cased) to value (as received, quotes and the
// backslashes of their escapes removed). A parameter present with an empty
// value is an entry with "". A challenge that carries a token68 instead of
// parameters (an NTLM or Negotiate token) keeps it under the empty name.
using http_auth_params = std::map<std::string, std::string>;
// Scheme name (lower-cased) to its parameters. A scheme offered in several
// challenges collects the parameters of all of them, later values winning.
using http_auth_challenges = std::map<std::string, http_auth_params>;

// "Proxy-Authenticate" or "WWW-Authenticate".
std::string get_field_authenticate(bool proxy);
// "Proxy-Authorization" or "Authorization".
std::string get_field_authorization(bool proxy);

// Every challenge of every authenticate field, each field value read as a
// comma-separated list of challenges ("Negotiate, NTLM", "NTLM, Basic
// realm=x"), blanks around commas and "=" ignored; an unquoted value runs
// to the next blank or comma. Throws "/xnet/http_auth/parse:Parse error"
// for a challenge that does not start with a scheme name, a first
// parameter without "=", a quoted value without its closing quote or
// anything but a comma after a value; nothing of the set is returned then.
http_auth_challenges get_http_auth(const xstd::http& response, bool proxy);

// Throws "/xnet/set_basic_auth:Username cannot contain ':'" and leaves the
// request unchanged when user holds a colon.
void set_basic_auth(xstd::http& request, bool proxy, const std::string& user, const std::string& password);

// Whether set_digest_auth can answer the "digest" challenge's parameters.
bool can_digest_auth(const http_auth_params& params, bool allow_auth_int);

// Throws "/xnet/set_digest_auth:Username cannot contain double quote" or
// "/xnet/set_digest_auth:Cannot perform digest authorization" and leaves
// the request unchanged. body is hashed only for qop auth-int.
void set_digest_auth(xstd::http& request, bool proxy, const http_auth_params& params, const std::string& user,
                     const std::string& password, bool allow_auth_int, const std::string& body);

// The Digest hashes, each as 32 lower-case hex characters.
std::string digest_ha1(const std::string& user, const std::string& realm, const std::string& password, bool sess,
                       const std::string& nonce, const std::string& cnonce);
std::string digest_ha2(const std::string& method, const std::string& uri, bool auth_int,
                       const std::string& body_hash);
std::string digest_response(const std::string& ha1, const std::string& ha2, const std::string& nonce,
                            const std::string& qop, const std::string& nc, const std::string& cnonce);

}  // namespace xnet
