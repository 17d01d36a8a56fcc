#include "daemon/os_sys.h"

#include <sys/stat.h>

#include <atomic>

#include "base/core/exception.h"
#include "base/files/fs.h"
#include "daemon/installation.h"
#include "flags/item.h"

namespace daemon_impl {
namespace {

const flag::item g_start_only_executables("2021-07-19 LIB-1191 start only executables", true);

std::atomic<os_sys*> g_control{nullptr};

vexa::fut<int> no_process_control() {
  vexa::fut<int> result;
  result.set_exception(vexa::exception("no process control"));
  return result;
}

}  // namespace

vexa::fut<int> os_sys::start(const std::string&, const std::map<std::string, std::string>&, const std::string&,
                             const std::vector<std::string>&) {
  return no_process_control();
}

vexa::fut<int> os_sys::running(const daemon_client::ifc_caller_info&, const std::map<std::string, std::string>&) {
  return no_process_control();
}

os_sys& os_sys::get() {
  static os_sys* const built_in = new os_sys;
  os_sys* const replaced = g_control.load();
  return replaced ? *replaced : *built_in;
}

os_sys* os_sys::replace(os_sys* control) { return g_control.exchange(control); }

bool startable(const std::string& path) {
  struct stat status {};
  return !path.empty() && ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         (!g_start_only_executables.enabled() || (status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0);
}

std::string sessions_folder() {
  // Tests keep theirs under their own root: programs run side by side.
  if (const std::string root = daemon_service::platform_root(); !root.empty()) return root + "/sessions";
  static const std::string folder = vexa::dirname(vexa::get_exe_path()) + "/sessions";
  return folder;
}

std::string agent_file(const std::string& instance_id) {
  return sessions_folder() + "/quor_agent_" + instance_id + ".dat";
}

}  // namespace daemon_impl
