#include "filexfer/sync_records.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <memory>
#include <mutex>
#include <string>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/net-buffers/packet.h"
#include "filexfer/file.h"
#include "filexfer/paths.h"
#include "filexfer/placing.h"

namespace ft_impl {

namespace {

constexpr int32_t k_max_sync_file = 16 * 1024 * 1024;

const vexa::errlog& log() {
  static const vexa::errlog instance("transfer_impl");
  return instance;
}

// Runs that place files into the same folder would otherwise lose each
// other's records between the read and the rename.
std::mutex& writers() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

netbuf serialise(const std::map<std::string, netbuf>& records) {
  netbuf out;
  for (const auto& [name, record] : records) {
    vexa_packet<std::string>::push(out, name);
    vexa_packet<netbuf>::push(out, record);
  }
  vexa_packet<unsigned long long>::push(out, records.size());
  return out;
}

// Writes content to a new file beside path and renames it over path.
void replace_whole(const std::string& path, const netbuf& content) {
  const std::string name = ft::dir_name_of(path) + "/.file.sync." + ft_misc::random_name(8);
  std::unique_ptr<ft::file> out;
  std::string error;
  if (!ft::file::open(out, name, ft::file::k_create, &error)) throw vexa::exception(error);
  try {
    const std::string bytes = content.to_string();
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t wrote = ::write(out->descriptor(), bytes.data() + done, bytes.size() - done);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) throw vexa::exception::system_error_context("write_sync_record", "write", name);
      done += static_cast<size_t>(wrote);
    }
    out.reset();
    if (::rename(name.c_str(), path.c_str()) != 0) {
      throw vexa::exception::system_error_context("write_sync_record", "rename", path);
    }
  } catch (...) {
    out.reset();
    ::unlink(name.c_str());
    throw;
  }
}

}  // namespace

header_values read_header_values(const netbuf& header) {
  netbuf copy = header;
  header_values values;
  unsigned long long size = 0;
  long long modified = 0;
  long long third = 0;
  long long flags = 0;
  vexa_packet<unsigned long long>::pop(copy, size);
  vexa_packet<long long>::pop(copy, modified);
  vexa_packet<long long>::pop(copy, third);
  vexa_packet<long long>::pop(copy, flags);
  values.size = size;
  values.modified = modified;
  values.third = third;
  values.flags = flags;
  return values;
}

uint64_t read_header_size(const netbuf& header) {
  netbuf copy = header;
  unsigned long long size = 0;
  vexa_packet<unsigned long long>::pop(copy, size);
  return size;
}

std::string sync_file_path(const std::string& target) { return ft::dir_name_of(target) + "/.file.sync.dat"; }

std::map<std::string, netbuf> read_sync_file(const std::string& path) {
  std::map<std::string, netbuf> records;
  std::unique_ptr<ft::file> in;
  if (!ft::file::open(in, path, ft::file::k_read)) return records;
  netbuf content;
  while (ft::file::read_chunk(in, content, 8192)) {
    if (content.size() > k_max_sync_file) return records;
  }
  unsigned long long count = 0;
  vexa_packet<unsigned long long>::pop(content, count);
  for (unsigned long long i = 0; i < count; ++i) {
    netbuf record;
    std::string name;
    vexa_packet<netbuf>::pop(content, record);
    vexa_packet<std::string>::pop(content, name);
    // Read from the back: the first one read was written last.
    records.emplace(std::move(name), std::move(record));
  }
  return records;
}

netbuf sync_record_for(const received_file& file) {
  try {
    const std::map<std::string, netbuf> records = read_sync_file(sync_file_path(file.target_path));
    const auto found = records.find(ft::file_name_of(file.target_path));
    if (found != records.end()) return found->second;
  } catch (...) {
  }
  return {};
}

void write_sync_record(const received_file& file) {
  const std::string& target = file.target_path;
  const std::string path = sync_file_path(target);
  const std::lock_guard<std::mutex> hold(writers());
  std::map<std::string, netbuf> records;
  try {
    records = read_sync_file(path);
  } catch (...) {
  }
  try {
    // The header's third value is the sender's change time; a record keeps
    // 0 there, which is what marks the file as placed by a synchronisation
    // and unchanged while it still matches.
    const header_values placed = read_header_values(file.header);
    netbuf record;
    vexa_packet<long long>::push(record, placed.flags);
    vexa_packet<long long>::push(record, 0);
    vexa_packet<long long>::push(record, placed.modified);
    vexa_packet<unsigned long long>::push(record, placed.size);
    records[ft::file_name_of(target)] = record;
    replace_whole(path, serialise(records));
  } catch (const vexa::exception& e) {
    log().log(vexa::fmt("cannot write sync for %2% (%1%)").add(e.what()).add(target).str());
  }
}

int32_t target_exists_code(const received_file& file) {
  struct stat info {};
  return ::lstat(file.target_path.c_str(), &info) == 0 ? 2 : 1;
}

int32_t CheckSyncFileStatus(const received_file& file, bool& same_size_and_kind, uint64_t& progress) {
  same_size_and_kind = false;
  struct stat info {};
  if (::lstat(file.target_path.c_str(), &info) != 0) return 1;
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  const bool is_folder = S_ISDIR(info.st_mode);
  const int64_t modified = info.st_mtime;
  try {
    const header_values announced = read_header_values(file.header);
    same_size_and_kind = announced.size == size && announced.is_folder() == is_folder;
    if (same_size_and_kind && announced.modified == modified) {
      progress += size;
      return 0;
    }
  } catch (const vexa::exception&) {
    // A header without its sync fields compares with nothing.
  }
  const netbuf record = sync_record_for(file);
  if (record.empty()) return 2;
  try {
    const header_values stored = read_header_values(record);
    const bool unchanged =
        stored.size == size && stored.is_folder() == is_folder && stored.modified == modified && stored.third == 0;
    return unchanged ? 1 : 2;
  } catch (const vexa::exception&) {
    return 2;
  }
}

}  // namespace ft_impl
