#include "base/files/fs.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "base/core/exception.h"
#include "base/core/xstd.h"
#include "base/files/file_access.h"
#include "base/log/errlog.h"

namespace vexa {

namespace {

bool is_drive_path(std::string_view path) { return path.size() >= 2 && path[1] == ':'; }

bool stat_path(cstring_ref path, struct stat& st) { return ::stat(path.c_str(), &st) == 0; }

struct stat inspect(cstring_ref path, const char* function) {
  record_file_access(path, file_access_inspect);
  struct stat st;
  if (!stat_path(path, st)) throw exception::function(function);
  return st;
}

}  // namespace

std::string dirname(string_ref path) {
  const std::string_view whole = path.view();
  const bool absolute = (!whole.empty() && whole[0] == '/') || is_drive_path(whole);
  std::string_view rest = whole;
  bool cut = false;
  if (auto slash = rest.rfind('/'); slash != std::string_view::npos) {
    rest = rest.substr(0, slash);
    cut = true;
  }
  if (auto backslash = rest.rfind('\\'); backslash != std::string_view::npos) {
    rest = rest.substr(0, backslash);
    cut = true;
  }
  if (!cut) return ".";
  if (absolute && rest.find_first_of("/\\") == std::string_view::npos) {
    return rest.empty() ? std::string("/") : std::string(rest) + "\\";
  }
  return std::string(rest);
}

std::string basename(string_ref path) {
  std::string_view rest = path.view();
  if (auto slash = rest.rfind('/'); slash != std::string_view::npos) rest.remove_prefix(slash + 1);
  if (auto backslash = rest.rfind('\\'); backslash != std::string_view::npos) rest.remove_prefix(backslash + 1);
  return std::string(rest);
}

void fix_separators(std::string& path) {
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
}

std::string quote_cmdline_unix(string_ref text) {
  std::string quoted = "'";
  for (char c : text.view()) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += "'";
  return quoted;
}

std::vector<std::string> split_cmdline_unix(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool started = false;  // a quote starts a word even when it stays empty
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      if (started) words.push_back(std::move(word));
      word.clear();
      started = false;
    } else if (c == '\\' && i + 1 < line.size() && line[i + 1] == '\n') {
      ++i;  // joins the lines
    } else if (c == '\\') {
      // A backslash at the very end stands for itself.
      word += i + 1 < line.size() ? line[++i] : c;
      started = true;
    } else if (c == '\'') {
      const size_t close = std::min(line.find('\'', i + 1), line.size());
      word.append(line, i + 1, close - i - 1);
      i = close;
      started = true;
    } else if (c == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size() &&
            std::string_view("$`\"\\\n").find(line[i + 1]) != std::string_view::npos) {
          if (line[++i] == '\n') continue;
        }
        word += line[i];
      }
      started = true;
    } else {
      word += c;
      started = true;
    }
  }
  if (started) words.push_back(std::move(word));
  return words;
}

bool safe_file_name(const std::string& name) {
  if (name.empty() || name.front() == ' ' || name.back() == ' ' || name.back() == '.') return false;
  for (unsigned char c : name) {
    if (c < 0x20 || std::strchr("\"*/:<>?\\|", c)) return false;
  }
  static const char* const reserved[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
                                         "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                         "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
  const std::string upper = xstd::uc(name);
  for (const char* device : reserved) {
    if (upper == device) return false;
  }
  return true;
}

bool file_exists(cstring_ref path) {
  record_file_access(path, file_access_inspect);
  struct stat st;
  return stat_path(path, st);
}

bool is_directory(cstring_ref path) { return S_ISDIR(inspect(path, "is_directory").st_mode); }

bool is_file(cstring_ref path) { return S_ISREG(inspect(path, "is_file").st_mode); }

int64_t filesize(cstring_ref path) { return inspect(path, "filesize").st_size; }

int64_t file_mtime(cstring_ref path) { return inspect(path, "file_mtime").st_mtime; }

std::string get_current_dir() {
  char buffer[16384];
  if (!::getcwd(buffer, sizeof buffer)) throw exception::function("get_current_dir");
  return buffer;
}

void change_current_dir(cstring_ref path) {
  record_file_access(path, file_access_inspect);
  if (::chdir(path.c_str()) != 0) throw exception::function("change_current_dir");
}

namespace {

std::string join(std::string folder, std::string_view name) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  folder += name;
  return folder;
}

}  // namespace

std::string expand_filename(cstring_ref path) {
  record_file_access(path, file_access_inspect);
  if (std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free); resolved) {
    return resolved.get();
  }
  const std::string_view text = path.view();
  if (text.empty() || text[0] != '/') return join(expand_filename(get_current_dir()), text);
  const std::string folder = dirname(path);
  if (folder == text) throw exception::function("expand_filename");
  return join(expand_filename(folder), basename(path));
}

read_dir::read_dir(cstring_ref path) : dir_(nullptr) {
  record_file_access(path, file_access_inspect);
  dir_ = ::opendir(path.c_str());
}

read_dir::~read_dir() {
  if (dir_) ::closedir(dir_);
}

std::string read_dir::next() {
  while (dir_) {
    if (const dirent* entry = ::readdir(dir_)) {
      if (valid_file(entry->d_name)) return entry->d_name;
      continue;
    }
    ::closedir(dir_);
    dir_ = nullptr;
  }
  return std::string();
}

bool read_dir::valid_file(string_ref name) { return name.view() != "." && name.view() != ".."; }

find_files_os::find_files_os(cstring_ref pattern) : result_{}, position_(-1) {
  record_file_access(pattern, file_access_inspect);
  if (::glob(pattern.c_str(), 0, nullptr, &result_) == 0) position_ = 0;
}

// A failed search may still hold a partial result, and a zeroed one is
// harmless to free, so the result is always freed.
find_files_os::~find_files_os() { ::globfree(&result_); }

const char* find_files_os::fetch_path() {
  if (position_ < 0 || static_cast<size_t>(position_) >= result_.gl_pathc) return nullptr;
  return result_.gl_pathv[position_++];
}

void find_files(std::vector<std::string>& result, cstring_ref pattern) {
  find_files_os search(pattern);
  while (const char* match = search.fetch_path()) {
    if (read_dir::valid_file(match)) result.emplace_back(match);
  }
}

void create_directory(cstring_ref path) {
  record_file_access(path, file_access_write);
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) throw exception::system_error("create_directory", "mkdir");
}

void create_directory_tree(const std::string& path, size_t start, std::vector<std::string>* created) {
  static const errlog log("create_directory_tree");
  size_t position = start;
  bool last = false;
  while (!last) {
    std::string prefix;
    const size_t next = path.size() < position + 2 ? std::string::npos : path.find('/', position + 1);
    if (next == std::string::npos) {
      prefix = path;
      last = true;
    } else {
      prefix = path.substr(0, next);
      position = next;
    }
    record_file_access(prefix, file_access_write);
    if (prefix.empty()) continue;
    if (::mkdir(prefix.c_str(), 0755) == 0) {
      if (created) created->push_back(prefix);
    } else if (errno != EEXIST) {
      const int err = errno;
      log.log_fmt_s("Cannot create dir %1%", prefix);
      errno = err;
      throw exception::system_error("create_directory_tree", "mkdir");
    }
  }
}

void remove_directory(cstring_ref path) {
  record_file_access(path, file_access_write);
  if (::rmdir(path.c_str()) != 0) throw exception::system_error_context("remove_directory", "rmdir", path.c_str());
}

void delete_file(cstring_ref path) {
  record_file_access(path, file_access_write);
  if (::unlink(path.c_str()) != 0) throw exception::system_error_context("delete_file", "unlink", path.c_str());
}

namespace {

// The walk names every entry relative to the descriptor of the folder that
// was actually opened, and opens folders without following links, so a
// folder that is swapped for a link while the walk runs can never lead it
// outside the tree. path is only what is reported and put in failure texts.
void delete_tree_at(int parent, const char* name, const std::string& path) {
  record_file_access(path, file_access_inspect);
  struct stat st;
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) throw exception::function("delete_recursive");
  if (!S_ISDIR(st.st_mode)) {
    record_file_access(path, file_access_write);
    if (::unlinkat(parent, name, 0) != 0) throw exception::system_error_context("delete_file", "unlink", path);
    return;
  }
  bool entry_failed = false;
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    if (DIR* dir = ::fdopendir(fd)) {
      while (const dirent* entry = ::readdir(dir)) {
        if (!read_dir::valid_file(entry->d_name)) continue;
        try {
          delete_tree_at(::dirfd(dir), entry->d_name, path + "/" + entry->d_name);
        } catch (const exception&) {
          entry_failed = true;
        }
      }
      // closedir frees the stream even when the close is interrupted, so
      // it must not be called again.
      ::closedir(dir);
    } else {
      ::close(fd);
    }
  }
  record_file_access(path, file_access_write);
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0) {
    throw exception::system_error_context("remove_directory", "rmdir", path);
  }
  if (entry_failed) throw exception::function("delete_recursive");
}

}  // namespace

void delete_recursive(const std::string& path) { delete_tree_at(AT_FDCWD, path.c_str(), path); }

void delete_locked_file(cstring_ref) { throw exception::function("delete_locked_file"); }

namespace {

bool write_all(int fd, const char* data, size_t length) {
  while (length > 0) {
    const ssize_t written = ::write(fd, data, length);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    length -= static_cast<size_t>(written);
  }
  return true;
}

bool copy_content(int in, int out) {
  std::unique_ptr<char[]> buffer(new char[524288]);
  for (;;) {
    const ssize_t got = ::read(in, buffer.get(), 524288);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    if (!write_all(out, buffer.get(), static_cast<size_t>(got))) return false;
  }
}

// Truncating a device such as /dev/null fails harmlessly; only a regular
// target that keeps its old bytes would end up with a wrong content.
bool open_target(cstring_ref to, const struct stat& source, int& out) {
  out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, source.st_mode & 0777);
  if (out < 0) return false;
  struct stat target;
  if (::fstat(out, &target) != 0) return false;
  if (target.st_dev == source.st_dev && target.st_ino == source.st_ino) return false;
  return !S_ISREG(target.st_mode) || ::ftruncate(out, 0) == 0;
}

}  // namespace

void copy_file(cstring_ref from, cstring_ref to) {
  record_file_access(from, file_access_read);
  record_file_access(to, file_access_write);
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) throw exception::function("copy_file");
  struct stat source;
  int out = -1;
  bool ok = ::fstat(in, &source) == 0 && open_target(to, source, out) && copy_content(in, out);
  if (out >= 0 && ::close(out) != 0) ok = false;
  if (::close(in) != 0) ok = false;
  if (!ok) throw exception::function("copy_file");
}

void move_file(cstring_ref from, cstring_ref to) {
  record_file_access(from, file_access_write);
  record_file_access(to, file_access_write);
  // One call that refuses an existing target: a check before a rename lets
  // a file made in between, or a link that leads nowhere, be replaced.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) throw exception::function("move_file");
    throw exception::system_error("move_file", "rename");
  }
}

void replace_file_whole(const std::string& temporary_pattern, const std::string& path, string_ref content,
                        unsigned mode) {
  std::string temporary = temporary_pattern;
  record_file_access(temporary, file_access_write);
  record_file_access(path, file_access_write);
  // mkstemp never opens an existing entry; its file starts out 0600.
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) throw exception::system_error_context("replace_file_whole", "mkstemp", path);
  const char* failed = ::fchmod(fd, static_cast<mode_t>(mode)) != 0 ? "chmod" : nullptr;
  for (size_t done = 0; !failed && done < content.size();) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) failed = "write";
    else done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && !failed) failed = "close";
  if (!failed && ::rename(temporary.c_str(), path.c_str()) != 0) failed = "rename";
  if (failed) {
    const exception error = exception::system_error_context("replace_file_whole", failed, path);
    ::unlink(temporary.c_str());
    throw error;
  }
}

void touch(cstring_ref path) {
  record_file_access(path, file_access_write);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  ::futimens(fd, nullptr);
  ::close(fd);
}

std::string get_exe_path() {
  // The link's length is not known before it is read, so the buffer grows
  // until the whole target fits.
  for (size_t size = 256; size <= 1048576; size *= 2) {
    std::string buffer(size, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), size);
    if (length < 0) break;
    if (static_cast<size_t>(length) < size) {
      buffer.resize(static_cast<size_t>(length));
      return expand_filename(buffer);
    }
  }
  throw exception::function("get_exe_path");
}

std::string get_this_dll_path() {
  // Any object of this file will do: every bundle links a copy of its own.
  static const char anchor = 0;
  Dl_info info{};
  link_map* module = nullptr;
  if (::dladdr1(&anchor, &info, reinterpret_cast<void**>(&module), RTLD_DL_LINKMAP) == 0 || !module)
    throw exception::function("get_this_dll_path");
  // The loader names the executable's own entry with an empty text.
  if (!module->l_name || module->l_name[0] == '\0') return get_exe_path();
  return expand_filename(module->l_name);
}

std::string get_temp_path() {
  if (const char* tmpdir = std::getenv("TMPDIR")) return tmpdir;
  struct stat st;
  if (stat_path("/tmp", st)) return "/tmp";
  throw exception::function("get_temp_path");
}

namespace {

std::string home_dir() {
  if (const char* home = std::getenv("HOME")) return home;
  if (const char* tmpdir = std::getenv("TMPDIR")) return tmpdir;
  throw exception::function("get_home_dir_");
}

}  // namespace

std::string desktop_dir() { return home_dir() + "/Desktop"; }

void init_util_fs() {}

}  // namespace vexa
