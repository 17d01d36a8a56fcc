#pragma once

#include <string>

#include "base/net-buffers/netbuf.h"
#include "update/cache/signed_parts.h"

namespace vexa {

// Reads the signed program package of a download (the bytes of all its
// "data" events) into parts: the part list, the digest of the whole and,
// from the package's extension, the signature type and the signature of
// the digest. An empty extension leaves the type 0 and no signature.
// Throws vexa::exception ("error parsing packet") for a damaged package.
void read_signed_package(netbuf package, construct_signed_parts& parts, std::string& signature);

}  // namespace vexa
