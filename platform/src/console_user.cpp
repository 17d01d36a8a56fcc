#include "platform/console_user.h"

#include <atomic>
#include <charconv>
#include <fstream>
#include <map>

namespace platform {

namespace {

std::atomic<const console_user_override*> g_override{nullptr};

// The KEY=value lines of one state file; empty when it cannot be read.
std::map<std::string, std::string> read_state(const std::string& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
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

std::optional<console_user> find_console_user() {
  if (const console_user_override* active = g_override.load()) return active->user_;
  return read_console_user();
}

console_user_override::console_user_override(std::optional<console_user> user)
    : user_(std::move(user)), previous_(g_override.exchange(this)) {}

console_user_override::~console_user_override() { g_override.store(previous_); }

}  // namespace platform
