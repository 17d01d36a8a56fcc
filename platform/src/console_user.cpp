#include "platform/console_user.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <sstream>

namespace platform {

namespace {

std::atomic<const console_user_override*> g_override{nullptr};

// The manager's records are a few hundred bytes; more is not one of them.
constexpr size_t k_record_limit = 64 * 1024;

// The whole content of a plain file of at most k_record_limit bytes, or
// nothing. Opened without blocking and checked before reading: the
// manager's session pipes ("<id>.ref") sit beside the records, and an open
// or read of one would wait for a writer.
std::optional<std::string> read_record(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd == -1) return std::nullopt;
  std::optional<std::string> content;
  struct stat status {};
  if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && static_cast<size_t>(status.st_size) <= k_record_limit) {
    std::string bytes;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0 && bytes.size() <= k_record_limit)
      bytes.append(buffer, static_cast<size_t>(got));
    if (got == 0 && bytes.size() <= k_record_limit) content = std::move(bytes);
  }
  ::close(fd);
  return content;
}

// The KEY=value lines of one state file; empty when it cannot be read.
std::map<std::string, std::string> read_state(const std::string& path) {
  std::map<std::string, std::string> values;
  std::istringstream in(read_record(path).value_or(std::string()));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

std::string value_of(const std::map<std::string, std::string>& values, const std::string& key) {
  const auto found = values.find(key);
  return found == values.end() ? std::string() : found->second;
}

// A session id names a file of the sessions folder, so it may hold no
// separator and must not climb out of it.
bool plain_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::optional<uid_t> parse_uid(const std::string& text) {
  uid_t uid = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, uid);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return uid;
}

bool graphical_type(const std::string& type) { return type == "x11" || type == "wayland" || type == "mir"; }

// A leader that the record does not name, or names unreadably, is 0, as an
// accounting record without a process would be.
pid_t parse_leader(const std::string& text) {
  pid_t leader = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, leader);
  return error == std::errc() && stop == end && leader > 0 ? leader : 0;
}

}  // namespace

std::optional<console_user> read_console_user(const std::string& root) {
  const auto seat = read_state(root + "/seats/seat0");
  const std::string session = value_of(seat, "ACTIVE");
  if (!plain_name(session)) return std::nullopt;
  const auto record = read_state(root + "/sessions/" + session);
  const std::optional<uid_t> uid = parse_uid(value_of(record, "UID"));
  const std::string name = value_of(record, "USER");
  if (!uid || name.empty()) return std::nullopt;
  console_user user;
  user.uid = *uid;
  user.name = name;
  user.display = value_of(record, "DISPLAY");
  user.runtime_dir = value_of(read_state(root + "/users/" + std::to_string(*uid)), "RUNTIME");
  return user;
}

std::vector<graphical_session> read_graphical_sessions(const std::string& root) {
  std::vector<std::string> ids;
  if (DIR* folder = ::opendir((root + "/sessions").c_str())) {
    while (const dirent* entry = ::readdir(folder))
      // The manager writes each record under a dotted name first.
      if (plain_name(entry->d_name) && entry->d_name[0] != '.') ids.emplace_back(entry->d_name);
    ::closedir(folder);
  }
  std::sort(ids.begin(), ids.end());

  std::vector<graphical_session> sessions;
  for (const std::string& id : ids) {
    const auto record = read_state(root + "/sessions/" + id);
    const std::optional<uid_t> uid = parse_uid(value_of(record, "UID"));
    graphical_session session;
    session.type = value_of(record, "TYPE");
    session.name = value_of(record, "USER");
    if (!uid || session.name.empty() || !graphical_type(session.type)) continue;
    session.id = id;
    session.leader = parse_leader(value_of(record, "LEADER"));
    session.uid = *uid;
    session.session_class = value_of(record, "CLASS");
    session.seat = value_of(record, "SEAT");
    session.active = value_of(record, "ACTIVE") == "1";
    session.display = value_of(record, "DISPLAY");
    const auto user = read_state(root + "/users/" + std::to_string(*uid));
    session.runtime_dir = value_of(user, "RUNTIME");
    session.closing = value_of(record, "STATE") == "closing";
    session.home = value_of(user, "HOME");
    sessions.push_back(std::move(session));
  }
  return sessions;
}

std::optional<console_user> find_console_user() {
  if (const console_user_override* active = g_override.load()) return active->user_;
  return read_console_user();
}

console_user_override::console_user_override(std::optional<console_user> user)
    : user_(std::move(user)), previous_(g_override.exchange(this)) {}

console_user_override::~console_user_override() { g_override.store(previous_); }

}  // namespace platform
