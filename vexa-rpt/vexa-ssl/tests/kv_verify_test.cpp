/*
 * Tests that a signed key-value header, with or without a payload, verifies exactly when its text,
 * payload and key match what was signed. Most tests build a map, sign the text kv_signed_text
 * makes of it, store the base64 signature in the map and pass that to kv_verify. Where it helps,
 * openssl gives a second opinion on the same text and signature.
 */
#include "vexa-ssl/kv_verify.h"

#include <gtest/gtest.h>

#include <string>

#include "base/text/encoding.h"
#include "testing/signing_key.h"
#include "testing/support.h"

namespace {

using vexa::kv_map;
using vexa_testing::kv_signed_text;
using vexa_testing::shared_signing_key;
using vexa_testing::signing_key;

std::string base64(const std::string& bytes) {
  return xstd::encode_base64(bytes.data(), bytes.size(), xstd::base64_encoding).to_string();
}

const kv_map header = {{"name", "probe"}, {"version", "1.0.2"}, {"signature_key", "release"}};
// The explicit length keeps the NUL inside the payload: 6 bytes, the NUL and 5 more make 12.
// Without it the string would end at "packed".
const std::string payload = std::string("packed\0files", 12);

// The header as parsed from its file, with the signature openssl made over
// the signed text.
kv_map signed_header(const kv_map& map, const std::string* content, const signing_key& key) {
  // The text is signed from the map as it was passed in, before the signature entry exists in the
  // copy.
  kv_map result = map;
  result["signature"] = base64(key.sign(kv_signed_text(map, content)));
  return result;
}

TEST(KvVerify, SignedTextIsMadeFromTheParsedMap) {
  // Line ends, blanks, order and duplicates of the file do not count.
  kv_map messy;
  vexa::kv_load_content("b=2\r\n a = 1 \n\n", messy, nullptr);
  kv_map tidy;
  vexa::kv_load_content("a=1\nb=2\n", tidy, nullptr);
  ASSERT_EQ(messy, tidy);
  EXPECT_EQ(kv_signed_text(messy, nullptr), "a=1\nb=2\n");

  const signing_key& key = shared_signing_key(0);
  kv_map file;
  // The signature is made over the tidy text but stored in a file with mixed line ends, blanks,
  // another order and a repeated b. It verifies because the parsed map is what counts.
  vexa::kv_load_content("b=2\r\nsignature=" + base64(key.sign("a=1\nb=2\n")) + "\n a = 1 \n\nb=2", file, nullptr);
  EXPECT_TRUE(vexa::kv_verify(key.blob(), file, nullptr));
}

TEST(KvVerify, AgreesWithOpenssl) {
  const signing_key& key = shared_signing_key(0);
  const signing_key& other = shared_signing_key(1);
  const kv_map valid = signed_header(header, &payload, key);
  const std::string signature = key.sign(kv_signed_text(header, &payload));

  struct Case {
    const char* name;
    kv_map map;
    std::string content;
    const signing_key* key;
    bool valid;
  };
  kv_map tampered_header = valid;
  tampered_header["version"] = "1.0.3";
  kv_map added_development = valid;
  added_development["signature_key"] = "development";
  kv_map added_key = valid;
  added_key["extra"] = "";
  const Case cases[] = {
      {"valid", valid, payload, &key, true},
      {"tampered payload", valid, payload + "x", &key, false},
      {"truncated payload", valid, payload.substr(0, 5), &key, false},
      {"tampered header", tampered_header, payload, &key, false},
      {"development key selector added afterwards", added_development, payload, &key, false},
      {"empty key added afterwards", added_key, payload, &key, false},
      {"other key", valid, payload, &other, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vexa::kv_verify(c.key->blob(), c.map, &c.content), c.valid);
    // The map here holds a signature entry although the signature was made without one, so the
    // valid case also shows that kv_signed_text leaves that entry out.
    EXPECT_EQ(c.key->openssl_verifies(kv_signed_text(c.map, &c.content), signature), c.valid);
  }
}

TEST(KvVerify, PayloadDecidesTheNul) {
  const signing_key& key = shared_signing_key(0);
  const std::string empty;
  const kv_map with_empty_payload = signed_header(header, &empty, key);
  EXPECT_TRUE(vexa::kv_verify(key.blob(), with_empty_payload, &empty));
  EXPECT_FALSE(vexa::kv_verify(key.blob(), with_empty_payload, nullptr)) << "an empty payload still adds the NUL";

  const kv_map without_payload = signed_header(header, nullptr, key);
  EXPECT_TRUE(vexa::kv_verify(key.blob(), without_payload, nullptr));
  EXPECT_FALSE(vexa::kv_verify(key.blob(), without_payload, &empty));
}

TEST(KvVerify, FalseWithoutSignatureOrWithAMalformedKeyOrLength) {
  const signing_key& key = shared_signing_key(0);
  const std::string signature = key.sign(kv_signed_text(header, &payload));
  // These two sizes fix where the cuts below fall. The blob is 2 + 512 bytes of modulus and 2 + 3
  // bytes of exponent, 519 in all, so 300 bytes end inside the modulus and 514 end right after it.
  ASSERT_EQ(signature.size(), 512u);
  const std::string& blob = key.blob();
  ASSERT_EQ(blob.size(), 519u);

  struct Case {
    const char* name;
    std::string blob;
    std::string signature;
    bool with_signature;
  };
  // The 513-byte signature has the same numeric value as the good one, only with a leading zero,
  // and must still be refused for its length.
  const Case cases[] = {
      {"no signature", blob, signature, false},
      {"511 bytes", blob, signature.substr(1), true},
      {"513 bytes", blob, std::string(1, '\0') + signature, true},
      {"empty signature", blob, "", true},
      {"key cut in the length", blob.substr(0, 1), signature, true},
      {"key shorter than its modulus", blob.substr(0, 300), signature, true},
      {"key without exponent", blob.substr(0, 514), signature, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kv_map map = header;
    if (c.with_signature) map["signature"] = base64(c.signature);
    EXPECT_FALSE(vexa::kv_verify(c.blob, map, &payload));
  }
  kv_map map = header;
  map["signature"] = base64(signature);
  EXPECT_TRUE(vexa::kv_verify(blob + "trailing bytes", map, &payload)) << "bytes after the exponent are ignored";
}

TEST(KvVerify, BadBase64Throws) {
  const std::string decode_error = "/xstd/base64/decode:Decode error";
  // The texts cover a character outside the alphabet and padding followed by more data.
  // Undecodable text has to throw, unlike a decodable signature of the wrong size, which gives
  // false.
  for (const char* text : {"ab!d", "a=bc", "ab==cdef"}) {
    SCOPED_TRACE(text);
    kv_map map = header;
    map["signature"] = text;
    EXPECT_EQ(vexa_testing::thrown_text([&] { vexa::kv_verify(shared_signing_key(0).blob(), map, &payload); }),
              decode_error);
  }
}

}  // namespace
