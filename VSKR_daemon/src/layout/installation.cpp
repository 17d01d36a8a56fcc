#include "daemon/installation.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/log/errlog.h"
#include "daemon/os_fs.h"
#include "flags/item.h"
#include "test_hooks.h"

namespace daemon_service {
namespace {

const flag::item g_remove_monitor("2021-06-13 QUOREVRION-1663 remove monitor from osx service", false);
const flag::item g_new_version("2021-07-21 LIB-1191 raise daemon version on unix", false);

const vexa::errlog g_daemon_log("daemon");
const vexa::errlog g_service_log("vskr_service");
const vexa::errlog g_install_log("daemon_service");

constexpr int k_idle_ticks = 13;
constexpr int k_idle_tick_ms = 3600000;
constexpr int k_chmod_retries = 100;

std::mutex g_removal_lock;
std::function<void()>& removal() {
  static std::function<void()>* hook = new std::function<void()>;
  return *hook;
}

bool trusted_owner(uid_t owner) {
  if (owner == 0) return true;
  const unsigned* trusted = daemon_impl::test_hooks::trusted_uid ? daemon_impl::test_hooks::trusted_uid() : nullptr;
  return trusted && owner == *trusted;
}

}  // namespace

std::string platform_root() {
  const std::string* root = daemon_impl::test_hooks::platform_root ? daemon_impl::test_hooks::platform_root() : nullptr;
  return root ? *root : std::string();
}

bool safe_folder(const std::string& path) {
  struct stat status {};
  const bool safe = ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && trusted_owner(status.st_uid) &&
                    (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  if (!safe) g_service_log.log_fmt_s("unsafe folder: %1%", path);
  return safe;
}

bool prepare_safe_folder(const std::string& path) {
  // The folders up to the root are the system's; only those below it are
  // made here.
  for (size_t at = path.find('/', platform_root().size() + 1);; at = path.find('/', at + 1)) {
    const std::string part = path.substr(0, at);
    // The umask may have taken bits of the mode.
    if (::mkdir(part.c_str(), 0755) == 0) ::chmod(part.c_str(), 0755);
    if (at == std::string::npos) break;
  }
  return safe_folder(path);
}

installation& installation::get() {
  static installation* const instance = new installation;
  return *instance;
}

std::string installation::service_name() const { return "vskr_daemon"; }

std::string installation::names(std::string& display) const {
  display = "VSKR Daemon for Quor Lumvar";
  return "vskr_daemon";
}

bool installation::command_allowed(const std::string&) const { return true; }

std::string installation::executable_name() const { return "vskr_daemon"; }

std::vector<std::string> installation::command_line(const std::vector<std::string>& arguments, bool installed) const {
  const std::string folder = installed ? install_folder() : vexa::dirname(vexa::get_this_dll_path());
  std::vector<std::string> line{folder + "/" + executable_name()};
  line.insert(line.end(), arguments.begin(), arguments.end());
  return line;
}

bool installation::package_installed(const std::string& package_id) const {
  struct stat status {};
  return ::stat(packages_folder(package_id).c_str(), &status) == 0 && !S_ISREG(status.st_mode);
}

std::string installation::install_folder() const { return platform_root() + "/opt/quoronline/VSKR Daemon"; }

std::string installation::packages_folder(const std::string& package_id) const {
  std::string folder = install_folder() + "/packages";
  if (!package_id.empty()) folder += "/" + package_id;
  return folder;
}

std::string installation::runtime_path() const { return platform_root() + "/var/lib/quoronline/VSKRRuntime"; }

std::string installation::socket_folder() const { return platform_root() + "/run/quoronline/"; }

namespace {

// The running executable's folder, or in tests the platform root: test
// programs run side by side.
std::string beside_executable(const std::string& name) {
  if (const std::string root = platform_root(); !root.empty()) return root + "/" + name;
  static const std::string folder = vexa::dirname(vexa::get_exe_path());
  return folder + "/" + name;
}

}  // namespace

std::string installation::sessions_folder() const { return beside_executable("sessions"); }

std::string installation::agent_start_file() const { return beside_executable("agentstart"); }

int installation::idle_tick() {
  if (--idle_countdown_ != 0) return k_idle_tick_ms;
  g_daemon_log.log_fmt("scheduling service remove");
  std::function<void()> remove;
  {
    const std::lock_guard<std::mutex> hold(g_removal_lock);
    remove = removal();
  }
  if (remove) remove();
  return 0;
}

void installation::idle_reset() { idle_countdown_.store(k_idle_ticks); }

void installation::set_removal(std::function<void()> hook) {
  const std::lock_guard<std::mutex> hold(g_removal_lock);
  removal() = std::move(hook);
}

void installation::prepare_runtime_path() const {
  const std::string path = runtime_path();
  g_service_log.log_fmt_s("prepare_runtime_path: %1%", path);
  prepare_safe_folder(vexa::dirname(path));
  if (::mkdir(path.c_str(), 01777) != 0 && errno != EEXIST)
    g_service_log.log_fmt_s("cannot create session folder: %1%", vexa::system_error_string());
  // Opened to every user, the folder must be the daemon's own, and sticky:
  // else one user could remove or replace another's files in it.
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    g_service_log.log_fmt_s("cannot change session folder: %1%", vexa::system_error_string());
    return;
  }
  if (!S_ISDIR(status.st_mode) || !trusted_owner(status.st_uid)) {
    g_service_log.log_fmt_s("cannot change session folder: %1%", "not a folder of the daemon's own: " + path);
    return;
  }
  int result = ::chmod(path.c_str(), 01777);
  for (int retry = 0; result != 0 && errno == EINTR && retry < k_chmod_retries; ++retry)
    result = ::chmod(path.c_str(), 01777);
  if (result != 0) g_service_log.log_fmt_s("cannot change session folder: %1%", vexa::system_error_string());
}

std::set<std::string> installation::daemon_files() const {
  return {executable_name(), vexa::basename(vexa::get_this_dll_path())};
}

bool installation::new_version() const { return g_new_version.enabled(); }

bool installation::watch_sessions() const { return true; }

std::optional<std::string> installation::internal_command() const { return std::nullopt; }

void installation::install() const {
  const std::string target = install_folder();
  const std::string source = vexa::dirname(vexa::get_this_dll_path());
  if (source == target) return;
  const std::set<std::string> names = daemon_files();
  if (names.empty()) return;
  // Root runs what lands here: a parent folder that someone else can
  // change could swap the files under it.
  if (!prepare_safe_folder(vexa::dirname(target))) return;
  g_install_log.log_fmt_s("install to %1%", target);
  daemon_impl::os_fs& files = daemon_impl::os_fs::get();
  if (!files.file_exists(target)) {
    g_install_log.log_fmt("create folder...");
    files.create_directory(target);
  }
  for (const std::string& name : names) {
    const std::string from = source + "/" + name;
    const std::string to = target + "/" + name;
    g_install_log.log_args("copy file: %1%=>%2% ...", from.c_str(), to);
    files.copy_file(from, to);
  }
}

}  // namespace daemon_service
