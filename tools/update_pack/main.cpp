// update_pack STUB TREE OUTPUT: writes the update package OUTPUT, the
// launcher STUB with every regular file below TREE appended (see
// update_package.h). Exit 0, or 1 with the reason on stderr.

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "base/core/exception.h"
#include "page_pack.h"
#include "update_package.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: update_pack STUB TREE OUTPUT\n");
    return 1;
  }
  try {
    std::ifstream stub_in(argv[1], std::ios::binary);
    const std::string stub((std::istreambuf_iterator<char>(stub_in)), std::istreambuf_iterator<char>());
    if (!stub_in.good() && !stub_in.eof()) throw vexa::exception(std::string("update_pack: cannot read ") + argv[1]);
    const std::string package = update_package::write(stub, page_pack::read_tree(argv[2], {}));
    // Written aside and renamed: a failed run leaves no half package.
    const std::string output = argv[3];
    const std::string partial = output + ".part";
    {
      std::ofstream out(partial, std::ios::binary | std::ios::trunc);
      out.write(package.data(), static_cast<std::streamsize>(package.size()));
      if (!out.flush()) throw vexa::exception("update_pack: cannot write " + partial);
    }
    ::chmod(partial.c_str(), 0700);
    std::filesystem::rename(partial, output);
    return 0;
  } catch (const vexa::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  } catch (const std::filesystem::filesystem_error& e) {
    std::fprintf(stderr, "update_pack: %s\n", e.what());
  }
  return 1;
}
