#pragma once

#include <string>

namespace vskr {

// The start of a process that loaded the desktop bundle without a host (the
// stream proxy process, later the daemon), before anything else runs in
// it: the current folder becomes the executable's (throws
// vexa::exception "change_current_dir" when it cannot), the bundle's base
// runtime starts on its own services and its fix flags resolve through the
// local flag store, crash handling is armed with few dumps kept, and the
// log goes to log_file, cut to its newest half past 512 KiB.
void init_process_runtime(const std::string& log_file);

}  // namespace vskr
