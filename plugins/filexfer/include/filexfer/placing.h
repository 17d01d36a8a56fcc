#pragma once

#include <string>

// Placing received files under free names.
namespace ft_misc {

// The first name from the source's last component on, with "(i)" put
// before its last "." (or at its end), i counting from start (0 is the
// name itself), that names nothing in folder. Always true.
bool unique_file_name(const std::string& source, const std::string& folder, unsigned start, std::string& name);

// count characters of "0123456789abcdefghijklmnopqrstuvwxyz" from the
// system's strong random source, for names that nobody can guess.
std::string random_name(int count);

}  // namespace ft_misc

namespace ft {

// Moves source into folder under its first free name from start on (name
// receives it); never replaces anything. False, logged, when the move fails.
bool MoveFileChanged(const std::string& source, const std::string& folder, unsigned start, std::string& name);

}  // namespace ft
