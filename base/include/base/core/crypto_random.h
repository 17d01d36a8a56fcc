#pragma once

#include <cstddef>
#include <string>

// Random bytes: a cryptographic source (one process-wide CTR-DRBG of
// mbed TLS, seeded from its entropy collector, which reads the kernel's
// random source; HAVEGE of mbed TLS as the fallback) and a plain one drawn
// from the library's general generator.

namespace xstd {

// Creates the random state once per process, during single-threaded
// start-up; later calls do nothing. (A request made before it creates the
// state itself.) When seeding the DRBG fails nothing is reported and every
// request is served by HAVEGE.
void init_crypto();

// Whether the DRBG was seeded, so that cryptographic requests reach it.
bool crypto_drbg_seeded();

// Fills count bytes (nothing for count <= 0) from the DRBG, or from HAVEGE
// when use_havege is set, when the DRBG was not seeded or when it refuses
// the request (it serves at most 1024 bytes at once). Never fails. Any
// thread.
void crypto_random_bytes(char* out, int count, bool use_havege);
// Appends count bytes to out; nothing for count <= 0.
void crypto_random_bytes(std::string& out, int count, bool use_havege);

// The random callback that the TLS layer hands to mbed TLS: fills length
// bytes as crypto_random_bytes with use_havege false; always returns 0.
int rnd_f(void* context, unsigned char* out, size_t length);

// count bytes from vexa::rand (not for secrets); empty for count <= 0.
std::string get_random_bytes(int count);

}  // namespace xstd
