#include "base/system/os_version_list.h"

#include "base/system/sysinfo.h"
#include "system_probe.h"

namespace vexa {

os_version_list read_os_version_list(const std::string& root) {
  std::map<std::string, std::string> fields = system_probe::read_os_release(root);
  os_version_list list;
  if (fields.empty()) return list;
  list.found = true;
  list.name = fields["NAME"];
  list.version = fields["VERSION_ID"];
  list.build = fields["BUILD_ID"];
  if (list.build.empty()) list.build = run_uname("-r", root);
  return list;
}

}  // namespace vexa
