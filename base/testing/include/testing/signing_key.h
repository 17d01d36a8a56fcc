#pragma once

#include <map>
#include <memory>
#include <string>

#include "testing/support.h"

namespace vexa_testing {

// A throw-away RSA key pair, made by the openssl command in a folder of its
// own, that signs the way the product's signed files are signed: PKCS#1
// v1.5 over a bare SHA-512 digest, without DigestInfo. Every step goes
// through openssl, never through the code under test.
class signing_key {
public:
  explicit signing_key(int bits = 4096);
  signing_key(const signing_key&) = delete;
  signing_key& operator=(const signing_key&) = delete;

  // The public key in the compact form of the signature checks: 16-bit
  // big-endian length, modulus, 16-bit length, exponent.
  const std::string& blob() const { return blob_; }
  const std::string& private_key_file() const { return private_file_; }
  const std::string& public_key_file() const { return public_file_; }

  // The raw signature of text: `openssl dgst -sha512 -binary`, then
  // `openssl pkeyutl -sign` over that digest.
  std::string sign(const std::string& text) const;
  // `openssl pkeyutl -verify -pubin -sigfile` over the digest of text.
  bool openssl_verifies(const std::string& text, const std::string& signature) const;

private:
  temp_folder folder_;
  std::string private_file_;
  std::string public_file_;
  std::string blob_;
};

// Keys made once per test program on first use, as RSA-4096 generation
// takes a while: number 0, 1, ... are distinct pairs.
const signing_key& shared_signing_key(int number);

// The signed text of a flat key-value file as a signer builds it: every
// entry but "signature" as key, "=", value and LF, in key order; then, with
// a payload, a NUL byte and the payload.
std::string kv_signed_text(const std::map<std::string, std::string>& header, const std::string* payload);

// header with "signature" set to the Base64 of key's signature over its
// signed text, written as lines, then a NUL and the payload when given.
std::string signed_kv_file(std::map<std::string, std::string> header, const std::string* payload,
                           const signing_key& key);

}  // namespace vexa_testing
