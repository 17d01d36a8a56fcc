/*
 * Checks an RSA verifier against a key and signatures made by the openssl command, calling it with
 * good, altered and malformed input. Set-up runs before the first test and turns openssl's output
 * into shared byte vectors, which the tests read through const accessors and alter only as copies,
 * so their order does not matter. A key is passed as one compact record, a length-prefixed modulus
 * followed by a length-prefixed exponent. The verifier takes either that record or an mbedtls
 * context loaded from it, which the test then has to free.
 */
#include "vexa-ssl/verify_rsa.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/support.h"

namespace {

using bytes = std::vector<unsigned char>;

// Reads two digits per byte and ignores an odd last character, so 512 digits followed by a newline
// still give 256 bytes. A pair that does not start with a hex digit makes std::stoi throw.
bytes from_hex(const std::string& hex) {
  bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

bytes from_text(const std::string& text) { return bytes(text.begin(), text.end()); }

// The length goes first, in two bytes with the high one leading: 256 becomes 0x01 0x00. Numbers
// must stay under 65536 bytes, as higher length bits are dropped.
void push_number(bytes& key, const bytes& number) {
  key.push_back(static_cast<unsigned char>(number.size() >> 8));
  key.push_back(static_cast<unsigned char>(number.size()));
  key.insert(key.end(), number.begin(), number.end());
}

bytes compact_key(const bytes& modulus, const bytes& exponent) {
  bytes key;
  push_number(key, modulus);
  push_number(key, exponent);
  return key;
}

// One RSA key made by openssl for the whole suite, with its message
// signed both ways: over the bare SHA-512 digest and over its DigestInfo.
class verify_rsa_test : public testing::Test {
protected:
  static void SetUpTestSuite() {
    folder_ = std::make_unique<vexa_testing::temp_folder>();
    const std::string dir = "'" + folder_->path() + "'/";
    vexa_testing::write_file(folder_->file("message"), "the signed key-value file");
    vexa_testing::run_tool("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + dir + "key.pem 2>/dev/null", "");
    // The digest is written as 64 raw bytes, not hex text, because the next command signs the
    // file's content as it stands.
    vexa_testing::run_tool("openssl dgst -sha512 -binary -out " + dir + "digest " + dir + "message", "");
    // Without a digest option pkeyutl pads and signs its input directly, so no DigestInfo gets
    // into this signature; dgst -sign below hashes the message itself and adds one.
    vexa_testing::run_tool("openssl pkeyutl -sign -inkey " + dir + "key.pem -in " + dir + "digest -out " + dir + "bare.sig", "");
    vexa_testing::run_tool("openssl dgst -sha512 -sign " + dir + "key.pem -out " + dir + "info.sig " + dir + "message", "");

    std::string modulus_line = vexa_testing::run_tool("openssl rsa -in " + dir + "key.pem -noout -modulus", "");
    // openssl prints "Modulus=" before the digits. Without a '=' find gives npos, npos + 1 wraps
    // to 0 and the whole line is kept.
    modulus_line = modulus_line.substr(modulus_line.find('=') + 1);
    modulus_ = new bytes(from_hex(modulus_line));
    digest_ = new bytes(from_text(vexa_testing::read_file(folder_->file("digest"))));
    bare_signature_ = new bytes(from_text(vexa_testing::read_file(folder_->file("bare.sig"))));
    info_signature_ = new bytes(from_text(vexa_testing::read_file(folder_->file("info.sig"))));
  }
  static void TearDownTestSuite() {
    delete modulus_;
    delete digest_;
    delete bare_signature_;
    delete info_signature_;
    folder_.reset();
  }

  // Takes the lengths from the vectors, so an empty one arrives as length 0, possibly with a null
  // pointer.
  static bool verify(const bytes& key, const bytes& signature, const bytes& hash) {
    return verify_rsa(key.data(), static_cast<int>(key.size()), signature.data(), static_cast<int>(signature.size()),
                      hash.data(), static_cast<int>(hash.size()));
  }

  static const bytes& modulus() { return *modulus_; }
  static const bytes& digest() { return *digest_; }
  static const bytes& bare_signature() { return *bare_signature_; }
  static const bytes& info_signature() { return *info_signature_; }
  static bytes key() { return compact_key(*modulus_, exponent()); }
  // 65537, the exponent openssl uses by default; it is assumed here, not read from the generated
  // key.
  static bytes exponent() { return {0x01, 0x00, 0x01}; }

private:
  static inline std::unique_ptr<vexa_testing::temp_folder> folder_;
  // Null until SetUpTestSuite fills them; the accessors dereference them unchecked.
  static inline bytes* modulus_ = nullptr;
  static inline bytes* digest_ = nullptr;
  static inline bytes* bare_signature_ = nullptr;
  static inline bytes* info_signature_ = nullptr;
};

// Later tests rely on these sizes for fixed offsets and literal lengths such as 256 and 64.
TEST_F(verify_rsa_test, the_material_is_what_the_tests_assume) {
  ASSERT_EQ(modulus().size(), 256u);
  ASSERT_EQ(digest().size(), 64u);
  ASSERT_EQ(bare_signature().size(), 256u);
  ASSERT_EQ(info_signature().size(), 256u);
  EXPECT_EQ(key().size(), 2u + 256u + 2u + 3u);
}

TEST_F(verify_rsa_test, accepts_a_signature_over_the_bare_digest) { EXPECT_TRUE(verify(key(), bare_signature(), digest())); }

// The same signature checks out once the caller passes the whole DigestInfo
// as the hash, so the refusal comes from the missing wrapper alone.
TEST_F(verify_rsa_test, rejects_a_signature_over_the_digest_info) {
  EXPECT_FALSE(verify(key(), info_signature(), digest()));
  // These 19 bytes plus the 64 of the digest make a hash argument of 83 bytes.
  bytes digest_info = from_hex("3051300d060960864801650304020305000440");
  digest_info.insert(digest_info.end(), digest().begin(), digest().end());
  EXPECT_TRUE(verify(key(), info_signature(), digest_info));
}

TEST_F(verify_rsa_test, rejects_what_does_not_match) {
  bytes other_digest = digest();
  other_digest[10] ^= 0x01;
  bytes other_signature = bare_signature();
  other_signature[100] ^= 0x80;
  bytes other_exponent_key = compact_key(modulus(), {0x03});
  bytes short_signature(bare_signature().begin() + 1, bare_signature().end());
  bytes long_signature = bare_signature();
  long_signature.push_back(0);

  struct Case {
    const char* name;
    bytes key;
    bytes signature;
    bytes hash;
  };
  // Each row departs from the accepted combination in one argument only, so a refusal can be put
  // down to that change.
  const Case cases[] = {
      {"another digest", key(), bare_signature(), other_digest},
      {"a damaged signature", key(), other_signature, digest()},
      {"another exponent", other_exponent_key, bare_signature(), digest()},
      {"a signature one byte short", key(), short_signature, digest()},
      {"a signature one byte long", key(), long_signature, digest()},
      {"the digest one byte short", key(), bare_signature(), bytes(digest().begin(), digest().end() - 1)},
      {"an empty hash", key(), bare_signature(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(verify(c.key, c.signature, c.hash));
  }
}

TEST_F(verify_rsa_test, extra_bytes_after_the_exponent_change_nothing) {
  bytes padded = key();
  // The record grows from 263 to 267 bytes, while its exponent length still says 3.
  padded.insert(padded.end(), {0x00, 0x07, 0xff, 0xff});
  EXPECT_TRUE(verify(padded, bare_signature(), digest()));
}

// Each key lives in a buffer of exactly its size, so a read past a length
// field is an AddressSanitizer failure, not a silent pass.
TEST_F(verify_rsa_test, malformed_keys_give_false) {
  const bytes full = key();
  // Offset of the exponent's length: 2 + 256 = 258, with the low byte at 259.
  const size_t exponent_field = 2 + modulus().size();
  bytes modulus_too_long = full;
  modulus_too_long[0] = 0x01;
  modulus_too_long[1] = 0xff;  // claims 511 bytes, fewer follow
  bytes exponent_too_long = full;
  exponent_too_long[exponent_field + 1] = 0x04;  // claims 4 bytes, 3 follow
  // 1100 is 0x044c, stored as 0x04 0x4c. The exponent length after the modulus is 3, so the record
  // is well formed and only its size is unusual.
  bytes oversized(2 + 1100 + 5, 0xff);
  oversized[0] = 1100 >> 8;
  oversized[1] = 1100 & 0xff;
  oversized[2 + 1100] = 0;
  oversized[2 + 1101] = 3;

  struct Case {
    const char* name;
    bytes key;
    bytes signature;
  };
  // The zero-length and oversized rows bring a signature as long as their modulus, so a length
  // mismatch cannot be what refuses them.
  const Case cases[] = {
      {"empty", {}, bare_signature()},
      {"one byte", {0x01}, bare_signature()},
      {"only a length", {0x01, 0x00}, bare_signature()},
      {"modulus length beyond the end", modulus_too_long, bare_signature()},
      {"ends after the modulus", bytes(full.begin(), full.begin() + static_cast<long>(exponent_field)), bare_signature()},
      {"half an exponent length", bytes(full.begin(), full.begin() + static_cast<long>(exponent_field) + 1),
       bare_signature()},
      {"exponent length beyond the end", exponent_too_long, bare_signature()},
      {"zero-length modulus and signature", {0x00, 0x00, 0x00, 0x01, 0x03}, {}},
      {"zero-length exponent", compact_key(modulus(), {}), bare_signature()},
      {"modulus too large for the library", oversized, bytes(1100, 0x01)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(verify(c.key, c.signature, digest()));
  }
  // A null key with a positive length and a negative length cannot be expressed through the vector
  // helper, hence the direct calls.
  EXPECT_FALSE(verify_rsa(nullptr, 10, bare_signature().data(), 256, digest().data(), 64));
  EXPECT_FALSE(verify_rsa(full.data(), -1, bare_signature().data(), 256, digest().data(), 64));
}

TEST_F(verify_rsa_test, a_leading_zero_byte_shortens_the_record) {
  bytes padded_modulus = modulus();
  padded_modulus.insert(padded_modulus.begin(), 0x00);
  const bytes padded_key = compact_key(padded_modulus, exponent());
  bytes padded_signature = bare_signature();
  padded_signature.insert(padded_signature.begin(), 0x00);

  mbedtls_rsa_context record;
  ASSERT_TRUE(verify_rsa_read(record, padded_key.data(), static_cast<int>(padded_key.size())));
  // The modulus field holds 257 bytes but the record counts 256, so the signature length must
  // match the number without its leading zero.
  EXPECT_EQ(record.len, modulus().size());
  mbedtls_rsa_free(&record);

  EXPECT_FALSE(verify(padded_key, padded_signature, digest()));
  EXPECT_TRUE(verify(padded_key, bare_signature(), digest()));
}

TEST_F(verify_rsa_test, a_loaded_record_verifies_again_and_again) {
  const bytes k = key();
  mbedtls_rsa_context record;
  ASSERT_TRUE(verify_rsa_read(record, k.data(), static_cast<int>(k.size())));
  // The second round shows that neither a success nor the refusals after it spoil the loaded
  // record.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_TRUE(verify_rsa(record, bare_signature().data(), 256, digest().data(), 64));
    EXPECT_FALSE(verify_rsa(record, info_signature().data(), 256, digest().data(), 64));
    EXPECT_FALSE(verify_rsa(record, bare_signature().data(), -256, digest().data(), 64));
  }
  mbedtls_rsa_free(&record);
}

}  // namespace
