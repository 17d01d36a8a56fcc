// Unpacking file sets from outside: an LZ-packed minitar (first byte even)
// or a bare minitar (odd) is extracted into a folder of the run. Whatever
// the input, every file written lies below that folder.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/files/lz_extract.h"
#include "base/net-buffers/netbuf.h"
#include "base/text/text.h"
#include "fuzz_support/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string target = fuzz_support::private_folder() + "/extract";
  if (vexa::file_exists(target)) vexa::delete_recursive(target);
  vexa::create_directory(target);
  const netbuf input = netbuf::from_buffer(reinterpret_cast<const char*>(data) + 1, static_cast<int>(size - 1));
  std::set<std::string> extracted;
  try {
    netbuf archive = input;
    if (data[0] % 2 == 0) vexa::extract_lz_buffer(input, archive);
    vexa::extract_tar_files(target, archive, &extracted, nullptr, "");
  } catch (const vexa::exception&) {
  }
  for (const std::string& path : extracted) {
    const std::string real = vexa::expand_filename(path);
    if (!vexa::starts_with(real, target + "/") || !vexa::is_file(real)) std::abort();
  }
  return 0;
}
