#include "base/core/random.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "base/threads/locks.h"

namespace vexa {

uint32_t (*x_rand)() = nullptr;

namespace {

constexpr int state_size = 624;
constexpr int middle = 397;

struct generator {
  rec_mutex lock;
  uint32_t word[state_size];
  int position = 0;
};

generator* g_generator = nullptr;

uint32_t process_seed() {
  return static_cast<uint32_t>(time(nullptr)) + static_cast<uint32_t>(clock()) +
         static_cast<uint32_t>(pthread_self()) + static_cast<uint32_t>(getpid());
}

}  // namespace

void init_rand() { init_rand(process_seed()); }

void init_rand(uint32_t seed) {
  if (!g_generator) g_generator = new generator;  // lives until the process ends
  rec_lock lock(g_generator->lock);
  uint32_t* w = g_generator->word;
  w[0] = seed;
  for (uint32_t i = 1; i < state_size; ++i) w[i] = 1812433253u * (w[i - 1] ^ (w[i - 1] >> 30)) + i;
  g_generator->position = 0;
}

uint32_t rand() {
  if (x_rand) return x_rand();
  if (!g_generator) init_rand();
  rec_lock lock(g_generator->lock);
  uint32_t* w = g_generator->word;
  // One word at a time instead of all 624 at once; the outputs are those of
  // the standard generator.
  const int i = g_generator->position;
  const uint32_t y = (w[i] & 0x80000000u) | (w[(i + 1) % state_size] & 0x7FFFFFFFu);
  w[i] = w[(i + middle) % state_size] ^ (y >> 1) ^ ((y & 1u) ? 0x9908B0DFu : 0u);
  uint32_t z = w[i];
  z ^= z >> 11;
  z ^= (z << 7) & 0x9D2C5680u;
  z ^= (z << 15) & 0xEFC60000u;
  z ^= z >> 18;
  g_generator->position = (i + 1) % state_size;
  return z >> 1;
}

void init_random() {
  srand(process_seed());
  srandom(process_seed());
}

}  // namespace vexa
