#pragma once

namespace vexa {

// Turns SIGHUP, SIGINT and SIGTERM into one call of callback() on a thread
// of its own; the signal handler itself only wakes that thread. Installed
// once per process (context is unused): a second call throws
// vexa::exception::function("on_terminate"), as does a failure to start the
// thread or to install the handler.
void on_terminate(void (*callback)(), void* context);

}  // namespace vexa
