#pragma once

#include <string>

#include "base/json/json.h"

namespace quorjson {

// Checks the RSA signature of a JSON document. The signed text is the
// document without its top-level "signature" member, written as compact
// JSON (element::to_javascript: no white space, members in byte order of
// their names); its SHA-512 digest is checked as an RSASSA-PKCS1-v1_5
// signature without DigestInfo against the Base64 value of "signature",
// under key_blob in the compact form of vexa-ssl/verify_rsa.h.
//
// True only when the signature is there, decodes and verifies; a signature
// that is not as long as the modulus fails before any RSA operation. A
// missing or undecodable signature is logged ("json_verify"). Never throws;
// any thread.
bool json_verify(const element& document, const std::string& key_blob);

}  // namespace quorjson
