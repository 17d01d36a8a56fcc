#include "base/system/power_state.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/log/errlog.h"
#include "base/text/text.h"
#include "system_probe.h"

namespace vexa {
namespace {

std::string read_word(const std::string& root, const std::string& path) {
  std::string text;
  if (!system_probe::read_text(root, path.c_str(), text)) return "";
  trim(&text);
  return text;
}

uint64_t read_number(const std::string& root, const std::string& path) {
  const std::string word = read_word(root, path);
  if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::strtoull(word.c_str(), nullptr, 10);
}

}  // namespace

power_state read_power_state(const std::string& root) {
  static const errlog log("system information");
  std::vector<std::string> supplies;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(root + "/sys/class/power_supply", error))
    supplies.push_back(entry.path().filename().string());
  std::sort(supplies.begin(), supplies.end());

  power_state state;
  bool battery_seen = false;
  bool mains_online = false;
  for (const std::string& name : supplies) {
    const std::string folder = "/sys/class/power_supply/" + name + "/";
    const std::string type = read_word(root, folder + "type");
    if (type == "Mains") {
      mains_online = mains_online || read_word(root, folder + "online") == "1";
    } else if (type == "Battery" && !battery_seen) {
      battery_seen = true;
      // A battery bay without its battery lists present 0; supplies that
      // never leave leave the file out.
      const std::string present = read_word(root, folder + "present");
      state.battery_present = present.empty() || present == "1";
      const char* unit = read_word(root, folder + "charge_full").empty() ? "energy" : "charge";
      state.battery_now = read_number(root, folder + unit + "_now");
      state.battery_full = read_number(root, folder + unit + "_full");
      state.charging = read_word(root, folder + "status") == "Charging";
    }
  }
  if (!state.battery_present) {
    if (supplies.empty()) log.log("AC battery is not present in system, AC power only is available");
    state = power_state{};
    return state;
  }
  state.on_ac = mains_online;
  return state;
}

}  // namespace vexa
