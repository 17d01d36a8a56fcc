#include "filexfer/lister.h"

#include <dirent.h>
#include <glob.h>

#include <algorithm>

#include "base/core/exception.h"
#include "base/files/fs.h"

namespace ft {

namespace {

void fill_status(dir_entry& entry, const struct stat& status) {
  entry.size = static_cast<int64_t>(status.st_size);
  entry.modified = static_cast<int64_t>(status.st_mtime);
}

// Reads the names of folder (which ends in "/") into children; false when
// the folder cannot be opened.
bool read_folder(std::map<std::string, dir_entry>& children, const std::string& folder, int depth) {
  DIR* listing = ::opendir(folder.c_str());
  if (!listing) return false;
  while (const dirent* found = ::readdir(listing)) {
    const std::string name = found->d_name;
    if (name == "." || name == "..") continue;
    dir_entry child;
    child.name = name;
    child.path = folder + name;
    struct stat status {};
    if (::lstat(child.path.c_str(), &status) != 0) continue;
    fill_status(child, status);
    if (!S_ISDIR(status.st_mode)) {
      child.kind = dir_entry::k_file;
    } else if (depth > 0) {
      child.kind = dir_entry::k_folder;
      read_folder(child.children, child.path + "/", depth - 1);
    } else {
      child.kind = dir_entry::k_folder_unlisted;
    }
    children[name] = std::move(child);
  }
  ::closedir(listing);
  return true;
}

// The names of a folder that a pattern "*" matches, sorted as a listing of
// it is.
std::vector<std::string> visible_names(const std::string& folder) {
  std::vector<std::string> names;
  DIR* listing = ::opendir(folder.c_str());
  if (!listing) return names;
  while (const dirent* found = ::readdir(listing)) {
    if (found->d_name[0] != '.') names.emplace_back(found->d_name);
  }
  ::closedir(listing);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

void list_send_entries(const std::string& path, bool sync, std::vector<send_entry>& out) {
  const size_t slash = path.rfind('/');
  if (sync && path.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, "file.sync.dat") == 0) {
    return;
  }
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return;
  if (!S_ISDIR(info.st_mode)) {
    out.push_back({0, path, static_cast<uint64_t>(info.st_size)});
    return;
  }
  out.push_back({1, path, sync ? 100u : 0u});
  for (const std::string& name : visible_names(path)) list_send_entries(path + "/" + name, sync, out);
}

void list_children(dir_entry& entry, std::string path, int depth) {
  if (entry.kind != dir_entry::k_unlisted) throw vexa::exception::function("list_children");
  vexa::fix_separators(path);
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    throw vexa::exception::function("list_children");
  }
  std::string folder = path;
  if (folder.back() != '/') folder += '/';
  std::map<std::string, dir_entry> children;
  if (!read_folder(children, folder, depth)) throw vexa::exception::system_error("list_children", "opendir");
  entry.path = path;
  entry.name = vexa::basename(path);
  entry.kind = dir_entry::k_folder;
  fill_status(entry, status);
  entry.children = std::move(children);
}

std::vector<std::string> list_roots() { return {"/"}; }

void list_disks(const std::string&) { throw vexa::exception::function("list_disks"); }

std::optional<std::string> first_glob_match(const std::string& pattern, struct stat* status) {
  glob_t found{};
  std::optional<std::string> match;
  if (::glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) == 0) {
    for (size_t i = 0; i < found.gl_pathc && !match; ++i) {
      struct stat each {};
      if (::lstat(found.gl_pathv[i], &each) != 0) continue;
      if (status) *status = each;
      match = found.gl_pathv[i];
    }
  }
  ::globfree(&found);
  return match;
}

}  // namespace ft
