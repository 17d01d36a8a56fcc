#include "base/config/runtime_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/config/config_store.h"
#include "base/core/exception.h"
#include "base/files/file_access.h"

namespace vexa {

namespace {

exception refused(const char* function, const std::string& path, const char* reason) {
  exception e = exception::function(function);
  e.stream() << ": " << path << " " << reason;
  return e;
}

void make_private_folder(const char* function, const std::string& path) {
  record_file_access(path, file_access_write);
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    throw exception::system_error_context(function, "mkdir", path);
}

void check_private_folder(const char* function, const std::string& path) {
  record_file_access(path, file_access_inspect);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) throw exception::system_error_context(function, "lstat", path);
  if (S_ISLNK(st.st_mode)) throw refused(function, path, "is a symbolic link");
  if (!S_ISDIR(st.st_mode)) throw refused(function, path, "is not a folder");
  if (st.st_uid != ::geteuid()) throw refused(function, path, "belongs to another user");
  if ((st.st_mode & 077) != 0) throw refused(function, path, "is open to other users");
}

}  // namespace

std::string private_runtime_folder(const char* function) {
  std::string folder;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') {
    folder = std::string(runtime) + "/quoronline";
  } else {
    const std::string root = xstd::get_config_dir_ex(xstd::storage_user);
    make_private_folder(function, root.substr(0, root.size() - 1));
    folder = root + "run";
  }
  make_private_folder(function, folder);
  check_private_folder(function, folder);
  return folder;
}

}  // namespace vexa
