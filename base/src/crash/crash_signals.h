#pragma once

namespace vexa {

// Routes the fatal signals and SIGABRT of the process to the crash routine,
// on an alternate stack for the calling thread. False when it failed.
bool install_crash_signals();

}  // namespace vexa
