// page_pack OUTPUT FOLDER SOURCE [SKIP...]: packs the files below SOURCE,
// without its sub-folders named SKIP, as the page archive OUTPUT whose
// files unpack below FOLDER. Exit 0, or 1 with the reason on stderr.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "base/core/exception.h"
#include "page_pack.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: page_pack OUTPUT FOLDER SOURCE [SKIP...]\n");
    return 1;
  }
  try {
    const std::set<std::string> skip(argv + 4, argv + argc);
    const std::string archive = page_pack::minitar(argv[2], page_pack::read_tree(argv[3], skip));
    // Written aside and renamed, so that a failed run leaves no half archive
    // that the build would take as up to date.
    const std::string output = argv[1];
    const std::string partial = output + ".part";
    {
      std::ofstream out(partial, std::ios::binary | std::ios::trunc);
      out.write(archive.data(), static_cast<std::streamsize>(archive.size()));
      if (!out.flush()) throw vexa::exception("page_pack: cannot write " + partial);
    }
    std::filesystem::rename(partial, output);
    return 0;
  } catch (const vexa::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  } catch (const std::filesystem::filesystem_error& e) {
    std::fprintf(stderr, "page_pack: %s\n", e.what());
  }
  return 1;
}
