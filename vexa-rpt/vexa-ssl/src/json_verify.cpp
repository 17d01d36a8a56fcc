#include "vexa-ssl/json_verify.h"

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/text/encoding.h"
#include "base/text/hash.h"
#include "vexa-ssl/verify_rsa.h"

namespace quorjson {

bool json_verify(const element& document, const std::string& key_blob) {
  static const vexa::errlog log("json_verify");
  try {
    const element* field = document.c_get("signature");
    std::string signature = field ? field->to_stdstring() : std::string();
    if (!signature.empty()) xstd::decode_base64(signature, xstd::base64_encoding);
    if (signature.empty()) {
      log.log_fmt("missing signature or not base64");
      return false;
    }
    element unsigned_document = document;
    if (unsigned_document.c_object()) unsigned_document.make_object().erase("signature");
    const std::string text = unsigned_document.to_javascript();
    xstd::sha512 digest;
    digest.update(text.data(), text.size());
    const std::string hash = digest.finish();
    return verify_rsa(reinterpret_cast<const unsigned char*>(key_blob.data()), static_cast<int>(key_blob.size()),
                      reinterpret_cast<const unsigned char*>(signature.data()), static_cast<int>(signature.size()),
                      reinterpret_cast<const unsigned char*>(hash.data()), static_cast<int>(hash.size()));
  } catch (const vexa::exception&) {
    log.log_fmt("missing signature or not base64");
    return false;
  }
}

}  // namespace quorjson
