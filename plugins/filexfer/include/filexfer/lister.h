#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// The directory lister of the file manager and of the sending runs. It
// reads link status (lstat): a link is an entry of its own, whatever it
// points to, and is never followed.
namespace ft {

struct dir_entry {
  enum kind_t : int32_t {
    k_unlisted = 0,
    k_file = 1,             // anything but a folder, links included
    k_folder = 2,           // a folder whose content is listed
    k_folder_unlisted = 3,  // a folder below the depth asked for
  };

  std::string name;  // the last path component
  std::string path;
  int32_t kind = k_unlisted;
  int64_t size = 0;
  int64_t modified = 0;  // seconds since 1970
  std::map<std::string, dir_entry> children;
};

// Lists the folder at path into entry, and its folders down to depth
// levels below it (0: the folder's own names only). "\\" in path is read
// as "/" and one trailing "/" is dropped. Names whose status cannot be
// read are left out, and a folder below that cannot be read stays without
// children. Throws vexa::exception ("list_children") for an entry that was
// listed or filled before, and when path is no folder that can be read.
void list_children(dir_entry& entry, std::string path, int depth);

// The roots of this system's file tree: "/".
std::vector<std::string> list_roots();
// This system has no disks to list: always throws vexa::exception
// ("list_disks").
[[noreturn]] void list_disks(const std::string& name);

// An entry of a sending run's list: a file or a folder to send.
struct send_entry {
  int32_t mode = 0;  // 0 a file, 1 a folder; -1 a base folder, which a run's start adds
  std::string path;
  uint64_t size = 0;
};
// Appends the entries a sending run sends for what is found at path: the
// file, or the folder and everything below it in name order, where names
// that begin with "." are not listed. A synchronising run (sync) leaves out
// entries named "file.sync.dat", and its folders count 100 bytes; other
// runs' folders count none. Anything but a folder is a file entry by its
// link status, links and FIFOs included: the run leaves out what it cannot
// open as a regular file, and names it. Nothing when path is missing.
void list_send_entries(const std::string& path, bool sync, std::vector<send_entry>& out);

// The first path that pattern matches and whose link status can be read,
// with that status; none when nothing matches.
std::optional<std::string> first_glob_match(const std::string& pattern, struct stat* status = nullptr);

}  // namespace ft
