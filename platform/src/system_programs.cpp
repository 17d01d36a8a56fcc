#include "platform/system_programs.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#ifndef QUOR_LAUNCHCTL_PATH
#error "QUOR_LAUNCHCTL_PATH names the installed launchctl stand-in"
#endif

namespace platform {
namespace {

struct override_entry {
  const system_program_override* owner;
  std::string name;
  std::vector<std::string> command;
};

std::mutex g_lock;
std::vector<override_entry> g_overrides;  // oldest first

}  // namespace

std::vector<std::string> system_program(const std::string& name) {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    auto newest = std::find_if(g_overrides.rbegin(), g_overrides.rend(),
                               [&](const override_entry& entry) { return entry.name == name; });
    if (newest != g_overrides.rend()) return newest->command;
  }
  static const std::map<std::string, std::vector<std::string>> table = {
      {"/bin/launchctl", {QUOR_LAUNCHCTL_PATH}},
      {"id", {"/usr/bin/id"}},
      {"/usr/bin/sudo", {"/usr/bin/sudo"}},
      {"/bin/rm", {"/bin/rm"}},
      {"/usr/bin/killall", {}},
      {"lock-session", {"loginctl", "lock-session"}},
      {"screensaver-lock", {"xdg-screensaver", "lock"}},
  };
  auto found = table.find(name);
  return found == table.end() ? std::vector<std::string>{} : found->second;
}

system_program_override::system_program_override(std::string name, std::vector<std::string> command) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_overrides.push_back({this, std::move(name), std::move(command)});
}

system_program_override::~system_program_override() {
  std::lock_guard<std::mutex> guard(g_lock);
  std::erase_if(g_overrides, [this](const override_entry& entry) { return entry.owner == this; });
}

}  // namespace platform
