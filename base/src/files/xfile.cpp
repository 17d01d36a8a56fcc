/*
 * Wraps a C stdio stream for reading, writing, line input and truncation. The constructor opens
 * the stream, and close or the destructor ends it. A failed open, write or close goes through
 * fail, which throws or stays silent as the constructor was told, while the read methods answer
 * false at the end of the file and on an error alike. The free functions at the end do a whole
 * file in one call and always ask for exceptions.
 */
#include "base/files/xfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/core/exception.h"
#include "base/files/file_access.h"

namespace vexa {

namespace {

constexpr size_t read_piece = 65536;
constexpr size_t line_piece = 256;

// The "e" keeps the descriptor out of programs this process starts.
const char* stdio_mode(int mode) {
  switch (mode) {
    case xfile::mode_read:
      return "rbe";
    case xfile::mode_write:
      return "wbe";
    case xfile::mode_append:
      return "abe";
    case xfile::mode_update:
    case xfile::mode_update_create:
      return "r+be";
    case xfile::mode_create_new:
      // The x makes fopen fail if the file already exists.
      return "wbxe";
    default:
      return nullptr;
  }
}

int access_kind(int mode, int flags) {
  if (flags & xfile::flag_log_file) return file_access_log;
  return mode == xfile::mode_read ? file_access_read : file_access_write;
}

}  // namespace

xfile::xfile(cstring_ref path, int mode, bool throw_on_fail, int flags)
    : throw_on_fail_(throw_on_fail), path_(path.view()) {
  record_file_access(path, access_kind(mode, flags));
  const char* text = stdio_mode(mode);
  if (!text) {
    fail("invalid_mode");
    return;
  }
  handle_ = std::fopen(path_.c_str(), text);
  // Mode r+ does not create a missing file, so an empty one is made here and the open is tried
  // again. The second try runs even if the create failed, since the file may have appeared in
  // between.
  if (!handle_ && mode == mode_update_create) {
    // O_EXCL: a file that appeared meanwhile is left as it is.
    const int fd = ::open(path_.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) ::close(fd);
    handle_ = std::fopen(path_.c_str(), text);
  }
  if (!handle_) fail("fopen");
}

xfile::~xfile() {
  try {
    close();
  } catch (...) {
    // A destructor has no one to report to.
  }
}

void xfile::fail(const char* step) const {
  if (!throw_on_fail_) return;
  // Copied first, because building the exception may itself change errno.
  const int err = errno;
  exception failure;
  failure.stream() << err << " (" << safe_strerror(err) << ") function=" << step << " file=" << path_;
  throw failure;
}

void xfile::write(string_ref text) { write(text.data(), static_cast<size_t>(text.size())); }

void xfile::write(const void* data, size_t length) {
  if (!handle_ || std::fwrite(data, 1, length, handle_) != length) fail("fwrite");
}

void xfile::write(const netbuf& buffer) {
  if (!handle_) {
    fail("fwrite");
    return;
  }
  for (netbuf::iterator piece(buffer); piece.valid(); piece.next()) {
    const char* data = nullptr;
    int length = 0;
    piece.get(data, length);
    if (length <= 0) continue;
    if (std::fwrite(data, 1, static_cast<size_t>(length), handle_) != static_cast<size_t>(length)) {
      fail("fwrite");
      return;
    }
  }
}

void xfile::writeline(string_ref text) {
  std::string line;
  line.reserve(static_cast<size_t>(text.size()) + 1);
  line.append(text.view());
  line += '\n';
  // Text and line feed are joined beforehand so that they go out in a single fwrite.
  write(line);
}

bool xfile::read(std::string& out) {
  if (!handle_) return false;
  const size_t before = out.size();
  out.resize(before + read_piece);
  const size_t got = std::fread(out.data() + before, 1, read_piece, handle_);
  out.resize(before + got);
  return got > 0;
}

bool xfile::read(netbuf& out, int count) {
  if (!handle_) return false;
  if (count == 0) count = static_cast<int>(read_piece);
  char* room = nullptr;
  int offered = 0;
  out.wish_allocate_back(count, room, offered);
  if (!room || offered <= 0) return false;
  const size_t wanted = static_cast<size_t>(std::min(offered, count));
  const size_t got = std::fread(room, 1, wanted, handle_);
  // Gives back the room that was not filled: with 8192 bytes offered and 100 read, 8092 are erased
  // and the buffer ends at the last byte read.
  out.erase_back(offered - static_cast<int>(got));
  return got > 0;
}

// Reads ahead in pieces and keeps what follows the line in pending_ for the next call. The read
// methods take from the stream alone and do not see those bytes.
bool xfile::getline(std::string& line) {
  size_t searched = 0;
  size_t feed;
  while ((feed = pending_.find('\n', searched)) == std::string::npos) {
    // What is held so far has no line feed, so the next search starts at the new piece and a long
    // line is not scanned again from its start.
    searched = pending_.size();
    char piece[line_piece];
    const size_t got = handle_ ? std::fread(piece, 1, sizeof piece, handle_) : 0;
    if (got == 0) {
      // A last line without a line feed is still returned, as it stands; the call after it returns
      // false.
      if (pending_.empty()) return false;
      line = std::move(pending_);
      pending_.clear();
      return true;
    }
    pending_.append(piece, got);
  }
  size_t end = feed;
  // For "ab\r\n" the feed is at 3 and end drops to 2, so the line is "ab" and four bytes leave
  // pending_.
  if (end > 0 && pending_[end - 1] == '\r') --end;
  line.assign(pending_, 0, end);
  pending_.erase(0, feed + 1);
  return true;
}

void xfile::close() {
  if (!handle_) return;
  FILE* stream = handle_;
  // Cleared before fclose, which ends the stream even when it fails, so the destructor cannot
  // close it twice.
  handle_ = nullptr;
  if (std::fclose(stream) != 0) fail("fclose");
}

int xfile::truncate(int64_t length) {
  if (!handle_) {
    errno = EBADF;
    return -1;
  }
  return ::ftruncate(::fileno(handle_), static_cast<off_t>(length));
}

void xfile::init() {}

void get_file(std::string& out, cstring_ref path) {
  out.clear();
  xfile file(path, xfile::mode_read, true, 0);
  while (file.read(out)) {
  }
}

void get_file(netbuf& out, cstring_ref path, int chunk_size) {
  out.clear();
  xfile file(path, xfile::mode_read, true, 0);
  while (file.read(out, chunk_size)) {
  }
}

void put_file(cstring_ref path, string_ref content) {
  xfile file(path, xfile::mode_write, true, 0);
  file.write(content);
  // Closed explicitly because fclose writes out the last buffered bytes: a failure there throws
  // from here, while the destructor would swallow it.
  file.close();
}

void put_file(cstring_ref path, const netbuf& content) {
  xfile file(path, xfile::mode_write, true, 0);
  file.write(content);
  file.close();
}

}  // namespace vexa
