#include "filexfer/part_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/net-buffers/packet.h"
#include "filexfer/flags.h"
#include "filexfer/paths.h"
#include "filexfer/placing.h"
#include "flags/item.h"

namespace ft_impl {

namespace {

flag::item conflict_location("2021-04-19 QUORLUMVAR-5743 save conflict files to the correct location", true);

const vexa::errlog& log() {
  static const vexa::errlog instance("transfer_impl");
  return instance;
}

// The process's umask, read without changing it (umask(2) can only be
// read by setting it, which races with files other threads create), in
// one read call.
mode_t current_umask() {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 022;
  char text[4096];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return 022;
  text[got] = '\0';
  const char* line = std::strstr(text, "\nUmask:");
  if (!line) return 022;
  return static_cast<mode_t>(std::strtoul(line + 7, nullptr, 8) & 0777);
}

// A part file is made for this user alone; once complete it gets mode.
void open_up(const std::string& part, mode_t mode) {
  const int fd = ::open(part.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) ::fchmod(fd, mode);
  ::close(fd);
}

}  // namespace

int32_t new_file_mode() { return static_cast<int32_t>(0666 & ~current_umask()); }

bool create_part_file(std::unique_ptr<ft::file>& holder, const std::string& target, std::string* error) {
  const std::string part = target + ".file_part";
  struct stat info {};
  if (::lstat(part.c_str(), &info) == 0) {
    try {
      ft::delete_locked_file(part);
    } catch (const vexa::exception& e) {
      holder.reset();
      if (error) *error = e.what();
      return false;
    }
  }
  return ft::file::open(holder, part, ft::file::k_create, error);
}

bool part_file_complete(const std::string& part, const netbuf& header) {
  struct stat info {};
  if (::lstat(part.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  try {
    return static_cast<uint64_t>(info.st_size) == read_header_size(header);
  } catch (const vexa::exception&) {
    return false;
  }
}

bool apply_file_times(const received_file& file) {
  int64_t modified = 0;
  try {
    modified = read_header_values(file.header).modified;
  } catch (const vexa::exception&) {
    return false;
  }
  struct timespec times[2] = {};
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(modified);
  return ::utimensat(AT_FDCWD, file.target_path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool conflict_copy_path(const received_file& file, std::string& path) {
  const std::string& target = file.target_path;
  std::string name;
  ft_misc::unique_file_name(target, ft::dir_name_of(target), 1, name);
  // A name without a folder stays one: "./" would put a "." component
  // into the target path.
  if (conflict_location.enabled() && path.find('/') != std::string::npos) {
    path = ft::dir_name_of(path) + "/" + name;
  } else {
    path = name;
  }
  return true;
}

bool finish_part_file(const received_file& file, const std::string& base) {
  const std::string& target = file.target_path;
  const std::string part = base + ".file_part";
  // A file that stopped short never takes the place of what is there.
  if (!part_file_complete(part, file.header)) {
    log().log_fmt_s("incomplete file not placed: %1%", part);
    return false;
  }
  try {
    ft::delete_locked_file(target);
  } catch (...) {
  }
  try {
    open_up(part, static_cast<mode_t>(file.placed_mode >= 0 ? file.placed_mode : new_file_mode()));
    vexa::move_file(part, target);
  } catch (const vexa::exception& e) {
    log().log(vexa::fmt("failed to move file %1% (%2%)").add(target).add(e.what()).str());
    return false;
  }
  // Only a synchronising header carries the times the target takes; the
  // others hold the size alone (part_file_complete read it), which is told
  // without an exception per file.
  try {
    netbuf rest = file.header;
    unsigned long long size = 0;
    vexa_packet<unsigned long long>::pop(rest, size);
    if (rest.empty()) return true;
    read_header_values(file.header);
  } catch (const vexa::exception&) {
    return true;
  }
  return apply_file_times(file);
}

bool finish_part_file_in_place(const received_file& file) { return finish_part_file(file, file.target_path); }

bool keep_both_rename(received_file& file) {
  const std::string folder = ft::dir_name_of(file.target_path);
  std::string name;
  const bool moved = ft::MoveFileChanged(file.target_path, folder, 1, name);
  if (ft::flags::status_updates.enabled()) file.kept_old_path = folder + "/" + name;
  return moved;
}

}  // namespace ft_impl
