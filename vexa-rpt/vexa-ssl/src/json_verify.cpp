/*
 * Checks the signature that a JSON document carries in itself. The "signature" member is decoded
 * from base64, the other members are written out as compact text, and the SHA-512 digest of that
 * text goes with the key to verify_rsa. A vexa::exception raised on the way is logged and becomes
 * false.
 */
#include "vexa-ssl/json_verify.h"

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/text/encoding.h"
#include "base/text/hash.h"
#include "vexa-ssl/verify_rsa.h"

namespace quorjson {
namespace {

// The document's compact text as if its "signature" were not there,
// written member by member instead of from a copy of the whole document.
std::string unsigned_text(const element& document) {
  const element::object_type* members = document.c_object();
  // With no members to leave out, the whole value is written as it is.
  if (!members) return document.to_javascript();
  std::string text = "{";
  element name;
  for (const auto& [key, value] : *members) {
    // Members are skipped at the top level only; a "signature" inside a nested value stays part of
    // the signed text.
    if (key == "signature") continue;
    // A length above 1 means a member already follows the brace, so skipping a leading "signature"
    // leaves no stray comma: with "a":1 after it the text is {"a":1}.
    if (text.size() > 1) text += ',';
    name.make_string() = key;
    name.to_javascript(text);
    text += ':';
    value.to_javascript(text);
  }
  text += '}';
  return text;
}

}  // namespace

bool json_verify(const element& document, const std::string& key_blob) {
  static const vexa::errlog log("json_verify");
  try {
    const element* field = document.c_get("signature");
    std::string signature = field ? field->to_stdstring() : std::string();
    if (!signature.empty()) xstd::decode_base64(signature, xstd::base64_encoding);
    // An absent member and one that is empty after decoding are refused alike.
    if (signature.empty()) {
      log.log_fmt("missing signature or not base64");
      return false;
    }
    const std::string text = unsigned_text(document);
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
