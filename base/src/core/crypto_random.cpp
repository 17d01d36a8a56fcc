#include "base/core/crypto_random.h"

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/havege.h>

#include <algorithm>
#include <memory>

#include "base/core/random.h"
#include "base/threads/locks.h"

namespace xstd {

namespace {

// The process-wide random state; made once and never freed, since TLS
// sessions may draw from it until the process ends.
struct random_state {
  random_state() {
    mbedtls_havege_init(&havege);
    mbedtls_entropy_init(&entropy);
    mbedtls_ctr_drbg_init(&drbg);
    static const unsigned char personalization[] = {'v', 'e', 'x', 'a'};
    if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, personalization, sizeof personalization) == 0)
      drbg_lock = std::make_unique<vexa::rec_mutex>();
  }
  random_state(const random_state&) = delete;
  random_state& operator=(const random_state&) = delete;

  vexa::rec_mutex havege_lock;
  mbedtls_havege_state havege;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  // Present only when the DRBG was seeded; without it the DRBG is never used.
  std::unique_ptr<vexa::rec_mutex> drbg_lock;
};

random_state& state() {
  // Made on first use as well, so that an early request cannot meet a
  // missing state.
  static random_state* const instance = new random_state;
  return *instance;
}

void fill(unsigned char* out, size_t count, bool use_havege) {
  if (count == 0) return;
  random_state& s = state();
  if (s.drbg_lock && !use_havege) {
    // The DRBG serves at most MBEDTLS_CTR_DRBG_MAX_REQUEST bytes per call;
    // larger requests are drawn from it in pieces rather than handed to
    // HAVEGE, the weaker source.
    vexa::rec_lock hold(*s.drbg_lock);
    size_t done = 0;
    while (done < count) {
      const size_t piece = std::min<size_t>(count - done, MBEDTLS_CTR_DRBG_MAX_REQUEST);
      if (mbedtls_ctr_drbg_random(&s.drbg, out + done, piece) != 0) break;
      done += piece;
    }
    if (done == count) return;
  }
  vexa::rec_lock hold(s.havege_lock);
  mbedtls_havege_random(&s.havege, out, count);
}

}  // namespace

void init_crypto() { state(); }

bool crypto_drbg_seeded() { return state().drbg_lock != nullptr; }

void crypto_random_bytes(char* out, int count, bool use_havege) {
  if (count > 0) fill(reinterpret_cast<unsigned char*>(out), static_cast<size_t>(count), use_havege);
}

void crypto_random_bytes(std::string& out, int count, bool use_havege) {
  if (count <= 0) return;
  std::string bytes(static_cast<size_t>(count), '\0');
  crypto_random_bytes(bytes.data(), count, use_havege);
  out += bytes;
}

int rnd_f(void*, unsigned char* out, size_t length) {
  fill(out, length, false);
  return 0;
}

std::string get_random_bytes(int count) {
  std::string out;
  if (count <= 0) return out;
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) out += static_cast<char>(vexa::rand() & 0xFF);
  return out;
}

}  // namespace xstd
