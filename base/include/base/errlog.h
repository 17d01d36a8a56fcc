#pragma once

#include <cstdint>
#include <sstream>
#include <string>

#include "base/fmt.h"

namespace vexa {

// A log channel: lines written through it go to the process's one trace
// file, prefixed with "<prefix><category>: ". The channel copies nothing,
// so category and prefix must outlive it; channels are usually statics.
//
// Lines are handed to a background writer thread, so logging never blocks
// on disk; wait_for_flush() makes sure they are written.
class errlog {
public:
  using filter_fn = int (*)(const char* text, int length);
  using release_fn = void (*)(char* buffer);

  explicit errlog(const char* category, bool enabled = true, const std::string* prefix = nullptr);

  // Writes one line. Levels above 0 are dropped.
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
  // Expands the path and writes into that file from the next batch on;
  // failures are ignored and the old path stays.
  static void set_log_file(const std::string& path);
  static std::string get_log_file();
  static void enable_errlog_stderr(bool on);

  // Queues a complete record whose first `start` bytes are its time stamp,
  // without copying it; release(buffer) is called once the writer is done.
  static void log_line_direct(char* buffer, int length, int start, release_fn release);
  // Returns when every line queued before the call has been written.
  static void wait_for_flush();

  // Appends the whole file at path to the current log file.
  static void import_log(const std::string& path);
  // The path of the sibling start program's log in folder, or beside the
  // executable's folder when folder is null.
  static std::string guess_tarvello_log(const char* folder);

  // The repeat-folding step of the writer: see the implementation.
  static void update_last_string(const char** out, int* out_size, const char* record, int length, int n);

private:
  const char* category_;
  bool enabled_;
  const std::string* prefix_;
};

// Hooks of a plug-in's build; null in a program.
extern void (*x_errlog_log_line_direct)(char* buffer, int length, int start, errlog::release_fn release);
extern void (*x_errlog_wait_for_flush)();

// UTC time stamp "YYYY-MM-DDTHH:MM:SSZ", or "N" when the clock fails.
std::string current_timestamp();

// Module start-up hook of the log; nothing to do.
void init_errlog();

// CRC-32 (reflected, polynomial 0xEDB88320) continued over data.
void update_crc_32(uint32_t* crc, const void* data, size_t length);

}  // namespace vexa
