#pragma once

#include <string>

#include "base/files/kv_file.h"

namespace vexa {

// Checks the RSA signature of a flat key-value file (base/kv_file.h).
//
// The signed text is made from the parsed map, not taken from the file:
// every entry but "signature", in key order, as key, "=", value and LF;
// then, when content is given, one NUL byte and the content (also an empty
// one). Its SHA-512 digest is checked as an RSASSA-PKCS1-v1_5 signature
// without DigestInfo against the Base64 value of "signature", under
// key_blob in the compact form of vexa-ssl/verify_rsa.h.
//
// True only when "signature" is there and verifies. A malformed key, a
// signature whose length is not the modulus length or a failed check gives
// false; a "signature" that is not valid Base64 throws the decoder's
// vexa::exception. Never logs; any thread.
//
// Like verify_rsa it is compiled into the plug-in runtime as well, for
// bundles that check signed files themselves (the daemon in the desktop
// bundle).
bool kv_verify(const std::string& key_blob, const kv_map& map, const std::string* content);

}  // namespace vexa
