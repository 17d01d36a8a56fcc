#pragma once

#include <string>

namespace vexa {

// The folder of this user's private run-time files: "quoronline" in
// $XDG_RUNTIME_DIR, or "run" in the user's configuration root when that
// variable is unset or not an absolute path. Made with mode 0700 when
// missing. Throws vexa::exception naming function when it cannot be made,
// or when it is a symbolic link, not a folder, someone else's or open to
// other users: a folder that others can write could hold their files under
// the names of ours.
std::string private_runtime_folder(const char* function);

}  // namespace vexa
