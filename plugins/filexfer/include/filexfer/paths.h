#pragma once

#include <optional>
#include <string>

// The path rules of the plug-in. None of them throws.
namespace ft {

// Normalises a path that may come from a Windows peer: drops a drive
// letter and its colon, folds doubled separators and a trailing one. True
// when the path changed.
bool process_path(std::string& path);
// The last component, and the folder part ("." without a separator, "/"
// for a name straight under the root).
std::string file_name_of(const std::string& path);
std::string dir_name_of(const std::string& path);
// Starts with "/" and holds no empty, "." or ".." component; the root is
// valid. A trailing "/" is removed from path.
bool is_valid_absolute_path(std::string& path);
// The same, except that the root is not valid; path is left as it is.
bool valid_path(std::string path);
// A name the peer may give a received entry: not empty, relative, without
// empty, "." or ".." components, without control characters (NUL among
// them) and without a component named as what this side keeps for itself
// (the synchronisation records ".file.sync.dat", the work folders' mark).
bool is_safe_relative_name(const std::string& name);
// Where a received entry of that name goes below the destination folder;
// none when the name is not safe or the result would not be a valid path
// below the destination.
std::optional<std::string> received_target(const std::string& destination, const std::string& name);

}  // namespace ft
