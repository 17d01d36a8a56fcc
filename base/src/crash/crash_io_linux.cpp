#include "crash_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <time.h>
#include <ucontext.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace vexa::crash_io {

namespace {

constexpr size_t max_images = 2048;
constexpr size_t path_pool_size = 512 * 1024;
constexpr size_t max_threads = 4096;
constexpr size_t line_buffer_size = 64 * 1024;

image g_images[max_images];
char g_path_pool[path_pool_size];
pid_t g_threads[max_threads];
char g_line_buffer[line_buffer_size + 1];
char g_dirents[32 * 1024];

constexpr size_t max_stopped = 512;
// Ten seconds at most for all threads to answer; a thread that blocks the
// signal never does.
constexpr int capture_wait_steps = 10000;

struct stopped_thread {
  std::atomic<pid_t> tid;
  std::atomic<bool> captured;
  ucontext_t context;
};
stopped_thread g_stopped[max_stopped];
std::atomic<size_t> g_stopped_count{0};

}  // namespace

void piece::put(const char* text, size_t length, int width) {
  for (size_t pad = length; pad < static_cast<size_t>(width > 0 ? width : 0); ++pad) {
    if (length_ == capacity) return;
    buffer_[length_++] = ' ';
  }
  const size_t room = capacity - length_;
  if (length > room) length = room;
  memcpy(buffer_ + length_, text, length);
  length_ += length;
}

piece& piece::str(const char* text) {
  put(text, strlen(text), 0);
  return *this;
}

piece& piece::dec(long long value, int width) {
  char digits[24];
  size_t at = sizeof digits;
  unsigned long long magnitude = value < 0 ? 0ULL - static_cast<unsigned long long>(value) : value;
  do {
    digits[--at] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) digits[--at] = '-';
  put(digits + at, sizeof digits - at, width);
  return *this;
}

piece& piece::hex(unsigned long long value, bool prefix, int width) {
  char digits[24];
  size_t at = sizeof digits;
  do {
    digits[--at] = "0123456789abcdef"[value & 15];
    value >>= 4;
  } while (value != 0);
  if (prefix) {
    digits[--at] = 'x';
    digits[--at] = '0';
  }
  put(digits + at, sizeof digits - at, width);
  return *this;
}

bool piece::flush(int fd) {
  const bool written = fd < 0 || write_all(fd, buffer_, length_);
  length_ = 0;
  return written;
}

bool write_all(int fd, const void* buffer, size_t length) {
  const char* at = static_cast<const char*>(buffer);
  while (length > 0) {
    const ssize_t written = ::write(fd, at, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    at += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

bool read_memory(uintptr_t address, void* out, size_t length) {
  iovec local{out, length};
  iovec remote{reinterpret_cast<void*>(address), length};
  return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(length);
}

line_reader::line_reader(const char* path) : fd_(::open(path, O_RDONLY | O_CLOEXEC)) {}

line_reader::~line_reader() {
  if (fd_ >= 0) ::close(fd_);
}

const char* line_reader::next() {
  if (fd_ < 0) return nullptr;
  for (;;) {
    char* newline = static_cast<char*>(memchr(g_line_buffer + start_, '\n', end_ - start_));
    if (newline != nullptr) {
      *newline = '\0';
      const char* line = g_line_buffer + start_;
      start_ = static_cast<size_t>(newline - g_line_buffer) + 1;
      return line;
    }
    if (start_ == 0 && end_ == line_buffer_size) {
      // A line longer than the buffer: hand out its first part, drop the rest.
      g_line_buffer[end_] = '\0';
      start_ = end_ = 0;
      char skip;
      while (::read(fd_, &skip, 1) == 1 && skip != '\n') {
      }
      return g_line_buffer;
    }
    memmove(g_line_buffer, g_line_buffer + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
    const ssize_t got = ::read(fd_, g_line_buffer + end_, line_buffer_size - end_);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (end_ == 0) return nullptr;
      g_line_buffer[end_] = '\0';
      start_ = end_ = 0;
      return g_line_buffer;
    }
    end_ += static_cast<size_t>(got);
  }
}

uintptr_t parse_hex(const char*& text) {
  uintptr_t value = 0;
  for (;; ++text) {
    const char c = *text;
    if (c >= '0' && c <= '9') value = value * 16 + static_cast<uintptr_t>(c - '0');
    else if (c >= 'a' && c <= 'f') value = value * 16 + static_cast<uintptr_t>(c - 'a' + 10);
    else return value;
  }
}

size_t list_images(const image*& images) {
  images = g_images;
  size_t count = 0;
  size_t pool_used = 0;
  // The lowest mapping of the file seen last: a file's mappings are adjacent.
  uintptr_t file_base = 0;
  const char* file_path = nullptr;
  line_reader maps("/proc/self/maps");
  while (const char* line = maps.next()) {
    // start-end perms offset dev inode path
    const uintptr_t start = parse_hex(line);
    if (*line++ != '-') continue;
    const uintptr_t end = parse_hex(line);
    if (*line++ != ' ') continue;
    const bool executable = strlen(line) > 3 && line[2] == 'x';
    const char* path = strchr(line, '/');
    if (path == nullptr) continue;
    if (file_path == nullptr || strcmp(file_path, path) != 0) {
      const size_t length = strlen(path) + 1;
      if (pool_used + length > path_pool_size) break;
      memcpy(g_path_pool + pool_used, path, length);
      file_path = g_path_pool + pool_used;
      pool_used += length;
      file_base = start;
    }
    if (!executable) continue;
    if (count == max_images) break;
    g_images[count++] = image{file_base, start, end, file_path};
  }
  return count;
}

const image* find_image(const image* images, size_t count, uintptr_t address) {
  for (size_t i = 0; i < count; ++i) {
    if (address >= images[i].start && address < images[i].end) return &images[i];
  }
  return nullptr;
}

const char* short_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

size_t list_threads(const pid_t*& threads) {
  threads = g_threads;
  size_t count = 0;
  const int fd = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  for (;;) {
    const long got = ::syscall(SYS_getdents64, fd, g_dirents, sizeof g_dirents);
    if (got <= 0) break;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(g_dirents + at);
      at += entry->d_reclen;
      const char* name = entry->d_name;
      if (*name < '0' || *name > '9') continue;
      pid_t tid = 0;
      for (; *name >= '0' && *name <= '9'; ++name) tid = tid * 10 + (*name - '0');
      if (count < max_threads) g_threads[count++] = tid;
    }
  }
  ::close(fd);
  return count;
}

pid_t current_thread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

int capture_signal() { return SIGRTMAX - 3; }

void stop_other_threads() {
  const pid_t self = current_thread();
  const pid_t pid = ::getpid();
  const pid_t* threads = nullptr;
  const size_t count = list_threads(threads);
  size_t used = 0;
  for (size_t i = 0; i < count && used < max_stopped; ++i) {
    if (threads[i] == self) continue;
    g_stopped[used].captured.store(false);
    g_stopped[used].tid.store(threads[i]);
    g_stopped_count.store(used + 1);
    if (::syscall(SYS_tgkill, pid, threads[i], capture_signal()) != 0) {
      g_stopped[used].tid.store(0);
      break;
    }
    ++used;
  }
  const timespec step{0, 1000000};
  for (int wait = 0; wait < capture_wait_steps; ++wait) {
    bool all = true;
    for (size_t i = 0; i < used; ++i) all = all && g_stopped[i].captured.load();
    if (all) return;
    ::nanosleep(&step, nullptr);
  }
}

void on_capture_signal(const void* context) {
  const pid_t self = current_thread();
  const size_t count = g_stopped_count.load();
  for (size_t i = 0; i < count; ++i) {
    if (g_stopped[i].tid.load() != self) continue;
    memcpy(&g_stopped[i].context, context, sizeof(ucontext_t));
    g_stopped[i].captured.store(true);
    break;
  }
  // The thread stays here, with its stack as it was, until the process ends.
  for (;;) ::pause();
}

const void* captured_context(pid_t thread) {
  const size_t count = g_stopped_count.load();
  for (size_t i = 0; i < count; ++i) {
    if (g_stopped[i].tid.load() == thread && g_stopped[i].captured.load()) return &g_stopped[i].context;
  }
  return nullptr;
}

}  // namespace vexa::crash_io
