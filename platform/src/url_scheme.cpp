#include "platform/url_scheme.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "platform/elevated_run.h"

namespace platform {

namespace {

std::string applications_folder() {
  const char* data = std::getenv("XDG_DATA_HOME");
  if (data && data[0] == '/') return std::string(data) + "/applications";
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.local/share/applications";
}

// Written beside its final name and renamed into place, so that the desktop
// never reads half an entry.
bool write_entry(const std::string& folder, const std::string& path, const std::string& content) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  const std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) return false;
  }
  std::filesystem::rename(temporary, path, error);
  return !error;
}

}  // namespace

std::string url_scheme_entry(const std::string& scheme) { return scheme + ".desktop"; }

std::string desktop_exec_line(const std::string& path) {
  // Inside the quotes ", `, $ and \ take a backslash; the value itself then
  // doubles every backslash, and % is doubled for the field codes.
  std::string quoted = "\"";
  for (const char c : path) {
    if (c == '\n' || c == '\r' || c == '\0') return {};
    if (c == '"' || c == '`' || c == '$') {
      quoted += "\\\\";
      quoted += c;
    } else if (c == '\\') {
      quoted += "\\\\\\\\";
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  return quoted + "\" %u";
}

std::string register_url_scheme(const std::string& exe, const std::string& scheme) {
  const std::string exec = desktop_exec_line(exe);
  if (exec.empty()) return "the program's path cannot stand in a desktop entry";
  const std::string entry = url_scheme_entry(scheme);
  const std::string content = "[Desktop Entry]\nType=Application\nName=Quor Lumvar\nExec=" + exec +
                              "\nMimeType=x-scheme-handler/" + scheme + ";\nNoDisplay=true\nTerminal=false\n";
  const std::string folder = applications_folder();
  if (!write_entry(folder, folder + "/" + entry, content)) return "cannot write " + folder + "/" + entry;
  const elevated_result made = run_command({"xdg-mime", "default", entry, "x-scheme-handler/" + scheme});
  if (made.succeeded()) return {};
  return made.error.empty() ? "xdg-mime exit status " + std::to_string(made.exit_status) : made.error;
}

}  // namespace platform
