#pragma once

#include <mbedtls/rsa.h>

// RSA PKCS#1 v1.5 signature checks over a hash that the caller has already
// made (SHA-512 for every caller today). The hash bytes are signed as they
// are, without a DigestInfo wrapper around them.
//
// The compact public key form, all lengths big-endian:
//   2 bytes L1, L1 bytes modulus N, 2 bytes L2, L2 bytes exponent E;
// bytes after E are ignored. Every length is checked against the bytes that
// are there, so a short or inconsistent key only gives false. None of these
// functions throws or logs, and all may run on any number of threads.

// True when signature is valid for hash under the key in the compact form.
bool verify_rsa(const unsigned char* key, int key_length, const unsigned char* signature, int signature_length,
                const unsigned char* hash, int hash_length);

// Loads a key in the compact form into record, which need not be
// initialised. False when the key is malformed or the library refuses a
// number; record is then freed. On success the caller frees it with
// mbedtls_rsa_free.
bool verify_rsa_read(mbedtls_rsa_context& record, const unsigned char* key, int key_length);

// verify_rsa with a record loaded by verify_rsa_read; the record stays
// loaded. A signature whose length is not the modulus length gives false.
bool verify_rsa(mbedtls_rsa_context& record, const unsigned char* signature, int signature_length,
                const unsigned char* hash, int hash_length);
