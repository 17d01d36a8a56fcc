#pragma once

#include <dirent.h>
#include <glob.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/core/string_ref.h"

// Paths and file-system operations over POSIX.
//
// Every function that touches the file system first reports the path and an
// access kind through vexa::record_file_access. Failures throw
// vexa::exception; no function here returns an error code.

namespace vexa {

// Path text. These never touch the file system and never fail.

// The folder part of path: "/a/b" -> "/a", "/a" -> "/", "a" -> ".",
// "a\b/c" -> "a" (both separators are cut), "C:\x" -> "C:\".
std::string dirname(string_ref path);
// What follows the last "/", then the last "\" of that: "a/b\c" -> "c".
std::string basename(string_ref path);
// Turns every "\" of path into "/".
void fix_separators(std::string& path);
// text as one single-quoted word for a POSIX shell.
std::string quote_cmdline_unix(string_ref text);
// The words a POSIX shell makes of line, without any expansion: blanks
// separate words; single quotes keep everything up to the next one;
// inside double quotes a backslash escapes only $ ` " \ and a line end;
// elsewhere it escapes any byte. A quote left open ends with the line.
// Reads back what quote_cmdline_unix wrote.
std::vector<std::string> split_cmdline_unix(const std::string& line);
// Whether name can be used as a file name on every platform the product
// runs on: not empty, no leading or trailing space, no trailing ".", no
// control byte, none of " * / : < > ? \ |, and not a reserved device name.
bool safe_file_name(const std::string& name);

// Queries. They follow symbolic links.

// Never throws.
bool file_exists(cstring_ref path);
// Throw when the path cannot be examined (a missing path included).
bool is_directory(cstring_ref path);
bool is_file(cstring_ref path);
int64_t filesize(cstring_ref path);
// Seconds since 1970 (UTC).
int64_t file_mtime(cstring_ref path);

std::string get_current_dir();
void change_current_dir(cstring_ref path);

// The absolute form of path. An existing path gets its canonical form; a
// missing one keeps its missing tail under the canonical form of the part
// that exists.
std::string expand_filename(cstring_ref path);

// The entry names of one folder, without "." and "..", in the order the
// system lists them. A folder that cannot be opened lists nothing.
class read_dir {
 public:
  explicit read_dir(cstring_ref path);
  ~read_dir();
  read_dir(const read_dir&) = delete;
  read_dir& operator=(const read_dir&) = delete;

  // The next name, or an empty text once the listing is finished.
  std::string next();
  static bool valid_file(string_ref name);

 private:
  DIR* dir_;
};

// The matches of a glob pattern, sorted. A failed or empty search gives none.
class find_files_os {
 public:
  explicit find_files_os(cstring_ref pattern);
  ~find_files_os();
  find_files_os(const find_files_os&) = delete;
  find_files_os& operator=(const find_files_os&) = delete;

  // The next match, or null when none is left. Valid while this object is.
  const char* fetch_path();

 private:
  glob_t result_;
  // -1 when the search failed.
  long position_;
};

// Appends every match of pattern other than "." and ".." to result.
void find_files(std::vector<std::string>& result, cstring_ref pattern);

// Changes.

// One folder level, 0755 before the umask; an existing entry is no failure.
void create_directory(cstring_ref path);
// Creates every missing folder of path beyond its first start bytes (which
// the caller knows to exist) and appends the ones it made, outermost first,
// to created when given.
void create_directory_tree(const std::string& path, size_t start, std::vector<std::string>* created);
void remove_directory(cstring_ref path);
void delete_file(cstring_ref path);
// Removes a file, or a folder with everything below it. Symbolic links are
// removed, never followed, also when the tree changes during the walk.
void delete_recursive(const std::string& path);
// Not possible on this platform: always throws.
void delete_locked_file(cstring_ref path);
// Replaces the content of to with that of from; a new target gets the
// permission bits of from. Copying a file onto itself fails. A failure
// during the copy can leave a partial target.
void copy_file(cstring_ref from, cstring_ref to);
// Renames from to to; fails without changing anything when to exists.
void move_file(cstring_ref from, cstring_ref to);
// Writes content to a new file named after temporary_pattern (in path's
// folder, ending in "XXXXXX"), with mode from the start, and renames it over
// path: a reader sees the old content or the new one, never a part of it.
// On failure the temporary file is gone and the exception names the step.
void replace_file_whole(const std::string& temporary_pattern, const std::string& path, string_ref content,
                        unsigned mode);
// Sets the modification time of an existing file to now. Never creates a
// file, never throws.
void touch(cstring_ref path);

// Well-known folders.

// The canonical path of the running executable.
std::string get_exe_path();
// The canonical path of the module that holds this copy of the library: a
// plug-in bundle's own file in a bundle, the executable in a program.
// Throws "get_this_dll_path" when the loader cannot tell.
std::string get_this_dll_path();
// TMPDIR as it is when set, else "/tmp" when it exists.
std::string get_temp_path();
// The home folder (HOME, else TMPDIR) followed by "/Desktop".
std::string desktop_dir();

// Start-up hook of this module; nothing to do on this platform.
void init_util_fs();

}  // namespace vexa
