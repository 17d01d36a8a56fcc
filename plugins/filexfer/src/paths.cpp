#include "filexfer/paths.h"

#include <string>
#include <vector>

#include "base/files/fs.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/text/text.h"
#include "filexfer/flags.h"
#include "filexfer/work_folders.h"

namespace ft {

namespace {

bool valid_components(const std::vector<std::string>& parts, size_t first) {
  for (size_t i = first; i < parts.size(); ++i) {
    if (parts[i].empty() || parts[i] == "." || parts[i] == "..") return false;
  }
  return true;
}

// Names of this side's own: a received file named as the records of what
// was synchronised into a folder would let the peer replace files changed
// here without keeping them, and one named as a work folder's mark would
// take the mark's place.
bool names_own_records(const std::vector<std::string>& parts) {
  for (const std::string& part : parts) {
    if (part == ".file.sync.dat" || part == ft_impl::k_work_mark) return true;
  }
  return false;
}

}  // namespace

bool process_path(std::string& path) {
  static const vexa::errlog log("process_path");
  const std::string entry = path;
  if (!flags::slash_names.enabled()) vexa::replace_all(path, "\\", "/");
  if (path.find(':') == 1) {
    path.erase(0, 2);
    if (path.empty()) path = "/";
  }
  if (path.find("//") != std::string::npos) log.log_fmt_s("double path separators fixed: %1%", path);
  while (vexa::replace_all(path, "//", "/")) {
  }
  if (path.size() >= 2 && path.back() == '/') path.pop_back();
  const bool changed = path != entry;
  if (changed && flags::slash_names.enabled()) {
    log.log(vexa::fmt("prossible bug: \"%1%\" -> \"%2%\"").add(entry).add(path).str());
  }
  return changed;
}

std::string file_name_of(const std::string& path) {
  if (!flags::slash_names.enabled()) return vexa::basename(path);
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string dir_name_of(const std::string& path) {
  if (!flags::slash_names.enabled()) return vexa::dirname(path);
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool is_valid_absolute_path(std::string& path) {
  if (path.empty()) return false;
  if (path.back() == '/') path.pop_back();
  std::vector<std::string> parts;
  vexa::tokenize(&parts, path, '/');
  return parts.front().empty() && valid_components(parts, 1);
}

bool valid_path(std::string path) { return is_valid_absolute_path(path) && !path.empty(); }

bool is_safe_relative_name(const std::string& name) {
  if (name.empty() || name.front() == '/') return false;
  // A peer's name with control characters would not show as what it is
  // (a line break, a terminal escape); NUL would cut it short.
  for (const char c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  std::vector<std::string> parts;
  vexa::tokenize(&parts, name, '/');
  return valid_components(parts, 0) && !names_own_records(parts);
}

std::optional<std::string> received_target(const std::string& destination, const std::string& name) {
  if (!is_safe_relative_name(name)) return std::nullopt;
  std::string folder = destination;
  if (!is_valid_absolute_path(folder)) return std::nullopt;
  std::string target = folder + "/" + name;
  if (!valid_path(target) || target.compare(0, folder.size() + 1, folder + "/") != 0) return std::nullopt;
  return target;
}

}  // namespace ft
