#pragma once

#include <string>

// Fixture trees that stand in for the kernel's files under a test root.

namespace vexa_testing {

// Writes content to root/relative, making the folders on the way.
void write_tree_file(const std::string& root, const std::string& relative, const std::string& content);

}  // namespace vexa_testing
