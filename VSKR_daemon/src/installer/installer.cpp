#include "daemon/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <vector>

#include "../layout/test_hooks.h"
#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/json/json_text.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/system/process.h"
#include "daemon/commands.h"
#include "daemon/file_read.h"
#include "daemon/installation.h"
#include "daemon/line_error.h"
#include "daemon/os_fs.h"
#include "daemon/package.h"
#include "flags/item.h"

namespace daemon_impl {
namespace {

const flag::item g_fail_on_setup("2021-07-21 LIB-1191 fail on setup package", true);

const vexa::errlog g_installer_log("installer");
const vexa::errlog g_load_log("load");

constexpr int64_t k_setup_timeout_seconds = 10;

struct file_entry {
  std::string content;
  bool executable = false;
};

std::string text_member(const quorjson::element& object, const char* name) {
  const quorjson::element* member = object.c_object() ? object.c_get(name) : nullptr;
  const std::string* text = member ? member->c_string() : nullptr;
  return text ? *text : std::string();
}

// A destination may not leave the package's folder.
void check_destination(const std::string& destination) {
  if (destination.find("..") != std::string::npos || (!destination.empty() && destination.front() == '/') ||
      destination.find('\\') != std::string::npos)
    throw vexa::exception("invalid file destination");
}

bool trusted_owner(uid_t owner) {
  if (owner == 0) return true;
  const unsigned* trusted = test_hooks::trusted_uid ? test_hooks::trusted_uid() : nullptr;
  return trusted && owner == *trusted;
}

bool root_only(const struct stat& status) {
  return trusted_owner(status.st_uid) && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The folder both paths lie in.
std::string common_folder(const std::string& a, const std::string& b) {
  std::string folder = a;
  while (folder.size() > 1 && b.compare(0, folder.size(), folder) != 0) folder = vexa::dirname(folder);
  return folder;
}

void write_new_file(const std::string& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw vexa::exception::system_error("write_file", "open");
  size_t done = 0;
  while (done < content.size()) {
    const ssize_t wrote = ::write(fd, content.data() + done, content.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) {
      ::close(fd);
      throw vexa::exception::system_error("write_file", "write");
    }
    done += static_cast<size_t>(wrote);
  }
  if (::close(fd) != 0) throw vexa::exception::system_error("write_file", "close");
}

class package_ifc final : public package_installer {
public:
  explicit package_ifc(const std::string& path) : description_(path), source_(vexa::dirname(path)) {
    document_ = read_package(path);
    verify::get().verify_package(document_);
    std::string prepend = text_member(document_, "files_source_prepend");
    while (prepend.compare(0, 2, "..") == 0) {
      source_ = vexa::dirname(source_);
      prepend = prepend.size() == 2 ? std::string() : prepend.substr(3);
    }
    if (!prepend.empty()) source_ += "/" + prepend;
    check_destination(text_member(document_, "files_destination_prepend"));
    for (const quorjson::element& item : *document_.c_get("files")->c_array()) {
      std::string src = item.c_string() ? *item.c_string() : text_member(item, "src");
      std::string dst = text_member(item, "dst");
      const std::string hash = text_member(item, "hash");
      if (src.empty()) throw line_error("file is missing", 230);
      vexa::fmt line("check %1% (dst:%2% hash:%3%) ...");
      line.add(src);
      line.add(dst);
      line.add(hash.empty() ? "0" : "1");
      g_installer_log.log(line.str());
      if (dst.empty()) {
        dst = vexa::dirname(src);
        if (dst == ".") dst.clear();
      }
      check_destination(dst);
      if (!hash.empty()) {
        add_file("/" + src, dst, hash);
      } else {
        add_pattern(src, dst);
      }
    }
    id_ = package_id(document_);
    folder_ = daemon_service::installation::get().packages_folder(id_);
  }

  bool is_installed() const override {
    struct stat status {};
    return !id_.empty() && ::stat(folder_.c_str(), &status) == 0 && !S_ISREG(status.st_mode);
  }

  void write() override {
    g_installer_log.log_fmt_s("writing package: %1%", folder_);
    if (is_installed()) {
      g_installer_log.log_fmt("already installed");
      return;
    }
    vexa::create_directory_tree(folder_, 1, nullptr);
    try {
      write_files();
      run_setup();
      write_new_file(folder_ + "/vskr_daemon.json", document_.to_javascript());
      g_installer_log.log_fmt("done");
    } catch (...) {
      if (g_fail_on_setup.enabled()) {
        try {
          uninstall();
        } catch (...) {
        }
      }
      throw;
    }
  }

  std::string directory() const override { return folder_; }
  std::string id() const override { return id_; }

  void uninstall() override {
    if (id_.empty()) throw line_error("not installed", 357);
    vexa::delete_recursive(folder_);
  }

private:
  void add_pattern(std::string pattern, const std::string& dst) {
    if (!pattern.empty()) pattern = "/" + pattern;
    if (pattern.find('*') == std::string::npos) {
      add_file(pattern, dst, "");
      return;
    }
    g_load_log.log_args("dir %1%%2%", source_.c_str(), pattern);
    std::vector<std::string> matches;
    vexa::find_files(matches, source_ + pattern);
    for (const std::string& match : matches) {
      std::string rel = match.substr(source_.size() + 1);
      struct stat status {};
      if (::lstat(match.c_str(), &status) != 0) continue;
      // A link could lead anywhere root can read.
      if (S_ISLNK(status.st_mode)) {
        g_load_log.log_fmt_s("skip link %1%", match);
        continue;
      }
      if (S_ISREG(status.st_mode)) {
        add_pattern(rel, dst);
        continue;
      }
      const std::string name = vexa::basename(match);
      add_pattern(rel + "/*", dst.empty() ? name : dst + "/" + name);
    }
  }

  void add_file(const std::string& src, const std::string& dst, const std::string& hash) {
    const std::string name = vexa::basename(src);
    const std::string key = dst.empty() ? name : dst + "/" + name;
    if (files_.count(key) && hash.empty()) {
      g_installer_log.log_args("skip file %1%%2%", source_.c_str(), src);
      return;
    }
    vexa::fmt line("read file %1%%2% -> %3%");
    line.add(source_);
    line.add(src);
    line.add(key);
    g_installer_log.log(line.str());
    file_entry entry;
    struct stat status {};
    if (!read_regular_file(source_ + src, k_max_package_size, false, entry.content, status)) {
      g_installer_log.log_fmt("file does not exist");
      throw line_error("file does not exist", 119);
    }
    total_size_ += entry.content.size();
    if (total_size_ > k_max_package_size) {
      g_installer_log.log_fmt("package size too big - 50MB allowed");
      throw line_error("package size is too big", 125);
    }
    if (!hash.empty()) {
      verify::get().verify_file(entry.content, hash);
    } else if (!root_only_path(source_ + src, status)) {
      // Only the description is signed: a file without a hash is what its
      // folder holds when the daemon reads it, so only root may have put
      // it there.
      throw vexa::exception("file is not signed");
    }
    // From the file that was read, not from a path looked at again.
    entry.executable = (status.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    files_[key] = std::move(entry);
  }

  // The file and every folder from its own up to the description's.
  bool root_only_path(const std::string& path, const struct stat& status) const {
    if (!root_only(status)) return false;
    const std::string top = common_folder(vexa::dirname(description_), vexa::dirname(path));
    for (std::string folder = vexa::dirname(path);; folder = vexa::dirname(folder)) {
      struct stat folder_status {};
      if (::stat(folder.c_str(), &folder_status) != 0 || !root_only(folder_status)) return false;
      if (folder.size() <= top.size() || folder == "/") return true;
    }
  }

  void write_files() {
    std::string destination = folder_;
    const std::string prepend = text_member(document_, "files_destination_prepend");
    if (!prepend.empty()) destination += "/" + prepend;
    destination += "/";
    std::set<std::string> made{destination};
    for (const auto& [key, entry] : files_) {
      const std::string path = destination + key;
      const std::string folder = vexa::dirname(path);
      if (made.insert(folder).second) vexa::create_directory_tree(folder, 1, nullptr);
      g_installer_log.log_args("write file %1% %2%", path.c_str(), entry.executable ? "exe" : "");
      if (vexa::file_exists(path)) {
        g_installer_log.log_fmt_s("file %1% already exists", path);
        throw line_error("cannot setup package", 301);
      }
      write_new_file(path, entry.content);
      if (entry.executable) set_executable(path);
    }
    g_installer_log.log_fmt_i("written %1% files", static_cast<int>(files_.size()));
  }

  void run_setup() {
    const quorjson::element* prepare = document_.c_get("prepare");
    if (!prepare || !prepare->c_array()) return;
    for (const quorjson::element& item : *prepare->c_array()) {
      command_spec step;
      const bool parsed = parse_command_spec(item, step);
      const std::string program = folder_ + "/" + step.binary;
      if (g_fail_on_setup.enabled()) {
        if (!parsed) {
          g_installer_log.log_fmt("cannot get setup command");
          throw line_error("cannot setup package", 325);
        }
        if (!startable(program)) {
          g_installer_log.log_fmt_s("setup command is not executable: %1%", program);
          throw line_error("cannot setup package", 330);
        }
      }
      std::string joined;
      for (const std::string& argument : step.args) joined += (joined.empty() ? "" : ",") + argument;
      g_installer_log.log_args("preparing %1% [%2%]", program.c_str(), joined);
      const int status = vexa::process::system(program, step.args, k_setup_timeout_seconds);
      // A set-up that failed leaves a package that cannot work: it fails
      // the install as a set-up past its time does.
      if (status != 0 && g_fail_on_setup.enabled()) throw vexa::exception::function("system");
    }
  }

  quorjson::element document_;
  std::map<std::string, file_entry> files_;
  std::string description_;
  std::string source_;
  std::string folder_;
  std::string id_;
  uint64_t total_size_ = 0;
};

}  // namespace

std::unique_ptr<package_installer> open_package(const std::string& path) {
  return std::make_unique<package_ifc>(path);
}

quorjson::element installed_package_json(const std::string& package_id) {
  if (!daemon_client::safe_id(package_id)) return quorjson::element();
  try {
    const std::string path = daemon_service::installation::get().packages_folder(package_id) + "/vskr_daemon.json";
    std::string text;
    struct stat status {};
    if (!read_regular_file(path, k_max_package_size, false, text, status)) return quorjson::element();
    quorjson::element document;
    quorjson::parse(document, text);
    if (document.c_object() && !document.c_object()->empty()) return document;
  } catch (const vexa::exception&) {
  }
  return quorjson::element();
}

quorjson::element package_command(const std::string& package_id, const std::string& command_id) {
  if (command_id.find('.') != std::string::npos || !daemon_client::safe_id(command_id)) return quorjson::element();
  const quorjson::element document = installed_package_json(package_id);
  const quorjson::element* commands = document.c_get("commands");
  if (!commands || !commands->c_object()) return quorjson::element();
  const auto found = commands->c_object()->find(command_id);
  return found == commands->c_object()->end() ? quorjson::element() : found->second;
}

}  // namespace daemon_impl
