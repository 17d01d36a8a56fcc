#pragma once

#include <string>

#include "base/core/object.h"
#include "vexa-ssl/mbedtls.h"

namespace quor_lumvar {

// The TLS context of a session channel between the two peers. The desk is
// the server with the relay's client-to-client certificate and key; the
// client trusts only that certificate, which is self-signed, so it is its
// own authority.
vexa::object<vexa::mbedtls_ctx> peer_tls_context(const std::string& certificate, const std::string& key, bool desk);

}  // namespace quor_lumvar
