#pragma once

#include <chrono>

#include "testing/manual_clock.h"

namespace control_testing {

// Generous: a loaded sanitizer build may take seconds to start a program.
inline constexpr std::chrono::milliseconds k_bound = std::chrono::seconds(60);
// How long each step waits for the run to end before the clock moves on.
inline constexpr std::chrono::milliseconds k_step{20};

// Moves the manual clock a second at a time, past any limit of the run,
// until ended(step) (which waits up to step for the run's end) says it has
// ended, or the bound has passed on the real clock.
template <class Ended>
void advance_until_ended(vexa_testing::manual_clock& clock, Ended ended) {
  for (std::chrono::milliseconds waited{0}; !ended(k_step) && waited < k_bound; waited += k_step) clock.advance(1000);
}

}  // namespace control_testing
