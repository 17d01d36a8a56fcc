#include "common/channels/peer_tls.h"

#include "flags/item.h"

namespace quor_lumvar {

namespace {

const flag::item g_remove_dh("2021-07-12 LIB-1189 remove dh", false);

// The Diffie-Hellman group of the session channel's TLS between the peers:
// the 2048-bit group of RFC 7919.
const char k_c2c_dh_parameters[] =
    "-----BEGIN DH PARAMETERS-----\n"
    "MIIBCAKCAQEA//////////+t+FRYortKmq/cViAnPTzx2LnFg84tNpWp4TZBFGQz\n"
    "+8yTnc4kmz75fS/jY2MMddj2gbICrsRhetPfHtXV/WVhJDP1H18GbtCFY2VVPe0a\n"
    "87VXE15/V8k1mE8McODmi3fipona8+/och3xWKE2rec1MKzKT0g6eXq8CrGCsyT7\n"
    "YdEIqUuyyOP7uWrat2DX9GgdT0Kj3jlN9K5W7edjcrsZCwenyO4KbXCeAvzhzffi\n"
    "7MA0BM0oNC9hkXL+nOmFg/+OTxIy7vKBg8P+OxtMb61zO7X8vC7CIAXFjvGDfRaD\n"
    "ssbzSibBsu/6iGtCOGEoXJf//////////wIBAg==\n"
    "-----END DH PARAMETERS-----\n";

}  // namespace

vexa::object<vexa::mbedtls_ctx> peer_tls_context(const std::string& certificate, const std::string& key, bool desk) {
  const vexa::object<vexa::mbedtls_ctx> context(new vexa::mbedtls_ctx("", ""));
  if (desk) {
    const std::string both = certificate + "\n" + key;
    context->use_cert(both, both, "");
    context->set_verify_peer(false);
  } else {
    context->use_trusted_ca(certificate, "");
  }
  if (!g_remove_dh.enabled()) context->use_dh_deprecated(k_c2c_dh_parameters);
  return context;
}

}  // namespace quor_lumvar
