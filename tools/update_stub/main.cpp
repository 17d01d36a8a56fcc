// The update package's launcher: unpacks the install tree appended to its
// own file into a fresh private folder (below $TMPDIR, else /tmp) and
// executes the unpacked program there with the arguments it was given.
// Exit 2 for a package that does not read, 3 when the tree cannot be
// written, 127 when the program cannot be executed.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/files/fs.h"
#include "update_package.h"

int main(int argc, char** argv) {
  update_package::file_list files;
  try {
    std::ifstream self("/proc/self/exe", std::ios::binary);
    const std::string package((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
    files = update_package::read(package);
  } catch (const vexa::exception& e) {
    std::fprintf(stderr, "update_stub: %s\n", e.what());
    return 2;
  }
  const char* temporary = std::getenv("TMPDIR");
  std::string folder = std::string(temporary && *temporary ? temporary : "/tmp") + "/quor_update.XXXXXX";
  if (!::mkdtemp(folder.data())) {
    std::perror("update_stub: mkdtemp");
    return 3;
  }
  try {
    update_package::unpack(folder, files);
  } catch (const vexa::exception& e) {
    std::fprintf(stderr, "update_stub: %s\n", e.what());
    vexa::delete_recursive(folder);
    return 3;
  }
  files.clear();
  const std::string program = folder + "/" + update_package::k_program;
  std::vector<char*> arguments;
  arguments.push_back(const_cast<char*>(program.c_str()));
  for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
  arguments.push_back(nullptr);
  ::execv(program.c_str(), arguments.data());
  std::perror("update_stub: execv");
  vexa::delete_recursive(folder);
  return 127;
}
