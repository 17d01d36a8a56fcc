#include "base/system/power_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "testing/fixture_tree.h"
#include "testing/support.h"

namespace {

TEST(PowerState, ReadsTheFirstBatteryAndTheMainsSupply) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    vexa::power_state expected;
  };
  const Case cases[] = {
      {"no supplies", {}, {false, 0, 0, false, true}},
      {"battery charging, mains off",
       {{"BAT0/type", "Battery\n"}, {"BAT0/charge_now", "1\n"}, {"BAT0/charge_full", "3\n"},
        {"BAT0/status", "Charging\n"}, {"AC/type", "Mains\n"}, {"AC/online", "0\n"}},
       {true, 1, 3, true, false}},
      {"battery by energy, discharging, mains on",
       {{"BAT1/type", "Battery\n"}, {"BAT1/energy_now", "40000\n"}, {"BAT1/energy_full", "50000\n"},
        {"BAT1/status", "Discharging\n"}, {"ADP1/type", "Mains\n"}, {"ADP1/online", "1\n"}},
       {true, 40000, 50000, false, true}},
      {"the first battery by name",
       {{"BAT1/type", "Battery\n"}, {"BAT1/charge_now", "9\n"}, {"BAT1/charge_full", "10\n"},
        {"BAT0/type", "Battery\n"}, {"BAT0/charge_now", "2\n"}, {"BAT0/charge_full", "4\n"}},
       {true, 2, 4, false, false}},
      {"an empty battery bay", {{"BAT0/type", "Battery\n"}, {"BAT0/present", "0\n"}}, {false, 0, 0, false, true}},
      {"mains only", {{"AC/type", "Mains\n"}, {"AC/online", "1\n"}}, {false, 0, 0, false, true}},
      {"unreadable figures", {{"BAT0/type", "Battery\n"}, {"BAT0/charge_now", "lots\n"}, {"BAT0/charge_full", "\n"}},
       {true, 0, 0, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::temp_folder root;
    std::filesystem::create_directories(root.path() + "/sys/class/power_supply");
    for (const auto& [file, content] : c.files)
      vexa_testing::write_tree_file(root.path(), "sys/class/power_supply/" + file, content);
    const vexa::power_state state = vexa::read_power_state(root.path());
    EXPECT_EQ(state.battery_present, c.expected.battery_present);
    EXPECT_EQ(state.battery_now, c.expected.battery_now);
    EXPECT_EQ(state.battery_full, c.expected.battery_full);
    EXPECT_EQ(state.charging, c.expected.charging);
    EXPECT_EQ(state.on_ac, c.expected.on_ac);
  }
}

}  // namespace
