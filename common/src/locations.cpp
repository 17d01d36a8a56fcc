#include "common/locations.h"

#include <mutex>

#include "connect_file_lock.h"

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

}  // namespace quor_lumvar
