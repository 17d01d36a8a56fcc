#include "base/log/errlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/files/file_access.h"
#include "base/files/fs.h"
#include "base/files/xfile.h"
#include "base/threads/locks.h"
#include "base/threads/semaphore.h"
#include "base/threads/thread.h"
#include "base/threads/time.h"
#include "flags/item.h"

namespace vexa {

void (*x_errlog_log_line_direct)(char* buffer, int length, int start, errlog::release_fn release) = nullptr;
void (*x_errlog_wait_for_flush)() = nullptr;

static flag::item flag_2018_04_03_LIB_895_fix_import_tarvello_log("2018-04-03 LIB-895 fix import tarvello log", true);

namespace {

// " - %10u - " and the line feed after the stamp of a counter record.
constexpr int counter_record_extra = 17;
constexpr size_t last_record_capacity = 0x10000;

constinit std::atomic<errlog::filter_fn> g_filter{nullptr};
constinit std::atomic<bool> g_stderr{true};
constinit std::atomic<int64_t> g_size_limit{0};

// Everything below is used by the writer thread until the very end of the
// process, so none of it is ever destroyed.

constinit std::mutex g_path_mutex;
std::string& log_path() {
  static std::string& path = *new std::string;
  return path;
}

std::string copy_log_path() {
  std::lock_guard<std::mutex> lock(g_path_mutex);
  return log_path();
}

// Held by the writer for a whole batch and by import_log while it appends,
// so that neither writes over the other's bytes. Recursive because a direct
// line's release function runs inside the batch.
rec_mutex& file_mutex() {
  static rec_mutex& mutex = *new rec_mutex;
  return mutex;
}

struct repeat_state {
  std::unique_ptr<char[]> last;
  size_t capacity = 0;
  int length = 0;
  int n = 0;
  uint32_t counter = 0;
  bool counter_written = false;
  std::string counter_record;
};

repeat_state& repeats() {
  static repeat_state& state = *new repeat_state;
  return state;
}

std::string escape_line(std::string_view line) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(line.size());
  for (const char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == '`') {
      out += '`';
      out += hex[byte >> 4];
      out += hex[byte & 0x0f];
    } else {
      out += c;
    }
  }
  return out;
}

// One entry of the writer's queue: a line the log owns, or a record that
// stays the caller's until its release function has been called.
class queued_line {
public:
  explicit queued_line(std::string line) : line_(std::move(line)) {}
  queued_line(char* buffer, int length, int start, errlog::release_fn release)
      : direct_(true), buffer_(buffer), length_(length), start_(start), release_(release) {}
  queued_line(queued_line&& other) noexcept
      : line_(std::move(other.line_)),
        direct_(other.direct_),
        buffer_(other.buffer_),
        length_(other.length_),
        start_(other.start_),
        release_(std::exchange(other.release_, nullptr)) {}
  queued_line& operator=(queued_line&&) = delete;
  ~queued_line() { release(); }

  // Hands a direct line's buffer back to its caller, once.
  void release() {
    const errlog::release_fn release = std::exchange(release_, nullptr);
    if (!release) return;
    try {
      release(buffer_);
    } catch (...) {
      // The writer goes on with the next line whatever the release does.
    }
  }

  bool direct() const { return direct_; }
  const std::string& line() const { return line_; }
  const char* buffer() const { return buffer_; }
  int length() const { return length_; }
  int start() const { return start_; }

private:
  std::string line_;
  bool direct_ = false;
  char* buffer_ = nullptr;
  int length_ = 0;
  int start_ = 0;
  errlog::release_fn release_ = nullptr;
};

// Where the writer's last record ended. The fold state rewrites bytes at
// the end of the file, which is only right while the file is the one the
// writer last wrote and nobody appended to it since.
struct file_end {
  dev_t device = 0;
  ino_t inode = 0;
  off_t end = -1;
};

// Appends records to the open log file, folding repeats.
class record_appender {
public:
  record_appender(FILE* file, file_end& last) : file_(file), last_(last) {
    struct stat st;
    if (::fstat(::fileno(file), &st) == 0) {
      device_ = st.st_dev;
      inode_ = st.st_ino;
    } else {
      file_ = nullptr;
    }
  }

  void append(const char* record, int length, int n) {
    if (!file_) return;
    if (::fseeko(file_, 0, SEEK_END) != 0) return forget();
    const off_t size = ::ftello(file_);
    if (size < 0) return forget();
    if (size != last_.end || device_ != last_.device || inode_ != last_.inode) forget();
    const char* out = nullptr;
    int out_size = 0;
    const int step_back = errlog::update_last_string(&out, &out_size, record, length, n);
    const off_t at = size - step_back;
    if (::fseeko(file_, at, SEEK_SET) != 0 ||
        std::fwrite(out, 1, static_cast<size_t>(out_size), file_) != static_cast<size_t>(out_size) ||
        std::fflush(file_) != 0) {
      return forget();
    }
    last_ = {device_, inode_, at + out_size};
  }

private:
  void forget() {
    last_.end = -1;
    errlog::update_last_string(nullptr, nullptr, nullptr, 0, 0);
  }

  FILE* file_;
  file_end& last_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// Moves the newest limit / 2 bytes of a file grown past limit to its start
// and cuts it there. The fold state needs no word of it: the file no longer
// ends where the last record did.
void keep_newest_half(FILE* file, int64_t limit) {
  if (limit <= 0 || std::fflush(file) != 0) return;
  const int fd = ::fileno(file);
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size <= limit) return;
  const off_t keep = static_cast<off_t>(limit / 2);
  const off_t from = st.st_size - keep;
  char piece[65536];
  for (off_t done = 0; done < keep;) {
    const size_t want = static_cast<size_t>(std::min<off_t>(keep - done, sizeof piece));
    const ssize_t got = ::pread(fd, piece, want, from + done);
    if (got <= 0) return;
    for (ssize_t put = 0; put < got;) {
      const ssize_t wrote = ::pwrite(fd, piece + put, static_cast<size_t>(got - put), done + put);
      if (wrote <= 0) return;
      put += wrote;
    }
    done += got;
  }
  // A failed cut leaves the copied head in place; the next batch tries again.
  [[maybe_unused]] const int cut = ::ftruncate(fd, keep);
}

// The one writer thread of the process.
class log_dumper final : public thread {
public:
  log_dumper() : thread(true, std::string(), 0) {}

  void wait_started() {
    started_.wait();
    // The writer posts under its mutex; once we hold it the post is over.
    rec_lock lock(mutex_);
  }

  void queue(queued_line line) {
    bool was_idle;
    {
      rec_lock lock(mutex_);
      was_idle = idle();
      queue_.push_back(std::move(line));
    }
    if (was_idle) wake_.post();
  }

  void flush() {
    semaphore done(1, 0);
    bool was_idle;
    {
      rec_lock lock(mutex_);
      was_idle = idle();
      waiters_.push_back(&done);
    }
    if (was_idle) wake_.post();
    done.wait();
    // The writer posts under its mutex; done must outlive that post.
    rec_lock lock(mutex_);
  }

protected:
  void run() override {
    {
      rec_lock lock(mutex_);
      started_.post();
    }
    // Every batch waits for its wake-up, the first too: a batch opens the
    // log file and reads the process's hooks, which only a line or a flush
    // that woke it may count on being settled.
    for (;;) {
      try {
        wake_.wait();
        write_next_batch();
      } catch (...) {
        // The writer never ends; a failure costs at most one batch.
      }
    }
  }

private:
  bool idle() const { return queue_.empty() && waiters_.empty(); }

  void write_next_batch() {
    std::vector<queued_line> lines;
    std::vector<semaphore*> waiters;
    {
      rec_lock lock(mutex_);
      lines.swap(queue_);
      waiters.swap(waiters_);
    }
    write_batch(lines);
    lines.clear();
    rec_lock lock(mutex_);
    for (semaphore* waiter : waiters) waiter->post();
  }

  void write_batch(std::vector<queued_line>& lines) {
    try {
      rec_lock file_lock(file_mutex());
      std::unique_ptr<xfile> file;
      const std::string path = copy_log_path();
      if (!path.empty()) {
        try {
          errlog_open_log_file(file, path);
        } catch (...) {
          file.reset();
        }
      }
      std::optional<record_appender> appender;
      if (file) appender.emplace(static_cast<FILE*>(*file), file_end_);
      for (queued_line& line : lines) {
        try {
          write_line(line, appender ? &*appender : nullptr);
        } catch (...) {
          // A record that cannot be written is skipped.
        }
        line.release();
      }
      if (file) {
        keep_newest_half(static_cast<FILE*>(*file), g_size_limit.load());
        file->close();
      }
    } catch (...) {
      // Lines left are released by the caller.
    }
    std::fflush(stderr);
  }

  static void write_line(const queued_line& line, record_appender* appender) {
    if (line.direct()) {
      if (!line.buffer()) return;
      if (appender) appender->append(line.buffer(), line.length(), line.start());
      if (g_stderr.load()) std::fwrite(line.buffer(), 1, static_cast<size_t>(line.length()), stderr);
      return;
    }
    const std::string escaped = escape_line(line.line());
    if (appender) {
      const std::string stamp = current_timestamp();
      const std::string record = stamp + " " + escaped + "\n";
      appender->append(record.data(), static_cast<int>(record.size()), static_cast<int>(stamp.size()));
    }
    if (g_stderr.load()) {
      const std::string copy = current_timestamp() + " " + escaped + "\n";
      std::fwrite(copy.data(), 1, copy.size(), stderr);
    }
  }

  rec_mutex mutex_;
  std::vector<queued_line> queue_;
  std::vector<semaphore*> waiters_;
  semaphore wake_{INT64_MAX, 0};
  semaphore started_{1, 0};
  file_end file_end_;
};

constinit std::atomic<log_dumper*> g_writer{nullptr};
constinit std::mutex g_writer_creation;
// Starting the writer can log (a failing thread start does); those lines
// find no writer instead of waiting for the creation they are part of.
constinit thread_local bool t_creating_writer = false;

log_dumper* writer() {
  if (log_dumper* existing = g_writer.load(std::memory_order_acquire)) return existing;
  if (t_creating_writer) return nullptr;
  std::lock_guard<std::mutex> lock(g_writer_creation);
  if (log_dumper* existing = g_writer.load(std::memory_order_acquire)) return existing;
  struct creating {
    creating() { t_creating_writer = true; }
    ~creating() { t_creating_writer = false; }
  } marked;
  auto created = std::make_unique<log_dumper>();
  try {
    created->detach();
  } catch (...) {
    // No writer this time; the next line tries again.
    return nullptr;
  }
  // From here on the writer runs and owns itself, so it is published
  // whatever happens.
  log_dumper* running = created.release();
  try {
    running->wait_started();
  } catch (...) {
  }
  g_writer.store(running, std::memory_order_release);
  return running;
}

void queue_line(std::string line) {
  if (const errlog::filter_fn filter = g_filter.load()) {
    if (filter(line.data(), static_cast<int>(std::min<size_t>(line.size(), INT_MAX))) == 0) return;
  }
  if (log_dumper* w = writer()) w->queue(queued_line(std::move(line)));
}

}  // namespace

errlog::errlog(const char* category, bool enabled, const std::string* prefix)
    : category_(category), enabled_(enabled), prefix_(prefix) {}

void errlog::log(int level, const char* text, size_t length) const {
  if (level > 0) return;
  std::string line;
  if (category_ && *category_) {
    if (prefix_) line += *prefix_;
    line += category_;
    line += ": ";
  }
  if (text) line.append(text, length);
  queue_line(std::move(line));
}

void errlog::log_fmt(const char* text) const { log(fmt(text).str()); }

void errlog::log_fmt_i(const char* text, int a) const {
  fmt f(text);
  log(fmt_add_int(f, a).str());
}

void errlog::log_fmt_s(const char* text, const std::string& a) const {
  fmt f(text);
  log(fmt_add_string(f, a).str());
}

void errlog::log_fmt_ii(const char* text, int a, int b) const {
  fmt f(text);
  fmt_add_int(f, a);
  log(fmt_add_int(f, b).str());
}

void errlog::log_fmt_sb(const char* text, const std::string& a, bool b) const {
  fmt f(text);
  fmt_add_string(f, a);
  log(fmt_add_bool(f, b).str());
}

void errlog::set_log_filter(filter_fn filter) { g_filter.store(filter); }

void errlog::set_log_file(const std::string& path) {
  try {
    std::string expanded = expand_filename(path);
    std::lock_guard<std::mutex> lock(g_path_mutex);
    log_path().swap(expanded);
  } catch (...) {
    // The old path stays.
  }
}

std::string errlog::get_log_file() { return copy_log_path(); }

void errlog::set_log_size_limit(int64_t bytes) { g_size_limit.store(bytes); }

void errlog::enable_errlog_stderr(bool on) { g_stderr.store(on); }

void errlog::log_line_direct(char* buffer, int length, int start, release_fn release) {
  if (x_errlog_log_line_direct) return x_errlog_log_line_direct(buffer, length, start, release);
  if (!buffer || length < 0) length = 0;
  start = std::clamp(start, 0, length);
  queued_line line(buffer, length, start, release);
  if (log_dumper* w = writer()) w->queue(std::move(line));
}

void errlog::wait_for_flush() {
  if (x_errlog_wait_for_flush) return x_errlog_wait_for_flush();
  if (log_dumper* w = g_writer.load(std::memory_order_acquire)) w->flush();
}

void errlog::flush_quietly() noexcept {
  try {
    wait_for_flush();
  } catch (...) {
  }
}

void errlog::import_log(const std::string& path) {
  try {
    std::string content;
    get_file(content, path);
    const std::string target = get_log_file();
    if (target.empty()) return;
    rec_lock lock(file_mutex());
    xfile file(target, xfile::mode_update, true, xfile::flag_log_file);
    if (::fseeko(file, 0, SEEK_END) != 0) return;
    file.write(content);
    file.write("\n--- log " + path + " ends ---\n");
    file.close();
  } catch (...) {
    // An import that fails leaves the log as far as it got.
  }
}

std::string errlog::guess_tarvello_log(const char* folder) {
  std::string where;
  if (folder) {
    where = folder;
  } else if (flag_2018_04_03_LIB_895_fix_import_tarvello_log.enabled()) {
    where = dirname(dirname(get_exe_path()));
  } else {
    where = dirname(get_exe_path()) + "/..";
  }
  return where + "/" + "quor_tarvello.log";
}

int errlog::update_last_string(const char** out, int* out_size, const char* record, int length, int n) {
  repeat_state& state = repeats();
  if (!record) {
    state.last.reset();
    state.capacity = 0;
    state.length = 0;
    state.counter = 0;
    state.counter_written = false;
    std::string().swap(state.counter_record);
    if (out) *out = nullptr;
    if (out_size) *out_size = 0;
    return 0;
  }
  const bool repeat = state.last && n >= 0 && length >= n + counter_record_extra && length == state.length &&
                      n == state.n &&
                      std::memcmp(record + n, state.last.get() + n, static_cast<size_t>(length - n)) == 0;
  if (repeat) {
    ++state.counter;
    char tail[counter_record_extra + 1];
    std::snprintf(tail, sizeof tail, " - %10u - \n", static_cast<unsigned>(state.counter));
    state.counter_record.assign(record, static_cast<size_t>(n)).append(tail, counter_record_extra);
    *out = state.counter_record.data();
    *out_size = static_cast<int>(state.counter_record.size());
    const int step_back = state.counter_written ? n + counter_record_extra : 0;
    state.counter_written = true;
    return step_back;
  }
  const size_t size = static_cast<size_t>(std::max(length, 0));
  if (!state.last || state.capacity < size || (state.capacity > last_record_capacity && size <= last_record_capacity)) {
    state.capacity = std::max(size, last_record_capacity);
    state.last.reset(new char[state.capacity]);
  }
  std::memcpy(state.last.get(), record, size);
  state.length = length;
  state.n = n;
  state.counter = 0;
  state.counter_written = false;
  std::string().swap(state.counter_record);
  *out = record;
  *out_size = length;
  return 0;
}

std::string current_timestamp() {
  try {
    const time_t seconds = static_cast<time_t>(absolute_time_t());
    tm parts;
    if (!::gmtime_r(&seconds, &parts)) return "N";
    char text[64];
    const int length = std::snprintf(text, sizeof text, "%lld-%02d-%02dT%02d:%02d:%02dZ",
                                     static_cast<long long>(parts.tm_year) + 1900, parts.tm_mon + 1, parts.tm_mday,
                                     parts.tm_hour, parts.tm_min, parts.tm_sec);
    if (length != 20) return "N";
    return std::string(text, 20);
  } catch (...) {
    return "N";
  }
}

void errlog_open_log_file(std::unique_ptr<xfile>& holder, const std::string& path) {
  holder.reset();
  auto file = std::make_unique<xfile>(path, xfile::mode_update, false, xfile::flag_log_file);
  if (!*file) {
    // The log is per-user state, so a new one is readable by its user only.
    record_file_access(path, file_access_log);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
    file = std::make_unique<xfile>(path, xfile::mode_update, false, xfile::flag_log_file);
  }
  if (*file) holder = std::move(file);
}

void init_errlog() {}

void update_crc_32(uint32_t* crc, const void* data, size_t length) {
  // zlib's CRC is the same code, several bytes a step: transfers check
  // every byte they move with it.
  const auto* bytes = static_cast<const Bytef*>(data);
  uLong c = *crc;
  while (length > 0) {
    const uInt piece = static_cast<uInt>(std::min<size_t>(length, UINT_MAX));
    c = ::crc32(c, bytes, piece);
    bytes += piece;
    length -= piece;
  }
  *crc = static_cast<uint32_t>(c);
}

}  // namespace vexa
