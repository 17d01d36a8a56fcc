/*
 * Checks RSA PKCS#1 v1.5 signatures over a ready-made hash. The key is two numbers in a row,
 * modulus then exponent. A successful verify_rsa_read leaves the record for its caller to free,
 * while a failed one has already freed it; the overload that takes key bytes does both steps
 * around one check.
 */
#include "vexa-ssl/verify_rsa.h"

#include <cstddef>

namespace {

// Reads one length-prefixed number at *at and moves *at past it.
bool read_number(mbedtls_mpi& number, const unsigned char*& at, const unsigned char* end) {
  if (end - at < 2)
    return false;
  // The prefix is big-endian, so the bytes 02 00 announce 512 bytes to follow.
  const std::ptrdiff_t length = (at[0] << 8) | at[1];
  at += 2;
  if (end - at < length)
    return false;
  if (mbedtls_mpi_read_binary(&number, at, static_cast<size_t>(length)) != 0) {
    mbedtls_mpi_free(&number);
    return false;
  }
  at += length;
  return true;
}

}  // namespace

bool verify_rsa_read(mbedtls_rsa_context& record, const unsigned char* key, int key_length) {
  mbedtls_rsa_init(&record, MBEDTLS_RSA_PKCS_V15, MBEDTLS_MD_NONE);
  const unsigned char* at = key;
  const unsigned char* end = key_length > 0 ? key + key_length : key;
  if (!key || !read_number(record.N, at, end)) {
    mbedtls_rsa_free(&record);
    return false;
  }
  // The library takes the signature's size from this field, so verify_rsa compares
  // signature_length with it before handing over a pointer that carries no length.
  record.len = mbedtls_mpi_size(&record.N);
  if (!read_number(record.E, at, end)) {
    mbedtls_rsa_free(&record);
    return false;
  }
  return true;
}

bool verify_rsa(mbedtls_rsa_context& record, const unsigned char* signature, int signature_length,
                const unsigned char* hash, int hash_length) {
  if (signature_length < 0 || static_cast<size_t>(signature_length) != record.len || hash_length < 0)
    return false;
  return mbedtls_rsa_pkcs1_verify(&record, nullptr, nullptr, MBEDTLS_RSA_PUBLIC, MBEDTLS_MD_NONE,
                                  static_cast<unsigned int>(hash_length), hash, signature) == 0;
}

bool verify_rsa(const unsigned char* key, int key_length, const unsigned char* signature, int signature_length,
                const unsigned char* hash, int hash_length) {
  mbedtls_rsa_context record;
  if (!verify_rsa_read(record, key, key_length))
    return false;
  const bool valid = verify_rsa(record, signature, signature_length, hash, hash_length);
  mbedtls_rsa_free(&record);
  return valid;
}
