#include "qml_lumvar/startup/program_entry.h"

#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/files/fs.h"
#include "base/files/xfile.h"
#include "base/files/lz_extract.h"
#include "base/net-buffers/netbuf.h"
#include "platform/url_scheme.h"
#include "qml_lumvar/startup/start_calls.h"

namespace lumvar_qml::entry {

restore_mode find_restore(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--connect-restore") continue;
    if (i + 1 < args.size()) return {true, vexa::dirname(args[i + 1])};
    break;
  }
  return {};
}

std::string remove_first_psn(std::vector<std::string>& args) {
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (it->rfind("-psn", 0) != 0) continue;
    std::string removed = *it;
    args.erase(it);
    return removed;
  }
  return {};
}

std::string start_log_folder(const std::string& path, bool grandparent) {
  return grandparent ? vexa::dirname(vexa::dirname(path)) : vexa::dirname(path) + "/..";
}

const qml_archive qml_archives[3] = {
    {"qml_lib", "qml_lib.minitar"},
    {"qml", "qml_gui.minitar"},
    {"qml/branding", "qml_branding.minitar"},
};

}  // namespace lumvar_qml::entry

void extract_qml_archive(const std::string& name) {
  static const vexa::errlog log("extract_mini");
  log.log_fmt_s("file: %1%", name);
  try {
    const std::string path = lumvar_qml::get_resource_path("", name);
    netbuf archive;
    vexa::get_file(archive, path);
    vexa::extract_tar_files(vexa::dirname(path), archive, nullptr, nullptr, "");
  } catch (...) {
    log.log("failed to extract package");
  }
}

namespace osx {

bool register_url_scheme(const std::string& scheme) {
  static const vexa::errlog log("osx_utils");
  vexa::fmt line("registering bundle %1% for scheme %2%");
  line.add(platform::url_scheme_entry(scheme));
  line.add(scheme);
  log.log(line.str());
  const std::string error = platform::register_url_scheme(vexa::get_exe_path(), scheme);
  if (error.empty()) return true;
  log.log_fmt_s("encountered error: %1%", error);
  return false;
}

void show_in_dock() {}

}  // namespace osx
