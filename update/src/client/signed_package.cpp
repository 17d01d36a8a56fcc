#include "update/client/signed_package.h"

#include <utility>

#include "base/net-buffers/packet.h"

namespace vexa {

void read_signed_package(netbuf package, construct_signed_parts& parts, std::string& signature) {
  netbuf extension;
  vexa_packet<netbuf>::pop(package, extension);
  vexa_packet<std::string>::pop(package, parts.digest);
  unsigned long long count = 0;
  vexa_packet<unsigned long long>::pop(package, count);
  // Every part takes bytes of the package, so a count beyond them ends in
  // the reader's error before it can grow the list without bound.
  for (unsigned long long i = 0; i < count; ++i) {
    construct_signed_parts::chunk chunk;
    bool has_data = false;
    vexa_packet<bool>::pop(package, has_data);
    if (has_data)
      vexa_packet<netbuf>::pop(package, chunk.data);
    else
      vexa_packet<std::string>::pop(package, chunk.md5);
    netbuf reserved;
    vexa_packet<netbuf>::pop(package, reserved);
    vexa_packet<bool>::pop(package, chunk.no_cache);
    parts.chunks.push_back(std::move(chunk));
  }
  parts.signature_type = 0;
  signature.clear();
  if (!extension.empty()) {
    netbuf reserved;
    vexa_packet<netbuf>::pop(extension, reserved);
    signature = reserved.to_string();
    int type = 0;
    vexa_packet<int>::pop(extension, type);
    parts.signature_type = type;
  }
}

}  // namespace vexa
