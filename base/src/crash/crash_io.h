#pragma once

// Pieces the crash writers share. Everything here runs inside a signal
// handler: plain system calls and static buffers only, no allocation.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace vexa::crash_io {

// One piece of text, formatted into a fixed buffer and written with one
// write call. A piece longer than the buffer is cut at its end.
class piece {
public:
  static constexpr size_t capacity = 4096;

  piece() = default;
  piece(const piece&) = delete;
  piece& operator=(const piece&) = delete;

  piece& str(const char* text);
  // Decimal, right-aligned in width (0 for none).
  piece& dec(long long value, int width = 0);
  // Hexadecimal digits, lowercase; with prefix "0x" first; right-aligned in width.
  piece& hex(unsigned long long value, bool prefix, int width = 0);
  size_t size() const { return length_; }
  const char* data() const { return buffer_; }
  // Writes the piece to fd (when fd >= 0) and empties it. False on failure.
  bool flush(int fd);

private:
  void put(const char* text, size_t length, int width);

  char buffer_[capacity];
  size_t length_ = 0;
};

// Writes all of buffer; false on failure.
bool write_all(int fd, const void* buffer, size_t length);
// Copies memory of this process without faulting; false when unreadable.
bool read_memory(uintptr_t address, void* out, size_t length);

// Reads a file line by line through a static buffer: one reader at a time.
class line_reader {
public:
  explicit line_reader(const char* path);
  ~line_reader();
  line_reader(const line_reader&) = delete;
  line_reader& operator=(const line_reader&) = delete;

  bool ok() const { return fd_ >= 0; }
  // The next line without its newline (NUL-terminated, cut when too long), or null at the end.
  const char* next();

private:
  int fd_;
  size_t start_ = 0;
  size_t end_ = 0;
};

// A loaded image: an executable mapping of a file, based at the lowest
// mapping of that file.
struct image {
  uintptr_t base;
  uintptr_t start;
  uintptr_t end;
  const char* path;
};

// Lists the images from /proc/self/maps into static storage.
size_t list_images(const image*& images);
const image* find_image(const image* images, size_t count, uintptr_t address);
// The last path component.
const char* short_name(const char* path);

// The thread ids of the process, in the order of /proc/self/task.
size_t list_threads(const pid_t*& threads);

pid_t current_thread();

// The signal that asks a thread to hand over its registers and stop.
int capture_signal();
// Stops every other thread of the process in the handler of
// capture_signal(), which keeps a copy of its registers; stops at the first
// thread that cannot be signalled. Waits a bounded time for the answers.
void stop_other_threads();
// Runs in the stopped thread.
void on_capture_signal(const void* context);
// The registers (a ucontext_t) of a stopped thread, or null.
const void* captured_context(pid_t thread);

// Parses a hexadecimal number at text; advances text past it.
uintptr_t parse_hex(const char*& text);

}  // namespace vexa::crash_io
