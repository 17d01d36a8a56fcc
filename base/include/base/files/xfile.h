#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/core/string_ref.h"
#include "base/net-buffers/netbuf.h"

namespace vexa {

// A file opened by name for stream-style reading and writing.
//
// Every opening is reported to the file-access hook first. A failing
// operation throws vexa::exception whose description is
// ":<errno> (<errno text>) function=<step> file=<path>", with the steps
// "fopen", "invalid_mode", "fwrite" and "fclose"; an object made with
// throw_on_fail false ignores its failures instead and simply stays closed
// when it cannot be opened.
class xfile {
 public:
  enum mode : int {
    mode_read = 0,           // an existing file, read only
    mode_write = 1,          // created or emptied, write only
    mode_append = 2,         // created when missing, writes go to the end
    mode_update = 3,         // an existing file, read and write
    mode_update_create = 4,  // as mode_update, a missing file is created empty
    mode_create_new = 5,     // write only, fails "fopen" (EEXIST) when the name exists
  };
  // Marks the log's own file; only changes the kind reported on opening.
  static constexpr int flag_log_file = 4;

  explicit xfile(cstring_ref path, int mode = mode_read, bool throw_on_fail = true, int flags = 0);
  // Closes; a failing close is not reported.
  ~xfile();
  xfile(const xfile&) = delete;
  xfile& operator=(const xfile&) = delete;

  // The name the file was opened by.
  const std::string& path() const { return path_; }

  // Null when not open.
  operator FILE*() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

  // Write every byte or fail "fwrite"; writing to a closed file fails too.
  void write(string_ref text);
  void write(const void* data, size_t length);
  void write(const netbuf& buffer);
  // text and one line feed, in one write.
  void writeline(string_ref text);

  // Append up to 65536 bytes to out (count bytes to buffer, 65536 for 0).
  // False at the end of the file, on a read error or when not open; then
  // out is unchanged.
  bool read(std::string& out);
  bool read(netbuf& out, int count);

  // The next line without its line feed and without one carriage return
  // before it. A last line without line feed is returned as it is. Bytes
  // read ahead stay in this object, so a later read() starts after them.
  bool getline(std::string& line);

  // Does nothing when closed. The object is closed afterwards even when the
  // close fails "fclose".
  void close();

  // Sets the file's length (without flushing the stream first); the system
  // call's result, -1 when not open.
  int truncate(int64_t length);

  // Start-up hook of this module; nothing to do.
  static void init();

 private:
  // Throws the failure of step unless failures are ignored.
  void fail(const char* step) const;

  FILE* handle_ = nullptr;
  bool throw_on_fail_;
  std::string pending_;
  std::string path_;
};

// The whole file at path; out is cleared first. Throws like xfile.
void get_file(std::string& out, cstring_ref path);
// As above, read in pieces of chunk_size bytes (65536 for 0).
void get_file(netbuf& out, cstring_ref path, int chunk_size = 0);

// Creates or replaces the file at path with content. Throws like xfile,
// also when the final close fails; a failure after creation can leave a
// partial file.
void put_file(cstring_ref path, string_ref content);
void put_file(cstring_ref path, const netbuf& content);

}  // namespace vexa
