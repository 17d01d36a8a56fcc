#include "common/config/locations.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>

#include "../session/connect_file_lock.h"
#include "base/config/config_store.h"
#include "base/core/exception.h"
#include "base/files/file_access.h"
#include "base/files/fs.h"

namespace quor_lumvar {

namespace {

std::mutex& instance_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& instance_folder() {
  static std::string folder;
  return folder;
}

std::string& plugins_resource_folder() {
  static std::string folder;
  return folder;
}

}  // namespace

std::string get_loc_instance() {
  {
    std::lock_guard<std::mutex> guard(instance_mutex());
    if (!instance_folder().empty()) return instance_folder();
  }
  return connect_file_folder();
}

void set_loc_instance(const std::string& folder) {
  std::lock_guard<std::mutex> guard(instance_mutex());
  instance_folder() = folder;
}

std::string get_loc_plugins() {
  const std::string root = xstd::get_config_dir_ex(xstd::storage_user);
  const std::string folder = root + "plugins";
  // Made for the user alone from the start: packages found here are loaded.
  for (const std::string& level : {root, folder}) {
    vexa::record_file_access(level, vexa::file_access_write);
    if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) {
      throw vexa::exception::system_error_context("get_loc_plugins", "mkdir", level);
    }
  }
  return folder;
}

std::string get_loc_plugins_resource() {
  {
    std::lock_guard<std::mutex> guard(instance_mutex());
    if (!plugins_resource_folder().empty()) return plugins_resource_folder();
  }
  return vexa::dirname(vexa::get_exe_path()) + "/plugins";
}

void set_loc_plugins_resource(const std::string& folder) {
  std::lock_guard<std::mutex> guard(instance_mutex());
  plugins_resource_folder() = folder;
}

}  // namespace quor_lumvar
