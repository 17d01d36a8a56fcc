#pragma once

// The pixel loops, which the compiler turns into vector code, are built
// twice on x86-64: for the baseline instruction set and for AVX2, taken
// when the processor has it. Both come from the same source and neither
// fuses a multiply with an add, so both give the same bytes.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define PELNOR_WIDE [[gnu::target("avx2")]]
#else
#define PELNOR_WIDE
#endif
// The loops' one body, inlined into both builds.
#define PELNOR_INLINE [[gnu::always_inline]] inline

namespace Pelnor::wide {

// Whether the AVX2 builds run: the processor has AVX2 and they are allowed.
bool on();

// Allowed by default; the tests forbid them to run the baseline builds too.
void allow(bool allowed);

}  // namespace Pelnor::wide
