/*
 * Makes RSA keys with the openssl command and uses them to sign and check text for tests. A key's
 * constructor writes a private and a public PEM file into the key's own folder, and sign and
 * openssl_verifies go back to those files. signed_kv_file builds a whole signed file on top of
 * that: kv_signed_text fixes the bytes to sign, and the signature joins the header in base64.
 */
#include "testing/signing_key.h"

#include <map>
#include <mutex>

#include "base/text/encoding.h"

namespace vexa_testing {

namespace {

std::string shell_word(const std::string& path) { return "'" + path + "'"; }

// Two hex digits make one byte, so "0A1b" gives the bytes 0x0a and 0x1b. The loop needs a full
// pair, so an odd last digit is dropped.
std::string from_hex_text(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The length goes in front as two bytes, high byte first: a modulus of 256 bytes starts with 0x01
// 0x00. Two bytes hold lengths up to 65535.
std::string length_prefixed(const std::string& number) {
  return std::string{static_cast<char>(number.size() >> 8), static_cast<char>(number.size() & 0xFF)} + number;
}

}  // namespace

signing_key::signing_key(int bits)
    : private_file_(folder_.file("key.pem")), public_file_(folder_.file("public.pem")) {
  run_tool("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(bits) + " -out " +
               shell_word(private_file_) + " 2>/dev/null",
           "");
  run_tool("openssl rsa -in " + shell_word(private_file_) + " -pubout -out " + shell_word(public_file_) +
               " 2>/dev/null",
           "");
  std::string modulus = run_tool("openssl rsa -in " + shell_word(private_file_) + " -noout -modulus", "");
  // The tool prints the word Modulus, an equals sign and the hex digits, so the number starts
  // after the sign.
  modulus = modulus.substr(modulus.find('=') + 1);
  while (!modulus.empty() && (modulus.back() == '\n' || modulus.back() == '\r')) modulus.pop_back();
  // openssl's default public exponent is 65537.
  blob_ = length_prefixed(from_hex_text(modulus)) + length_prefixed(std::string("\x01\x00\x01", 3));
}

// Signs the SHA-512 digest, not the text. pkeyutl gets no digest option, so it pads the 64 bytes
// as they are, without naming the hash.
std::string signing_key::sign(const std::string& text) const {
  const std::string digest = run_tool("openssl dgst -sha512 -binary", text);
  return run_tool("openssl pkeyutl -sign -inkey " + shell_word(private_file_), digest);
}

bool signing_key::openssl_verifies(const std::string& text, const std::string& signature) const {
  temp_folder folder;
  write_file(folder.file("sig"), signature);
  write_file(folder.file("digest"), run_tool("openssl dgst -sha512 -binary", text));
  // A failed check exits with 1, which run_tool takes for a broken tool.
  const std::string answer = run_tool("openssl pkeyutl -verify -pubin -inkey " + shell_word(public_file_) +
                                          " -sigfile " + shell_word(folder.file("sig")) + " -in " +
                                          shell_word(folder.file("digest")) +
                                          " >/dev/null 2>&1 && echo valid || echo invalid",
                                      "");
  // echo ends its word with a line break, hence the break in the comparison.
  return answer == "valid\n";
}

// Keys are made on first use and kept, since making one is slow. The lock is held meanwhile, so
// two threads cannot make the same number twice. The map holds pointers and drops none, so the
// reference stays valid.
const signing_key& shared_signing_key(int number) {
  static std::mutex mutex;
  static std::map<int, std::unique_ptr<signing_key>> keys;
  const std::lock_guard<std::mutex> lock(mutex);
  std::unique_ptr<signing_key>& key = keys[number];
  if (!key) key = std::make_unique<signing_key>();
  return *key;
}

// The map gives the lines in key order, whatever order they were added in. A null payload adds
// nothing, while an empty one still adds the zero byte.
std::string kv_signed_text(const std::map<std::string, std::string>& header, const std::string* payload) {
  std::string text;
  for (const auto& [key, value] : header) {
    if (key != "signature") text += key + "=" + value + "\n";
  }
  if (payload) text += std::string(1, '\0') + *payload;
  return text;
}

std::string signed_kv_file(std::map<std::string, std::string> header, const std::string* payload,
                           const signing_key& key) {
  header.erase("signature");
  const std::string signature = key.sign(kv_signed_text(header, payload));
  header["signature"] = xstd::encode_base64(signature.data(), signature.size(), xstd::base64_encoding).to_string();
  std::string file;
  for (const auto& [name, value] : header) file += name + "=" + value + "\n";
  if (payload) file += std::string(1, '\0') + *payload;
  return file;
}

}  // namespace vexa_testing
