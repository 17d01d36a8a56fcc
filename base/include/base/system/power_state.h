#pragma once

#include <cstdint>
#include <string>

// The power sources of /sys/class/power_supply under a root folder (""
// is the real root; tests point it at fixture trees).

namespace vexa {

struct power_state {
  bool battery_present = false;
  uint64_t battery_now = 0;   // charge or energy now, in the supply's own unit
  uint64_t battery_full = 0;  // the same when full
  bool charging = false;
  // A mains supply is online; also true whenever there is no battery.
  bool on_ac = true;
};
// The first battery by name and whether any mains supply is online; no
// supplies at all is a computer on mains without a battery. Never throws.
power_state read_power_state(const std::string& root = "");

}  // namespace vexa
