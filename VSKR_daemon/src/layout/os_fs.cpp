#include "daemon/os_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/core/exception.h"
#include "base/files/fs.h"
#include "daemon/file_read.h"
#include "flags/item.h"

namespace daemon_impl {
namespace {

const flag::item g_start_only_executables("2021-07-19 LIB-1191 start only executables", true);

constexpr mode_t k_execute_bits = S_IXUSR | S_IXGRP | S_IXOTH;

}  // namespace

bool os_fs::file_exists(const std::string& path) { return vexa::file_exists(path); }

bool os_fs::is_file(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

void os_fs::file_put(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw vexa::exception::system_error_context("file_put", "open", path);
  const char* failed = write_all(fd, bytes.data(), bytes.size()) ? nullptr : "write";
  if (::close(fd) != 0 && !failed) failed = "close";
  if (failed) throw vexa::exception::system_error_context("file_put", failed, path);
}

void os_fs::delete_file(const std::string& path) { vexa::delete_file(path); }

std::vector<std::string> os_fs::find_files(const std::string& pattern) {
  std::vector<std::string> found;
  vexa::find_files(found, pattern);
  return found;
}

void os_fs::copy_file(const std::string& from, const std::string& to) {
  vexa::copy_file(from, to);
  // A target that existed keeps its own mode through the copy.
  if (is_executable(from)) set_executable(to);
}

void os_fs::create_directory(const std::string& path) { vexa::create_directory(path); }

void os_fs::set_executable(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) throw vexa::exception::system_error("set_executable", "get_file_mode");
  mode_t mode = status.st_mode & 07777;
  if (mode & S_IRUSR) mode |= S_IXUSR;
  if (mode & S_IRGRP) mode |= S_IXGRP;
  if (mode & S_IROTH) mode |= S_IXOTH;
  if (::chmod(path.c_str(), mode) != 0) throw vexa::exception::system_error("set_executable", "set_executable");
}

bool os_fs::is_executable(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && (status.st_mode & k_execute_bits) != 0;
}

os_fs& os_fs::get() {
  static os_fs* const instance = new os_fs;
  return *instance;
}

bool file_exists(const std::string& path) { return os_fs::get().file_exists(path); }
void file_put(const std::string& path, const std::string& bytes) { os_fs::get().file_put(path, bytes); }
void delete_file(const std::string& path) { os_fs::get().delete_file(path); }
std::vector<std::string> find_files(const std::string& pattern) { return os_fs::get().find_files(pattern); }
void copy_file(const std::string& from, const std::string& to) { os_fs::get().copy_file(from, to); }
void set_executable(const std::string& path) { os_fs::get().set_executable(path); }

bool startable(const std::string& path) {
  os_fs& files = os_fs::get();
  return !path.empty() && files.file_exists(path) && files.is_file(path) &&
         (!g_start_only_executables.enabled() || files.is_executable(path));
}

}  // namespace daemon_impl
