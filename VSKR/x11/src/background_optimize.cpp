#include "vskr_x11/background_optimize.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/config/config_store.h"
#include "base/config/runtime_folder.h"
#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/net-buffers/packet.h"
#include "platform_x11/background_root.h"

namespace vskr::x11 {
namespace {

const char* const k_backgrounds_key = "/quorlumvar/desktop/optimize/backgrounds";
const char* const k_active_key = "/quorlumvar/desktop/optimize/active";
constexpr uint32_t k_dark_grey = 0x404040;

const vexa::errlog& optimize_log() {
  static const vexa::errlog log("mac_optimize");
  return log;
}

bool read_active() {
  const std::string text = xstd::get_config_string_ex(xstd::storage_user, k_active_key, nullptr);
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  return !text.empty() && *end == '\0' && value != 0;
}

void write_active(bool active) {
  xstd::set_config_string_ex(xstd::storage_user, k_active_key, active ? "1" : "0", xstd::storage_file);
}

void write_count(int count) {
  static const vexa::errlog log("modify_active_bg_count");
  const std::string path = active_bg_count_path();
  std::string bytes;
  vexa_packet<int>::push(bytes, count);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    log.log_fmt_s("cannot open %1%", path);
    throw vexa::exception::system_error_context("modify_active_bg_count", "open", path);
  }
  const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  const int write_errno = errno;
  ::close(fd);
  if (!written) {
    errno = write_errno;
    throw vexa::exception::system_error_context("modify_active_bg_count", "write", path);
  }
}

// The sessions of one user take turns at the whole check and switch: two
// sessions starting at once must not both find the count at 0, or the
// second would save the grey of the first as the user's background.
class user_turn {
public:
  user_turn() {
    const std::string path = active_bg_count_path() + ".lock";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) throw vexa::exception::system_error_context("optimize_backgrounds", "open", path);
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~user_turn() { ::close(fd_); }
  user_turn(const user_turn&) = delete;
  user_turn& operator=(const user_turn&) = delete;

private:
  int fd_ = -1;
};

// False when there was nothing to restore from.
bool restore_backgrounds(platform_x11::root_background* root) {
  std::vector<std::string> saved;
  if (xstd::get_config_strings(xstd::storage_user, k_backgrounds_key, saved) == 0) {
    optimize_log().log_fmt("failed to get backgrounds restore info, bailing early");
    return false;
  }
  const int screens = root ? 1 : 0;
  if (static_cast<size_t>(screens) != saved.size()) {
    optimize_log().log_fmt_ii("display count mismatch, have %1% screens with %2% backgrounds", screens,
                              static_cast<int>(saved.size()));
    optimize_log().log_fmt(
        "will attempt to restore as much as possible, replacing non existing backgrounds with the one from the last "
        "screen");
  }
  for (int i = 0; i < screens; ++i) {
    const std::string& path = saved[std::min(static_cast<size_t>(i), saved.size() - 1)];
    const std::string error = root->restore(path);
    if (!error.empty()) {
      vexa::fmt line("failed to restore background for screen %1%: %2%");
      line.add(std::to_string(i)).add(error);
      optimize_log().log(line.str());
    }
  }
  write_active(false);
  return true;
}

void remove_backgrounds(platform_x11::root_background* root) {
  std::vector<std::string> saved;
  if (root) {
    saved.push_back(root->current());
    const std::string error = root->set_solid(k_dark_grey);
    if (!error.empty()) {
      vexa::fmt line("failed to set gray background for screen %1%: %2%");
      line.add("0").add(error);
      optimize_log().log(line.str());
    }
  }
  xstd::set_config_strings(xstd::storage_user, k_backgrounds_key, saved);
  write_active(true);
}

}  // namespace

std::string active_bg_count_path() {
  return vexa::private_runtime_folder("active_bg_count_path") + "/quorlumvar_desktop_optimize_bg_active_" +
         std::to_string(::geteuid());
}

int current_active_bg_count() {
  static const vexa::errlog log("current_active_bg_count");
  try {
    const std::string path = active_bg_count_path();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) return 0;
    if (fd < 0) throw vexa::exception::system_error_context("current_active_bg_count", "open", path);
    char bytes[4];
    const ssize_t got = ::read(fd, bytes, sizeof bytes);
    ::close(fd);
    if (got < 0) throw vexa::exception::system_error_context("current_active_bg_count", "read", path);
    std::string field(bytes, static_cast<size_t>(got));
    int count = 0;
    vexa_packet<int>::pop(field, count);
    return count;
  } catch (const vexa::exception&) {
    log.log_fmt("failed to get active sessions count");
    return 0;
  }
}

void optimize_desktop_backgrounds(bool restore) {
  xstd::init_storage();
  const user_turn turn;
  const int count = current_active_bg_count();
  const bool active = read_active();
  // X11 screens share one root window: one background, or none without a
  // display.
  std::unique_ptr<platform_x11::root_background> root;
  try {
    root = std::make_unique<platform_x11::root_background>();
  } catch (const vexa::exception& e) {
    optimize_log().log_fmt_s("no display: %1%", e.description());
  }
  optimize_log().log_fmt_s("%1% background", restore ? "restoring" : "removing");
  if (restore && count == 1 && active) {
    // A list that could not be read ends the whole operation, count and all.
    if (!restore_backgrounds(root.get())) return;
  } else if (!restore && count == 0 && !active) {
    remove_backgrounds(root.get());
  }
  write_count(current_active_bg_count() + (restore ? -1 : 1));
}

}  // namespace vskr::x11
