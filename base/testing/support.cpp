#include "testing/support.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace vexa_testing {

temp_folder::temp_folder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/quor_test.XXXXXX";
  if (::mkdtemp(pattern.data())) {
    path_ = std::filesystem::canonical(pattern).string();
  } else {
    ADD_FAILURE() << "mkdtemp failed";
  }
}

temp_folder::~temp_folder() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  EXPECT_TRUE(out.good()) << "cannot write " << path;
}

std::string run_tool(const std::string& command, const std::string& input) {
  temp_folder folder;
  const std::string path = folder.file("input");
  write_file(path, input);
  std::string output;
  if (FILE* pipe = ::popen((command + " < '" + path + "'").c_str(), "r")) {
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) output.append(chunk, n);
    EXPECT_EQ(::pclose(pipe), 0) << command;
  } else {
    ADD_FAILURE() << "popen failed: " << command;
  }
  return output;
}

}  // namespace vexa_testing
