#include "base/files/lz_extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" {
#include <lzma/LzmaDec.h>
}

#include "base/core/crypto_random.h"
#include "base/core/exception.h"
#include "base/files/file_access.h"
#include "base/files/fs.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/text/encoding.h"

namespace vexa {

const int g_extract_lz_buffer_max_size = 0x7FFFFFF;

namespace {

const char source_name[] = "vexa-lz-pack";

exception failure(int line, const char* function) { return exception::fileline(source_name, line, function); }

const errlog& lz_log() {
  static const errlog log("lz");
  return log;
}

// A forward-only read position over bytes that stay where they are; every
// read checks the limit and what remains first.
class buffer_ref {
public:
  buffer_ref(const char* data, size_t size) : data_(data), size_(size) {}

  void check(uint64_t length) const {
    static const errlog log("buffer_ref");
    if (length > static_cast<uint64_t>(g_extract_lz_buffer_max_size)) {
      log.log_fmt("we cannot handle this size");
      throw failure(__LINE__, "check");
    }
    if (length > size_ - position_) {
      log.log_fmt("not enough data");
      throw failure(__LINE__, "check");
    }
  }
  const char* take(uint64_t length) {
    check(length);
    const char* at = data_ + position_;
    position_ += length;
    return at;
  }
  uint32_t u32() {
    const auto* at = reinterpret_cast<const unsigned char*>(take(4));
    return at[0] | (at[1] << 8) | (at[2] << 16) | (static_cast<uint32_t>(at[3]) << 24);
  }
  uint8_t u8() { return static_cast<uint8_t>(*take(1)); }
  std::string text() {
    const uint32_t length = u32();
    return std::string(take(length), length);
  }
  const char* rest(size_t& length) const {
    length = size_ - position_;
    return data_ + position_;
  }

private:
  const char* data_;
  size_t size_;
  size_t position_ = 0;
};

void* lzma_alloc(void*, size_t size) { return std::malloc(size); }
void lzma_free(void*, void* address) { std::free(address); }

void check_path(const std::string& name) {
  // A NUL would cut the name short where the system reads it.
  if (name == "." || name.find("..") != std::string::npos || name.find('\0') != std::string::npos) {
    lz_log().log_fmt_s("invalid filename: %1%", name);
    throw failure(__LINE__, "check_path");
  }
}

// An open descriptor, closed when it goes.
class descriptor {
public:
  explicit descriptor(int fd) : fd_(fd) {}
  ~descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  descriptor(const descriptor&) = delete;
  descriptor& operator=(const descriptor&) = delete;
  descriptor& operator=(descriptor&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }

private:
  int fd_;
};

// What one extraction has made, in order, so that a failed one takes it
// back: a refused archive leaves no files behind, and no half of a file set
// can pass for a whole one.
class made_paths {
public:
  void folder(const std::string& path) { made_.push_back({path, true}); }
  void file(const std::string& path) { made_.push_back({path, false}); }
  // Deepest first; what cannot go (a folder that held something before)
  // stays.
  void undo() const noexcept {
    for (auto made = made_.rbegin(); made != made_.rend(); ++made) {
      try {
        record_file_access(made->path, file_access_write);
      } catch (...) {
      }
      if (made->is_folder) {
        ::rmdir(made->path.c_str());
      } else {
        ::unlink(made->path.c_str());
      }
    }
  }

private:
  struct entry {
    std::string path;
    bool is_folder;
  };
  std::vector<entry> made_;
};

// Writes one file of the archive below the target, whose open folder is
// target_fd. Every step is relative to a folder already opened without
// following links, so a link planted in the target cannot lead out of it.
std::string save_single_file(int target_fd, const std::string& target, const std::string& name, const char* content,
                             size_t size, made_paths& made) {
  if (name.empty()) throw failure(__LINE__, "save_single_file");
  std::vector<std::string> parts;
  for (size_t start = 0; start <= name.size();) {
    size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (end > start) parts.push_back(name.substr(start, end - start));
    start = end + 1;
  }
  // A name of slashes only names no file.
  if (parts.empty()) throw failure(__LINE__, "save_single_file");

  std::string path = target;
  descriptor folder(::dup(target_fd));
  if (folder.get() < 0) throw exception::system_error("save_single_file", "dup");
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == ".") continue;
    path += "/" + parts[i];
    record_file_access(path, file_access_write);
    if (::mkdirat(folder.get(), parts[i].c_str(), 0755) == 0) {
      made.folder(path);
    } else if (errno != EEXIST) {
      throw exception::system_error_context("save_single_file", "mkdirat", path);
    }
    descriptor next(::openat(folder.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) throw exception::system_error_context("save_single_file", "openat", path);
    folder = std::move(next);
  }
  path += "/" + parts.back();
  record_file_access(path, file_access_write);
  descriptor file(
      ::openat(folder.get(), parts.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (file.get() < 0) throw exception::system_error_context("save_single_file", "openat", path);
  made.file(path);
  while (size > 0) {
    const ssize_t written = ::write(file.get(), content, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) throw exception::system_error_context("save_single_file", "write", path);
    content += written;
    size -= static_cast<size_t>(written);
  }
  // Every file of a file set is made executable: the set carries programs.
  if (::fchmod(file.get(), 0755) != 0) throw exception::system_error_context("save_single_file", "fchmod", path);
  return path;
}

// Where an archive's target folder lies: below a folder that the caller
// chose, taken as it is, through names each opened without following a
// link, so that a link standing in for the target or a folder on the way
// is refused instead of leading elsewhere.
struct target_route {
  std::string anchor;               // empty: the current folder
  std::vector<std::string> names;  // none: the target is the anchor itself
};

// The target is destination + "/" + folder_name + suffix. With no folder
// name the suffix makes a sibling of the destination, and a lock makes
// numbered siblings, so the destination's own name is then one of the
// names below its parent.
target_route route_to(std::string destination, const std::string& folder_name, const std::string& suffix,
                      bool locking) {
  while (destination.size() > 1 && destination.back() == '/') destination.pop_back();
  target_route route;
  std::string rest;
  if (destination.empty() || !folder_name.empty()) {
    route.anchor = destination;
    rest = folder_name + suffix;
  } else if (suffix.empty() && !locking) {
    route.anchor = destination;
  } else {
    route.anchor = dirname(destination);
    rest = basename(destination) + suffix;
  }
  for (size_t start = 0; start <= rest.size();) {
    size_t end = rest.find('/', start);
    if (end == std::string::npos) end = rest.size();
    const std::string name = rest.substr(start, end - start);
    if (!name.empty() && name != ".") route.names.push_back(name);
    start = end + 1;
  }
  return route;
}

}  // namespace

void extract_lz_buffer(const netbuf& packed, netbuf& out) {
  const errlog& log = lz_log();
  log.log_fmt_i("extract: %1%", packed.size());
  const char* data = nullptr;
  int length = 0;
  packed.whole(data, length);
  buffer_ref in(data, static_cast<size_t>(length));
  in.check(LZMA_PROPS_SIZE + 8);
  const unsigned char* properties = reinterpret_cast<const unsigned char*>(in.take(LZMA_PROPS_SIZE));
  if (properties[0] >= 9 * 5 * 5) {
    log.log_fmt("properties error");
    throw failure(__LINE__, "extract_lz_buffer");
  }
  const uint32_t size = in.u32();
  if (size > static_cast<uint32_t>(g_extract_lz_buffer_max_size)) {
    log.log_fmt("we cannot handle this size");
    throw failure(__LINE__, "extract_lz_buffer");
  }
  in.u32();  // the high half of the size: never set for our sizes

  out.clear();
  char none = 0;
  char* target = size > 0 ? out.allocate_back(static_cast<int>(size)) : &none;
  size_t stream_length = 0;
  const char* stream = in.rest(stream_length);
  SizeT produced = size;
  SizeT consumed = stream_length;
  ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
  ISzAlloc alloc = {lzma_alloc, lzma_free};
  // FINISH_ANY: what follows the announced size (an end marker) is no error.
  const SRes result = LzmaDecode(reinterpret_cast<Byte*>(target), &produced,
                                 reinterpret_cast<const Byte*>(stream), &consumed, properties, LZMA_PROPS_SIZE,
                                 LZMA_FINISH_ANY, &status, &alloc);
  if (result != SZ_OK || produced != size) {
    out.clear();
    fmt line("extract failed, res:%1% size:%2%");
    fmt_add_int(line, result);
    line.add(std::to_string(produced));
    log.log(line.str());
    throw failure(__LINE__, "extract_lz_buffer");
  }
  log.log_fmt_i("got: %1%", out.size());
}

void extract_tar_files(const std::string& destination, const netbuf& archive, std::set<std::string>* extracted,
                       object<lock_directory>* lock, const std::string& suffix) {
  static const errlog log("minitar");
  fmt start("extract size: %2% to: %1%");
  start.add(destination);
  fmt_add_int(start, archive.size());
  log.log(start.str());

  const char* data = nullptr;
  int length = 0;
  archive.whole(data, length);
  buffer_ref in(data, static_cast<size_t>(length));
  const std::string folder_name = in.text();
  log.log_fmt_s("dest: %1%", folder_name);
  check_path(folder_name);

  if (destination.empty() && !folder_name.empty() && folder_name[0] == '/') {
    throw failure(__LINE__, "extract_tar_files");
  }
  const target_route route = route_to(destination, folder_name, suffix, lock != nullptr);
  record_file_access(route.anchor.empty() ? "." : route.anchor, file_access_inspect);
  descriptor parent(::open(route.anchor.empty() ? "." : route.anchor.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent.get() < 0) throw exception::system_error_context("extract_tar_files", "open", route.anchor);
  std::string target = route.anchor;
  const auto below = [&target](const std::string& name) { return target.empty() ? name : target + "/" + name; };
  for (size_t i = 0; i + 1 < route.names.size(); ++i) {
    target = below(route.names[i]);
    record_file_access(target, file_access_inspect);
    descriptor next(::openat(parent.get(), route.names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) throw exception::system_error_context("extract_tar_files", "openat", target);
    parent = std::move(next);
  }

  descriptor target_fd(-1);
  if (route.names.empty()) {
    if (lock) throw failure(__LINE__, "extract_tar_files");  // no name to lock
    target_fd = std::move(parent);
  } else if (lock) {
    object<lock_directory> held(new lock_directory(parent.get(), target, route.names.back()));
    *lock = held;
    target = held->dir;
    if (!held->lock->locked()) {
      *lock = object<lock_directory>();
      throw failure(__LINE__, "extract_tar_files");
    }
    descriptor locked(::fcntl(held->folder(), F_DUPFD_CLOEXEC, 0));
    target_fd = std::move(locked);
  } else {
    target = below(route.names.back());
    record_file_access(target, file_access_write);
    if (::mkdirat(parent.get(), route.names.back().c_str(), 0755) != 0 && errno != EEXIST) {
      throw exception::system_error_context("extract_tar_files", "mkdirat", target);
    }
    descriptor opened(
        ::openat(parent.get(), route.names.back().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    target_fd = std::move(opened);
  }
  if (target_fd.get() < 0) {
    if (lock) *lock = object<lock_directory>();
    throw exception::system_error_context("extract_tar_files", "openat", target);
  }

  const uint32_t count = in.u32();
  log.log_fmt_i("files: %1%", static_cast<int>(count));
  if (count > 8192) throw failure(__LINE__, "extract_tar_files");
  // The caller sees the files only of an extraction that succeeded.
  std::set<std::string> written;
  made_paths made;
  try {
    for (uint32_t i = 0; i < count; ++i) {
      const std::string name = in.text();
      if (name.empty()) throw failure(__LINE__, "save_single_file");
      check_path(name);
      const uint32_t size = in.u32();
      const char* content = in.take(size);
      written.insert(save_single_file(target_fd.get(), target, name, content, size, made));
    }
  } catch (...) {
    made.undo();
    throw;
  }
  if (extracted) extracted->merge(written);
}

void extract_lz_files(const std::string& destination, const netbuf& packed, std::set<std::string>* extracted,
                      object<lock_directory>* lock, const std::string& suffix) {
  netbuf archive;
  extract_lz_buffer(packed, archive);
  extract_tar_files(destination, archive, extracted, lock, suffix);
}

bool extract_lz_files(const std::string& destination, const std::string& packed, std::set<std::string>* extracted,
                      object<lock_directory>* lock, const std::string& suffix) {
  try {
    netbuf view;
    view.append_raw_static(packed.data(), static_cast<int>(packed.size()), false);
    extract_lz_files(destination, view, extracted, lock, suffix);
    return false;
  } catch (...) {
    return true;
  }
}

object<lock_directory> extract_lz_files_ex(const std::string& destination, const netbuf& packed,
                                           std::set<std::string>* extracted) {
  std::string suffix;
  for (int attempt = 0; attempt < 2; ++attempt) {
    object<lock_directory> lock;
    try {
      extract_lz_files(destination, packed, extracted, &lock, suffix);
      return lock;
    } catch (const exception&) {
    }
    suffix = "_" + xstd::hexcode(xstd::get_random_bytes(4));
  }
  return {};
}

object<lock_directory> extract_lz_files_ex(const std::string& destination, const std::string& packed,
                                           std::set<std::string>* extracted) {
  netbuf view;
  view.append_raw_static(packed.data(), static_cast<int>(packed.size()), false);
  return extract_lz_files_ex(destination, view, extracted);
}

}  // namespace vexa
