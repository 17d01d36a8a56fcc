// The record file of a destination folder, which earlier runs or anything
// else with access to the folder may have written: the input is the whole
// file. Reading it, comparing a target with its record and writing a
// record over it must end in records or the codec's exception.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/files/xfile.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "filexfer/sync_records.h"
#include "fuzz_support/fuzz_support.h"

namespace {

// A folder with one existing target, made once per run.
const ft_impl::received_file& target() {
  static const ft_impl::received_file* const file = [] {
    const std::string folder = fuzz_support::private_folder() + "/sync";
    vexa::create_directory_tree(folder, 0, nullptr);
    auto* made = new ft_impl::received_file;
    made->target_path = folder + "/a.bin";
    vexa::put_file(made->target_path, std::string("0123456789"));
    vexa_packet<long long>::push(made->header, 0);
    vexa_packet<long long>::push(made->header, 0);
    vexa_packet<long long>::push(made->header, 1700000000);
    vexa_packet<unsigned long long>::push(made->header, 10);
    return made;
  }();
  return *file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ft_impl::received_file& file = target();
  const std::string path = ft_impl::sync_file_path(file.target_path);
  vexa::put_file(path, std::string(reinterpret_cast<const char*>(data), size));
  try {
    for (const auto& [name, record] : ft_impl::read_sync_file(path)) {
      try {
        ft_impl::read_header_values(record);
      } catch (const vexa::exception&) {
      }
    }
  } catch (const vexa::exception&) {
  }
  bool same_size_and_kind = false;
  uint64_t progress = 0;
  ft_impl::CheckSyncFileStatus(file, same_size_and_kind, progress);
  ft_impl::write_sync_record(file);
  return 0;
}
