// Authentication challenges of a proxy or an origin server: each line of
// the input is the value of one authenticate field, answered as the
// tunnels answer them (Basic, Digest, NTLM); the input's bytes are also
// read as an NTLM challenge message.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/core/exception.h"
#include "vexa-rpt/http-tunnels/http_auth.h"
#include "vexa-rpt/http-tunnels/http_head.h"
#include "vexa-rpt/http-tunnels/ntlm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  xstd::http response;
  response.is_request = false;
  response.version = "HTTP/1.1";
  response.status = 407;
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string value = text.substr(at, end - at);
    response.fields["Proxy-Authenticate"].push_back(value);
    response.fields["WWW-Authenticate"].push_back(value);
    at = end + 1;
  }
  for (const bool proxy : {true, false}) {
    xnet::http_auth_challenges challenges;
    try {
      challenges = xnet::get_http_auth(response, proxy);
    } catch (const vexa::exception&) {
    }
    for (const bool auth_int : {false, true}) {
      xstd::http request = xstd::get_http_request("CONNECT", "relay.test:443", 1, 1);
      const auto digest = challenges.find("digest");
      if (digest != challenges.end() && xnet::can_digest_auth(digest->second, auth_int)) {
        try {
          xnet::set_digest_auth(request, proxy, digest->second, "alice", "secret", auth_int, "body");
        } catch (const vexa::exception&) {
        }
      }
    }
    xstd::http request = xstd::get_http_request("GET", "/x", 1, 1);
    try {
      xnet::set_ntlm_ff_auth3(request, proxy, response, "DOMAIN", "alice", "secret");
    } catch (const vexa::exception&) {
    }
  }
  nsNTLMAuthModule module;
  ntlm_module_init(module, std::string("DOMAIN"), std::string("alice"), std::string("secret"));
  (void)ntlm_make_token(module, data, size);
  return 0;
}
