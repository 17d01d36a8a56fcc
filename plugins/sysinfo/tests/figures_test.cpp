/*
 * Checks the functions that turn raw system facts into the plug-in's figures, mostly by comparing
 * the whole JSON text they give. Facts are passed in directly or read from a temporary folder that
 * stands in for the file system root, so the results do not depend on the machine. Since the JSON
 * is compared as text, a key added, dropped or renamed in the figures fails these tests. The
 * network speed test is the one that carries state from call to call.
 */
#include "sysinfo/figures.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/fixture_tree.h"
#include "testing/support.h"

namespace {

using quor_sysinfo::display_facts;

TEST(OsInformations, SplitsTheVersionText) {
  struct Case {
    const char* os_release;  // null: no version list
    int32_t major, minor;
  };
  // Parts after the second are ignored, so 10.15.7 gives 10 and 15. A part that is not a number
  // counts as 0 but keeps its place: rolling.2 gives 0 and 2. A missing part, a missing VERSION_ID
  // and a missing file all give 0 as well.
  const Case cases[] = {
      {"NAME=X\nVERSION_ID=\"14\"\n", 14, 0},
      {"NAME=X\nVERSION_ID=\"10.15.7\"\n", 10, 15},
      {"NAME=X\n", 0, 0},
      {"NAME=X\nVERSION_ID=rolling.2\n", 0, 2},
      {nullptr, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.os_release ? c.os_release : "(none)");
    vexa_testing::temp_folder root;
    if (c.os_release) vexa_testing::write_tree_file(root.path(), "etc/os-release", c.os_release);
    const quor_sysinfo::os_informations os(root.path());
    EXPECT_EQ(os.major, c.major);
    EXPECT_EQ(os.minor, c.minor);
  }
}

TEST(Displays, TheUnionStartsAtTheLeftmostDisplay) {
  const std::vector<display_facts> displays = {
      {{-1440, 100, 1440, 900}, 0, false, false, 60},
      {{0, 0, 1920, 1080}, 90, true, true, std::nullopt},
  };
  // The union runs from x -1440 to 1920 and from y 0 to 1080, hence 3360 by 1080. Each display's x
  // and y are counted from the union's corner, so the second display's x of 0 becomes 0 + 1440 =
  // 1440, while desktop_x stays in the original coordinates. A display without a refresh rate gets
  // no refresh_rate key.
  const quorjson::element objects = quor_sysinfo::display_objects(displays);
  EXPECT_EQ(objects.to_javascript(),
            "[{\"builtin\":0,\"desktop_height\":1080,\"desktop_width\":3360,\"desktop_x\":-1440,\"desktop_y\":0,"
            "\"height\":900,\"main\":0,\"refresh_rate\":60,\"rotation\":0,\"width\":1440,\"x\":0,\"y\":100},"
            "{\"builtin\":1,\"desktop_height\":1080,\"desktop_width\":3360,\"desktop_x\":-1440,\"desktop_y\":0,"
            "\"height\":1080,\"main\":1,\"rotation\":90,\"width\":1920,\"x\":1440,\"y\":0}]");
  EXPECT_EQ(quor_sysinfo::display_objects({}).to_javascript(), "[]");
}

TEST(Displays, APointBelongsToTheFirstDisplayThatHoldsIt) {
  const std::vector<display_facts> displays = {
      {{0, 0, 100, 50}, 0, true, false, std::nullopt},
      {{100, 0, 100, 50}, 0, false, false, std::nullopt},
  };
  struct Case {
    vexa_abi::Point point;
    vexa_abi::Rect expected;
  };
  // Right and bottom edges count as inside, so a point on a shared edge matches two displays and
  // the order of the list decides. The second display ends at x 200, which makes 201 the first
  // column outside; a point on no display gives the empty rectangle.
  const Case cases[] = {
      {{50, 25}, {0, 0, 100, 50}},     // inside the first
      {{100, 10}, {0, 0, 100, 50}},    // the right edge of the first, where both touch
      {{150, 50}, {100, 0, 100, 50}},  // the bottom edge of the second
      {{201, 10}, vexa_abi::Rect::empty_rect()},
      {{-1, 0}, vexa_abi::Rect::empty_rect()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.point.x) + "," + std::to_string(c.point.y));
    EXPECT_EQ(quor_sysinfo::display_at(displays, c.point), c.expected);
  }
}

TEST(PowerSource, ObjectsForBatteryAndMains) {
  struct Case {
    const char* name;
    vexa::power_state state;
    const char* expected;
  };
  // Without a battery the charge keys are left out altogether. The percentage is text with up to
  // six significant digits, so 1 of 3 gives 33.3333% and 50 of 50 gives 100%. A maximum of 0 must
  // give 0% rather than a division by zero.
  const Case cases[] = {
      {"no battery", {}, "[{\"AC_power_supply\":1,\"battery_present\":0}]"},
      {"a third charged, charging",
       {true, 1, 3, true, false},
       "[{\"AC_power_supply\":0,\"battery_charging\":1,\"battery_current_capacity\":1,"
       "\"battery_current_capacity_percents_string\":\"33.3333%\",\"battery_max_capacity\":3,"
       "\"battery_present\":1}]"},
      {"full on mains",
       {true, 50, 50, false, true},
       "[{\"AC_power_supply\":1,\"battery_charging\":0,\"battery_current_capacity\":50,"
       "\"battery_current_capacity_percents_string\":\"100%\",\"battery_max_capacity\":50,"
       "\"battery_present\":1}]"},
      {"unknown maximum",
       {true, 7, 0, false, false},
       "[{\"AC_power_supply\":0,\"battery_charging\":0,\"battery_current_capacity\":7,"
       "\"battery_current_capacity_percents_string\":\"0%\",\"battery_max_capacity\":0,"
       "\"battery_present\":1}]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(quor_sysinfo::power_source_object(c.state).to_javascript(), c.expected);
  }
}

// The power supplies of a fixture tree read through to the object.
TEST(PowerSource, FromTheSupplyFiles) {
  vexa_testing::temp_folder root;
  for (const auto& [file, content] : {std::pair{"BAT0/type", "Battery"}, {"BAT0/charge_now", "1"},
                                      {"BAT0/charge_full", "3"}, {"BAT0/status", "Charging"}})
    vexa_testing::write_tree_file(root.path(), std::string("sys/class/power_supply/") + file, content);
  // The tree holds a battery but no mains supply, so AC_power_supply is 0 even though the
  // battery's status is Charging.
  const quorjson::element object = quor_sysinfo::power_source_object(vexa::read_power_state(root.path()));
  EXPECT_EQ(object.c_get_value_auto("[0].battery_current_capacity_percents_string", nullptr, ""), "33.3333%");
  EXPECT_EQ(*object.c_get("[0].battery_charging")->c_number(), 1);
  EXPECT_EQ(*object.c_get("[0].AC_power_supply")->c_number(), 0);
}

TEST(Volumes, ObjectsWithFormattedSizes) {
  // Sizes appear both as byte counts and as text in units of 1024 with one decimal: 1536 / 1024
  // gives 1.5 KB.
  const quorjson::element objects = quor_sysinfo::volume_objects({{"/", "vda", 2048, 1536}});
  EXPECT_EQ(objects.to_javascript(),
            "[{\"description\":\"vda\",\"path\":\"/\",\"size_free\":1536,\"size_free_b\":\"1.5 KB\","
            "\"size_total\":2048,\"size_total_b\":\"2.0 KB\"}]");
}

TEST(Network, ObjectsForWiredAndWirelessInterfaces) {
  const std::vector<vexa::network_interface> interfaces = {
      {"eth0", "02:00:00:00:00:01", {"10.1.2.3", "10.1.2.4"}, false, true, ""},
      {"eth1", "", {}, false, false, ""},
      {"wlan0", "02:00:00:00:00:02", {"10.0.0.9"}, true, true, "Cafe"},
      {"wlan1", "", {}, true, false, ""},
  };
  // Addresses are joined with commas, and the IP key is missing when there are none, whereas MAC
  // stays as an empty string. The wifi object follows the wireless flag and not the network name,
  // so wlan1 has one with an empty SSID.
  EXPECT_EQ(quor_sysinfo::network_objects(interfaces).to_javascript(),
            "[{\"IP\":\"10.1.2.3,10.1.2.4\",\"MAC\":\"02:00:00:00:00:01\",\"description\":\"\",\"name\":\"eth0\","
            "\"offline\":0,\"type\":\"Ethernet\"},"
            "{\"MAC\":\"\",\"description\":\"\",\"name\":\"eth1\",\"offline\":1,\"type\":\"Ethernet\"},"
            "{\"IP\":\"10.0.0.9\",\"MAC\":\"02:00:00:00:00:02\",\"description\":\"\",\"name\":\"wlan0\","
            "\"offline\":0,\"type\":\"AirPort\",\"wifi\":{\"SSID\":\"Cafe\"}},"
            "{\"MAC\":\"\",\"description\":\"\",\"name\":\"wlan1\",\"offline\":1,\"type\":\"AirPort\","
            "\"wifi\":{\"SSID\":\"\"}}]");
}

TEST(NetworkSpeed, CountsActiveInterfacesSinceThePreviousFigure) {
  // Each call compares with the counters kept here and then stores the new ones, so the three
  // calls depend on their order.
  std::map<std::string, quor_sysinfo::traffic> previous;
  using counters = std::map<std::string, quor_sysinfo::traffic>;
  // The first figure: every previous counter is 0.
  auto speed = quor_sysinfo::network_speed(previous, counters{{"a", {1000, 500}}, {"b", {10, 10}}}, {"a"}, 2000);
  EXPECT_EQ(speed.received, 0u);
  EXPECT_EQ(speed.sent, 0u);
  // b becomes active: nothing of it counts yet; a moved 4000 and 2000 in 2 s.
  speed = quor_sysinfo::network_speed(previous, counters{{"a", {5000, 2500}}, {"b", {9000, 9000}}}, {"a", "b"}, 2000);
  // (5000 - 1000) bytes in 2000 ms make 2000 per second. The jump of b from 10 to 9000 is left out
  // because b was not active at the previous figure.
  EXPECT_EQ(speed.received, 2000u);
  EXPECT_EQ(speed.sent, 1000u);
  // a's counters went back (a reset): 0 for it; b over 4 s.
  speed = quor_sysinfo::network_speed(previous, counters{{"a", {100, 100}}, {"b", {13000, 9400}}}, {"a", "b"}, 4000);
  // The previous call stored b's 9000 although it did not count it, so now (13000 - 9000) / 4 s
  // gives 1000. The drop of a from 5000 to 100 must not wrap round to a huge unsigned number.
  EXPECT_EQ(speed.received, 1000u);
  EXPECT_EQ(speed.sent, 100u);
}

// The arguments are available and total memory: (3 - 1) / 3 is 66.67 percent and is cut to 66.
// More available than the total gives 0, not a negative percentage.
TEST(Memory, UsedPercentTruncatedAndZeroWithoutATotal) {
  EXPECT_EQ(quor_sysinfo::used_memory_percent(250, 1000), 75);
  EXPECT_EQ(quor_sysinfo::used_memory_percent(1, 3), 66);
  EXPECT_EQ(quor_sysinfo::used_memory_percent(0, 0), 0);
  EXPECT_EQ(quor_sysinfo::used_memory_percent(2000, 1000), 0);
}

}  // namespace
