#pragma once

#include <cstdint>

namespace vexa {

// The process's one pseudo-random generator (not a cryptographic source):
// MT19937 outputs shifted right by one, so 0 .. 2147483647. A plug-in's copy
// draws from the host's generator.
extern uint32_t (*x_rand)();

// Seeds the generator from the time, the clock, the thread and the process.
void init_rand();
// Seeds with a given value; start-up and tests.
void init_rand(uint32_t seed);
uint32_t rand();

// Seeds the C library's rand() and random().
void init_random();

}  // namespace vexa
