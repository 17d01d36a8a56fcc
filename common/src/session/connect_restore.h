#pragma once

#include <cstdint>
#include <string>

// The rules of taking a session over from a connect file.

namespace quor_lumvar {

// The pause after the tries-th failed attempt at the session lock: 500 ms
// per try, at most 5 s.
int64_t connect_restore_pause_ms(int tries);

// The connect file that a "--connect-restore" argument names, as an
// absolute path, when it is an entry of folder named there directly (a
// relative argument counts from the current folder); empty otherwise. No
// link is resolved, so a path that reaches folder through a symbolic link,
// or through "..", is not taken.
std::string connect_restore_path(const std::string& argument, const std::string& folder);

}  // namespace quor_lumvar
