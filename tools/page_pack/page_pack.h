#pragma once

#include <set>
#include <string>
#include <utility>
#include <vector>

// The page archives that the program unpacks at start: one folder of files
// as a plain "minitar" (the folder name, the file count, then each file's
// name and bytes; numbers 32-bit little-endian, strings length-prefixed).
//
// The writer refuses what the program's reader would refuse, so that a bad
// page tree fails the build instead of the program's start: a name that is
// empty, "." or holds ".." or a NUL byte, more than 8192 files, and any
// length above the reader's limit. Failures throw vexa::exception.

namespace page_pack {

using file_list = std::vector<std::pair<std::string, std::string>>;

// The archive of files (name relative to the folder, bytes) under folder.
std::string minitar(const std::string& folder, const file_list& files);

// The regular files below root, named relative to it with "/" and sorted by
// name, leaving out the sub-folders of root named in skip. Anything else
// than folders and regular files (links to folders, devices) is refused.
file_list read_tree(const std::string& root, const std::set<std::string>& skip);

}  // namespace page_pack
