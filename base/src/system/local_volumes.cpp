#include "base/system/local_volumes.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <set>
#include <system_error>

#include "base/files/file_access.h"
#include "base/log/errlog.h"
#include "base/text/text.h"
#include "system_probe.h"

namespace vexa {
namespace {

// The kernel writes blanks, tabs, line breaks and backslashes of paths as
// three octal digits after a backslash.
std::string unescape_octal(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      const std::string digits = text.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(std::stoi(digits, nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// udev writes unsafe bytes of a label as \xHH in the link's name.
std::string unescape_label(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "\\x") == 0 && i + 3 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 2])) &&
        isxdigit(static_cast<unsigned char>(text[i + 3]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
      i += 3;
      continue;
    }
    out += text[i];
  }
  return out;
}

std::string label_of(const std::string& root, const std::string& source) {
  std::error_code error;
  const std::filesystem::path device = std::filesystem::canonical(root + source, error);
  if (error) return "";
  for (const auto& link : std::filesystem::directory_iterator(root + "/dev/disk/by-label", error)) {
    std::error_code link_error;
    if (std::filesystem::canonical(link.path(), link_error) == device && !link_error)
      return unescape_label(link.path().filename().string());
  }
  return "";
}

std::string base_name(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  return name.empty() ? path : name;
}

}  // namespace

std::vector<mount_entry> parse_mountinfo(const std::string& text) {
  std::vector<mount_entry> entries;
  std::vector<std::string> lines;
  get_lines(text, lines);
  for (const std::string& line : lines) {
    std::vector<std::string> fields;
    get_tokens(&fields, line, std::string(" "));
    // id parent major:minor root mount-point options [optional...] - type source super-options
    size_t separator = 6;
    while (separator < fields.size() && fields[separator] != "-") ++separator;
    if (fields.size() < 7 || separator + 2 >= fields.size()) continue;
    entries.push_back({unescape_octal(fields[4]), fields[separator + 1], unescape_octal(fields[separator + 2])});
  }
  return entries;
}

bool is_local_volume_type(const std::string& fs_type) {
  static const std::set<std::string> other = {
      // network file systems
      "cifs", "smb3", "smbfs", "fuse.sshfs", "9p", "afs", "ceph",
      // the kernel's own file systems
      "proc", "sysfs", "devtmpfs", "devpts", "tmpfs", "ramfs", "cgroup", "cgroup2", "mqueue", "debugfs", "tracefs",
      "securityfs", "pstore", "bpf", "configfs", "fusectl", "hugetlbfs", "autofs", "binfmt_misc", "efivarfs",
      "rpc_pipefs", "nsfs", "selinuxfs", "overlay", "squashfs", "nfsd", "fuse.gvfsd-fuse", "fuse.portal"};
  if (fs_type.empty() || fs_type.rfind("nfs", 0) == 0) return false;
  return other.count(fs_type) == 0;
}

std::vector<local_volume> local_volumes(const std::string& root) {
  static const errlog log("system information");
  std::string text;
  if (!system_probe::read_text(root, "/proc/self/mountinfo", text)) {
    log.log("could not read the mount table");
    return {};
  }
  std::vector<local_volume> volumes;
  for (const mount_entry& entry : parse_mountinfo(text)) {
    if (!is_local_volume_type(entry.fs_type)) continue;
    const std::string path = root + entry.mount_point;
    record_file_access(path, file_access_inspect);
    struct stat node {};
    if (stat(path.c_str(), &node) != 0 || !S_ISDIR(node.st_mode)) continue;
    struct statvfs volume {};
    if (statvfs(path.c_str(), &volume) != 0) {
      log.log("error occured while retrieving volume attributes: " + entry.mount_point);
      continue;
    }
    local_volume found;
    found.path = entry.mount_point;
    found.name = label_of(root, entry.source);
    if (found.name.empty()) found.name = base_name(entry.mount_point == "/" ? entry.source : entry.mount_point);
    found.size_total = static_cast<uint64_t>(volume.f_blocks) * volume.f_frsize;
    found.size_free = static_cast<uint64_t>(volume.f_bavail) * volume.f_frsize;
    std::erase_if(volumes, [&](const local_volume& earlier) { return earlier.path == found.path; });
    volumes.push_back(std::move(found));
  }
  return volumes;
}

}  // namespace vexa
