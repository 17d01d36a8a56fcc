/*
 * Checks the signature held in a key-value map. The remaining entries are joined to one text,
 * hashed with SHA-512 together with the optional content, and the digest goes to verify_rsa with
 * the key.
 */
#include "vexa-ssl/kv_verify.h"

#include "base/text/encoding.h"
#include "base/text/hash.h"
#include "base/text/text.h"
#include "vexa-ssl/verify_rsa.h"

namespace vexa {

bool kv_verify(const std::string& key_blob, const kv_map& map, const std::string* content) {
  const auto found = map.find("signature");
  if (found == map.end()) return false;
  std::string signature = found->second;
  xstd::decode_base64(signature, xstd::base64_encoding);

  kv_map unsigned_map = map;
  unsigned_map.erase("signature");
  const std::string header = join_map(unsigned_map);
  // The payload is digested where it lies: it can be tens of megabytes.
  xstd::sha512 digest;
  digest.update(header.data(), header.size());
  if (content) {
    // One separator byte marks where the header ends. It is added for empty content too, so empty
    // content and a null pointer give different digests.
    digest.update("", 1);
    digest.update(content->data(), content->size());
  }
  const std::string hash = digest.finish();

  return verify_rsa(reinterpret_cast<const unsigned char*>(key_blob.data()), static_cast<int>(key_blob.size()),
                    reinterpret_cast<const unsigned char*>(signature.data()), static_cast<int>(signature.size()),
                    reinterpret_cast<const unsigned char*>(hash.data()), static_cast<int>(hash.size()));
}

}  // namespace vexa
