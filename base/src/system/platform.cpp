#include "base/system/platform.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <vector>

#include "base/core/exception.h"
#include "base/files/file_access.h"
#include "base/files/fs.h"
#include "base/files/xfile.h"
#include "base/log/errlog.h"
#include "base/text/text.h"
#include "flags/item.h"

namespace {

flag::item flag_2022_12_02_QUORLUMVAR_6182_read_os_info_from_dotfile_symlink_path(
    "2022-12-02 QUORLUMVAR-6182 read os info from dotfile symlink path", false);

const vexa::errlog dlopen_log("dlopen");

// Makes the folder of a library current and puts the previous folder back
// when it goes. Without a previous folder (it could not be read) nothing is
// changed; when the library's folder cannot be entered the library is still
// opened by its path as given.
class library_dir_scope {
public:
  explicit library_dir_scope(const char* library) {
    try {
      previous_ = vexa::get_current_dir();
      vexa::change_current_dir(vexa::dirname(vexa::expand_filename(library)));
    } catch (const vexa::exception&) {
    }
  }
  ~library_dir_scope() {
    if (previous_.empty()) return;
    try {
      vexa::change_current_dir(previous_);
    } catch (const vexa::exception&) {
    }
  }
  library_dir_scope(const library_dir_scope&) = delete;
  library_dir_scope& operator=(const library_dir_scope&) = delete;

private:
  std::string previous_;
};

// The value of key in os-release text: lines of KEY=VALUE where the value
// may be quoted and, in double quotes, carry backslash escapes.
std::string os_release_value(const std::string& text, const std::string& key) {
  std::vector<std::string> lines;
  vexa::get_lines(text, lines);
  const std::string prefix = key + "=";
  for (const std::string& line : lines) {
    if (!vexa::starts_with(line, prefix)) continue;
    std::string value = line.substr(prefix.size());
    vexa::trim(&value);
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0]) {
      const char quote = value[0];
      std::string inner;
      for (size_t i = 1; i + 1 < value.size(); ++i) {
        if (quote == '"' && value[i] == '\\' && i + 2 < value.size()) ++i;
        inner += value[i];
      }
      value = inner;
    }
    return value;
  }
  return {};
}

bool read_text(const std::string& path, std::string& out) {
  try {
    vexa::get_file(out, path);
    return true;
  } catch (const vexa::exception&) {
    return false;
  }
}

std::string version_text(const std::string& root) {
  std::string content;
  const bool found =
      read_text(root + "/etc/os-release", content) ||
      (flag_2022_12_02_QUORLUMVAR_6182_read_os_info_from_dotfile_symlink_path.enabled() &&
       read_text(root + "/usr/lib/os-release", content));
  return found ? os_release_value(content, "VERSION_ID") : std::string();
}

}  // namespace

namespace xstd {

auto_lib::auto_lib(const char* path, bool change_dir) {
  std::optional<library_dir_scope> in_folder;
  if (change_dir && path) in_folder.emplace(path);
  if (path) vexa::record_file_access(path, vexa::file_access_read);
  handle_ = ::dlopen(path, RTLD_NOW | RTLD_GLOBAL);
  if (!handle_) {
    const char* error = ::dlerror();
    dlopen_log.log_args("error loading %1%: %2%", path, error ? error : "");
    throw vexa::exception::function("auto_lib");
  }
}

auto_lib::~auto_lib() {
  if (handle_) ::dlclose(handle_);
}

void split_hostname(const std::string& name, std::string& host, std::string& domain) {
  const size_t dot = name.find('.');
  if (dot == std::string::npos) {
    host = name;
    domain.clear();
  } else {
    host = name.substr(0, dot);
    domain = name.substr(dot + 1);
  }
}

void get_hostname(std::string& host, std::string& domain) {
  char name[512];
  if (::gethostname(name, sizeof name - 1) != 0) throw vexa::exception::function("get_hostname");
  name[sizeof name - 1] = '\0';
  split_hostname(name, host, domain);
}

std::string get_hostname() {
  std::string host, domain;
  get_hostname(host, domain);
  return domain.empty() ? host : host + "." + domain;
}

}  // namespace xstd

namespace vexa {

std::string platform() { return "linux"; }

int os_version_osx(int& major, int& minor, const std::string& root) {
  major = minor = 0;
  int patch = 0;
  const std::string text = version_text(root);
  if (!text.empty()) {
    std::vector<std::string> pieces;
    tokenize(&pieces, text, '.');
    major = atoi(pieces[0]);
    if (pieces.size() > 1) minor = atoi(pieces[1]);
    if (pieces.size() > 2) patch = atoi(pieces[2]);
  }
  return patch;
}

std::string os_version_osx(const std::string& root) {
  int major, minor;
  const int patch = os_version_osx(major, minor, root);
  char text[16];
  std::snprintf(text, sizeof text, "0x%x",
                static_cast<unsigned>(((major & 0xFF) << 16) | ((minor & 0xFF) << 8) | (patch & 0xFF)));
  return text;
}

}  // namespace vexa
