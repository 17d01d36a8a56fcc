#pragma once

namespace vexa {

// SIGPIPE is ignored for the process, so a write to a closed socket fails
// with EPIPE instead of ending it.
void disable_sigpipe();
// SIGCHLD is caught by an empty handler (not ignored, so waitpid still
// reports children).
void disable_sigchild();
// Ends the process at once: exit code 0 when clean, SIGKILL otherwise.
[[noreturn]] void silent_terminate(bool clean);

}  // namespace vexa
