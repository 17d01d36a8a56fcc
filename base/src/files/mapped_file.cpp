/*
 * Maps a file into memory as shared pages, so that stores through the mapping reach the file, and
 * returns a heap record of descriptor, length and address. mmap_close releases all three, so each
 * successful mmap_open needs one mmap_close. A failed open closes its descriptor and throws.
 */
#include "base/files/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "base/core/exception.h"
#include "base/files/file_access.h"

namespace vexa {

namespace {

constexpr int32_t default_length = 0x400000;

[[noreturn]] void fail(int fd) {
  if (fd >= 0) ::close(fd);
  throw exception::function("_mmap_open");
}

}  // namespace

_mmap* mmap_open(cstring_ref path, int flags, int32_t length) {
  // A shared writable mapping needs a descriptor that can also read, so write-only is raised to
  // read-write.
  if ((flags & O_ACCMODE) == O_WRONLY) flags = (flags & ~O_ACCMODE) | O_RDWR;
  const bool writing = (flags & O_ACCMODE) == O_RDWR;
  record_file_access(path, writing ? file_access_write : file_access_read);
  if (writing && length == -1) length = default_length;
  if (writing && length <= 0) fail(-1);
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) fail(fd);
  struct stat status {};
  if (::fstat(fd, &status) != 0) fail(fd);
  if (writing) {
    if (status.st_size < length) {
      const char zero = 0;
      // One zero byte at the last offset extends a shorter file: 10 bytes opened with length 4096
      // get a byte at offset 4095, since touching mapped pages wholly past the end of a file
      // raises SIGBUS.
      if (::pwrite(fd, &zero, 1, length - 1) != 1) fail(fd);
    }
  } else {
    // The record keeps a signed 32-bit length.
    if (status.st_size <= 0 || status.st_size > INT32_MAX) fail(fd);
    length = static_cast<int32_t>(status.st_size);
  }
  void* address = ::mmap(nullptr, static_cast<size_t>(length), writing ? PROT_READ | PROT_WRITE : PROT_READ,
                         MAP_SHARED, fd, 0);
  if (address == MAP_FAILED) fail(fd);
  return new _mmap{fd, length, address};
}

void mmap_close(_mmap* file) {
  if (file == nullptr) return;
  ::munmap(file->address, static_cast<size_t>(file->length));
  // A read-only descriptor cannot be truncated; that failure is ignored too.
  [[maybe_unused]] const int truncated = ::ftruncate(file->fd, file->length);
  ::close(file->fd);
  delete file;
}

}  // namespace vexa
