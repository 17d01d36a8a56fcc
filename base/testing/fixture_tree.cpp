#include "testing/fixture_tree.h"

#include <filesystem>

#include "testing/support.h"

namespace vexa_testing {

void write_tree_file(const std::string& root, const std::string& relative, const std::string& content) {
  const std::filesystem::path file = std::filesystem::path(root) / relative;
  std::filesystem::create_directories(file.parent_path());
  write_file(file.string(), content);
}

}  // namespace vexa_testing
