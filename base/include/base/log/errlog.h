#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "base/log/fmt.h"

namespace vexa {

class xfile;

// A log channel: lines written through it go to the process's one trace
// file, prefixed with "<prefix><category>: ". The channel copies nothing,
// so category and prefix must outlive it; channels are usually statics.
//
// Lines are handed to a background writer thread, so logging never blocks
// on disk; wait_for_flush() makes sure they are written. The writer stamps
// each line with the UTC time, writes control bytes and backquotes as a
// backquote and two hex digits, and folds a run of identical lines into the
// first line and one counter line that it rewrites in place.
class errlog {
public:
  // Returns 0 to drop the line (text and length of the whole line, prefix
  // and category included).
  using filter_fn = int (*)(const char* text, int length);
  using release_fn = void (*)(char* buffer);

  // A null or empty category gives bare lines; prefix only goes together
  // with a category. enabled is kept as given and not consulted.
  explicit errlog(const char* category, bool enabled = true, const std::string* prefix = nullptr);

  // Writes one line. Levels above 0 are dropped. An exception thrown by the
  // installed filter reaches the caller.
  void log(int level, const char* text, size_t length) const;
  void log(const std::string& text) const { log(0, text.data(), text.size()); }

  // Formatted lines: a vexa::fmt template and its arguments in order.
  void log_fmt(const char* text) const;
  void log_fmt_i(const char* text, int a) const;
  void log_fmt_s(const char* text, const std::string& a) const;
  void log_fmt_ii(const char* text, int a, int b) const;
  void log_fmt_sb(const char* text, const std::string& a, bool b) const;
  template <typename T>
  void log_args(const char* text, const char* a, const T& b) const {
    fmt f(text);
    f.add(a ? a : "(null)");
    std::ostringstream s;
    s << b;
    f.add(s.str());
    log(f.str());
  }

  // A line is dropped when the filter returns 0 for it; null removes it.
  static void set_log_filter(filter_fn filter);
  // Expands the path and writes into that file from the writer's next batch
  // on; failures are ignored and the old path stays.
  static void set_log_file(const std::string& path);
  // The current path, or an empty text when none is set.
  static std::string get_log_file();
  // With a limit above 0, a log file that the writer's batch has left longer
  // than bytes is cut to its newest half: the bytes from its size minus
  // bytes / 2 to its end. 0 (the default) lets the file grow.
  static void set_log_size_limit(int64_t bytes);
  // The copy of every line to stderr; on when the process starts.
  static void enable_errlog_stderr(bool on);

  // Queues a complete record whose first `start` bytes are its time stamp,
  // without copying it; release(buffer) is called once the writer is done,
  // and until then the caller must not touch the buffer. A negative length
  // counts as 0 and start is kept within the record.
  static void log_line_direct(char* buffer, int length, int start, release_fn release);
  // Returns when every line queued before the call has been written; at
  // once when nothing was ever logged.
  static void wait_for_flush();
  // wait_for_flush for a caller on its way out: every failure, the host's
  // flush included, is swallowed.
  static void flush_quietly() noexcept;

  // Appends the whole file at path to the current log file, followed by a
  // line that marks its end. Every failure is ignored.
  static void import_log(const std::string& path);
  // The path of the sibling start program's log in folder, or beside the
  // executable's folder when folder is null. Throws when the executable's
  // path cannot be found.
  static std::string guess_tarvello_log(const char* folder);

  // The repeat-folding step of the writer thread (nobody else may call it
  // while the writer is busy). record is a whole record whose first n bytes
  // are its time stamp. Sets out/out_size to the bytes to write and returns
  // how many bytes before the end of the file they go: a record that
  // repeats the last one only up to its stamp gives a counter record, 0 for
  // the first repeat and n + 17 (overwriting the previous counter record)
  // from the second on; any other record gives itself and 0. A null record
  // forgets the last record and gives nothing.
  static int update_last_string(const char** out, int* out_size, const char* record, int length, int n);

private:
  const char* category_;
  bool enabled_;
  const std::string* prefix_;
};

// Hooks of a plug-in's build; null in a program.
extern void (*x_errlog_log_line_direct)(char* buffer, int length, int start, errlog::release_fn release);
extern void (*x_errlog_wait_for_flush)();

// UTC time stamp "YYYY-MM-DDTHH:MM:SSZ" (20 characters), or "N" when the
// clock fails or the time does not print in that form.
std::string current_timestamp();

// Replaces holder with the log file at path opened for reading and writing,
// created (readable by the user only) when missing. Leaves holder empty
// when the file cannot be opened.
void errlog_open_log_file(std::unique_ptr<xfile>& holder, const std::string& path);

// Module start-up hook of the log; nothing to do.
void init_errlog();

// CRC-32 (reflected, polynomial 0xEDB88320) continued over data; starting
// from 0 over a whole message gives the standard value.
void update_crc_32(uint32_t* crc, const void* data, size_t length);

}  // namespace vexa
