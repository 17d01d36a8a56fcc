#include "qml_lumvar/session/computer_shortcut.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <utility>

#include "base/core/exception.h"
#include "base/files/file_access.h"
#include "base/files/fs.h"
#include "base/files/xfile.h"
#include "base/log/errlog.h"
#include "base/tasks/task.h"
#include "base/tasks/timed_task.h"
#include "base/text/url.h"
#include "common/config/configuration_init.h"
#include "common/texts/text_utils.h"
#include "qml_lumvar/startup/resources.h"

namespace lumvar_qml {

namespace {

using string_map = std::map<std::string, std::string>;

const vexa::errlog& shortcut_log() {
  static const vexa::errlog log("create shortcut");
  return log;
}

// A string value of a desktop entry: the reader takes "\" as the start of
// an escape, and a line end would end the entry. No value written here
// starts with a blank, which the reader would drop.
std::string entry_value(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out;
}

// One argument of an Exec line, quoted: inside the quotes the launcher
// unescapes ", `, $ and \, and a single "%" would be a field code (a link
// "--grid-conf%20%27A%27" would reach xdg-open as "--grid-conf07A7").
std::string exec_argument(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// Takes the file away unless released: a failed job leaves no temporary
// file beside the launchers.
class temporary_file {
public:
  explicit temporary_file(std::string path) : path_(std::move(path)) {}
  ~temporary_file() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  temporary_file(const temporary_file&) = delete;
  temporary_file& operator=(const temporary_file&) = delete;

  const std::string& path() const { return path_; }
  void release() { path_.clear(); }

private:
  std::string path_;
};

// Writes content to a new file in folder under a name of its own, mode
// 0755, and moves it to target only where nothing of that name exists.
void write_launcher(const std::string& folder, const std::string& target, const std::string& content) {
  std::string name = folder + "/.quorlumvar-shortcut-XXXXXX";
  vexa::record_file_access(name, vexa::file_access_write);
  const int fd = ::mkstemp(name.data());
  if (fd < 0) throw vexa::exception::system_error_context("create_shortcut_ex", "mkstemp", folder);
  temporary_file temporary(name);
  ::close(fd);
  vexa::put_file(name, content);
  if (::chmod(name.c_str(), 0755) != 0) throw vexa::exception::system_error_context("create_shortcut_ex", "chmod", name);
  try {
    // Refuses an existing launcher in the same step as the move, so a
    // second shortcut of one name fails instead of replacing the first.
    vexa::move_file(temporary.path(), target);
  } catch (const vexa::exception&) {
    throw vexa::exception("Could not create file. Renaming failed");
  }
  temporary.release();
}

// One shortcut, from the action's text members.
class computer_shortcut {
public:
  explicit computer_shortcut(string_map members) : members_(std::move(members)) {}

  // Null, or throws the job's vexa::exception.
  quorjson::element create_shortcut_ex() const {
    try {
      create();
      return {};
    } catch (const vexa::exception& e) {
      shortcut_log().log_fmt_s("error occured while trying to create shortcut: %1%", e.description());
      throw vexa::exception(e.description());
    } catch (...) {
      shortcut_log().log("Error occured while trying to create shortcut");
      throw vexa::exception("Error occured while trying to create shortcut");
    }
  }

private:
  const std::string& required(const char* name, const char* error) const {
    const auto found = members_.find(name);
    if (found == members_.end()) throw vexa::exception(error);
    return found->second;
  }

  void create() const {
    const std::string& co_id = required("co_id", "Computer id not provided");
    const std::string& name = required("computer_description", "Computer description not provided");
    const std::string& grid_conf = required("grid_conf", "Grid conf is not provided");

    int bad_offset = 0;
    if (!vexa::safe_file_name(name) || !quor_lumvar::is_utf8_valid(name, 0, bad_offset)) {
      shortcut_log().log_fmt_s("computer name: %1%", name);
      throw vexa::exception("Invalid character in computer name");
    }
    string_map params;
    if (!quor_lumvar::configuration_init::grid_connect_params(vexa::urldecode(grid_conf, true), "Quor Lumvar", params))
      throw vexa::exception::function("create_shortcut_ex");

    vexa::url link;
    link.protocol = get_quorlumvar_schema("");
    link.host = params["connect"];
    link.path = "run";
    link.params["cmdline"] =
        "--grid-conf " + vexa::quote_cmdline_unix(grid_conf) + " --connect " + vexa::quote_cmdline_unix(co_id);

    // The launcher shows the icon where the program keeps it; without it
    // the job fails before anything is written.
    const std::string icon = get_resource_path("", "quorlumvar.png");
    if (!vexa::is_file(icon)) throw vexa::exception::function("is_file");

    const std::string desktop = vexa::desktop_dir();
    vexa::create_directory_tree(desktop, 0, nullptr);
    write_launcher(desktop, desktop + "/" + name + ".desktop",
                   computer_shortcut_launcher(name, link.as_string(vexa::urlencode_unreserved), icon));
  }

  const string_map members_;
};

}  // namespace

std::string computer_shortcut_launcher(const std::string& name, const std::string& link, const std::string& icon) {
  // 1.4 is the newest version the desktop's own validator knows; nothing
  // of a later one is used.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.4\n"
         "Name=" + entry_value(name) + "\n"
         "Comment=Quor Lumvar\n"
         "Icon=" + entry_value(icon) + "\n"
         "Terminal=false\n"
         "Exec=" + entry_value("xdg-open " + exec_argument(link)) + "\n";
}

vexa::fut<quorjson::element> create_computer_shortcut(const quorjson::element& argument) {
  string_map members;
  quorjson::element_to_string_map(&argument, members);
  return vexa::start_call(vexa::scheduler_pool(),
                          [job = computer_shortcut(std::move(members))] { return job.create_shortcut_ex(); });
}

}  // namespace lumvar_qml
