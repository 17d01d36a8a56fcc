#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The mounted local volumes, read from /proc/self/mountinfo under a root
// folder ("" is the real root; tests point it at fixture trees) and
// measured with statvfs. Nothing here throws.

namespace vexa {

// One line of a mountinfo table, mount point and source unescaped.
struct mount_entry {
  std::string mount_point;
  std::string fs_type;
  std::string source;
};
// The well-formed lines of a mountinfo text; others are skipped.
std::vector<mount_entry> parse_mountinfo(const std::string& text);
// False for network file systems (nfs*, cifs, smb3, fuse.sshfs, 9p) and
// for the kernel's pseudo file systems.
bool is_local_volume_type(const std::string& fs_type);

struct local_volume {
  std::string path;
  std::string name;  // the file system's label, else the mount point's base name
  uint64_t size_total = 0;
  uint64_t size_free = 0;  // what an unprivileged user may still write, as df's "avail"
};
// In mountinfo order; a later mount on the same path replaces an earlier
// one, and mounts of single files (bind mounts) and paths that cannot be
// measured are left out, the latter with a log line.
std::vector<local_volume> local_volumes(const std::string& root = "");

}  // namespace vexa
