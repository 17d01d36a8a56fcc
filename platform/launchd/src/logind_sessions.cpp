#include "launchd/logind_sessions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <set>

namespace launchd {

namespace {

// Far above any record the login manager writes.
constexpr size_t k_max_record = 64 * 1024;

// The KEY=value lines of one record; empty when it is missing, no regular
// file or too large. O_NONBLOCK keeps a FIFO in its place from blocking.
std::map<std::string, std::string> read_record(const std::string& path) {
  std::map<std::string, std::string> values;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return values;
  struct stat status {};
  std::string text;
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && static_cast<size_t>(status.st_size) <= k_max_record) {
    char buffer[4096];
    ssize_t got = 0;
    while (text.size() <= k_max_record && ((got = ::read(fd, buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR)))
      if (got > 0) text.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  if (text.size() > k_max_record) return values;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const size_t equals = line.find('=');
    if (line.empty() || line[0] == '#' || equals == std::string::npos) continue;
    values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

std::string value_of(const std::map<std::string, std::string>& values, const std::string& key) {
  const auto found = values.find(key);
  return found == values.end() ? std::string() : found->second;
}

bool parse_uid(const std::string& text, uid_t& uid) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, uid);
  return !text.empty() && error == std::errc() && stop == end && uid != static_cast<uid_t>(-1);
}

}  // namespace

std::vector<gui_session> read_gui_sessions(const std::string& logind_folder) {
  static const std::set<std::string> graphical = {"x11", "wayland", "mir"};
  const std::string folder = logind_folder + "/sessions";
  std::vector<std::string> names;
  if (DIR* entries = ::opendir(folder.c_str())) {
    while (const dirent* entry = ::readdir(entries))
      // The manager writes a record beside it under a dotted name first.
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    ::closedir(entries);
  }
  std::sort(names.begin(), names.end());

  std::vector<gui_session> sessions;
  std::set<uid_t> seen;
  for (const std::string& name : names) {
    const auto record = read_record(folder + "/" + name);
    const std::string kind = value_of(record, "CLASS");
    gui_session session;
    session.id = name;
    session.user = value_of(record, "USER");
    session.display = value_of(record, "DISPLAY");
    session.session_type = kind == "user" ? "Aqua" : kind == "greeter" ? "LoginWindow" : "";
    if (session.session_type.empty() || !graphical.count(value_of(record, "TYPE")) ||
        value_of(record, "SEAT") != "seat0" || value_of(record, "STATE") == "closing" ||
        !parse_uid(value_of(record, "UID"), session.uid) || !seen.insert(session.uid).second)
      continue;
    sessions.push_back(std::move(session));
  }
  return sessions;
}

user_record read_user_record(const std::string& logind_folder, uid_t uid) {
  const auto record = read_record(logind_folder + "/users/" + std::to_string(uid));
  return user_record{value_of(record, "RUNTIME"), value_of(record, "HOME")};
}

}  // namespace launchd
