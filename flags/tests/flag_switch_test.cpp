#include "testing/flag_switch.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "flags/resolver.h"

namespace {

const char* const k_on_description = "2026-12-21 QUORLUMVAR-7001 override test default on";
const char* const k_off_description = "2026-12-21 QUORLUMVAR-7002 override test default off";

flag::item flag_2026_12_21_QUORLUMVAR_7001_override_test_default_on(k_on_description, true);
flag::item flag_2026_12_21_QUORLUMVAR_7002_override_test_default_off(k_off_description, false);
flag::item flag_2026_12_28_QUORLUMVAR_7011_removed_after_the_start("2026-12-28 QUORLUMVAR-7011 removed after the start",
                                                                 false);

TEST(FlagSystem, AnItemAskedBeforeTheStartStartsIt) {
  // Whichever test runs first, asking an item leaves the flag system
  // running with every item of the program resolved.
  EXPECT_TRUE(flag_2026_12_21_QUORLUMVAR_7001_override_test_default_on.enabled());
  ASSERT_NE(vexa_flag_init_api, nullptr);
  EXPECT_EQ(*flag::item::first(), nullptr);
  EXPECT_EQ(vexa_flag_init_system_full(), vexa_flag_init_api);
  EXPECT_EQ(vexa_flag_init_system(), vexa_flag_init_api);
  flag::item_api* record = vexa_flag_init_api->find(k_off_description);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->in_binary(), 1);
  EXPECT_FALSE(record->default_value());
  // The product table came first: its tag stays on a flag that compiled
  // code declares too, and its removed flags are on.
  flag::item_api* tagged = vexa_flag_init_api->find("2018-04-03 LIB-895 fix import tarvello log");
  ASSERT_NE(tagged, nullptr);
  EXPECT_STREQ(tagged->tag(), "4.4.1823");
  flag::item_api* removed = vexa_flag_init_api->find("2018-09-17 LIB-935 store FD_CLOSE event");
  ASSERT_NE(removed, nullptr);
  EXPECT_TRUE(removed->enabled());
}

TEST(FlagSystem, AnItemConstructedAfterTheStartAsksTheResolver) {
  vexa_flag_init_system();
  // Items belong in static initialisers; these come too late for the start.
  static flag::item late_unknown_on("2026-12-21 QUORLUMVAR-7005 constructed late", true);
  static flag::item late_unknown_off("2026-12-21 QUORLUMVAR-7006 constructed late", false);
  static flag::item late_known(k_off_description, true);
  EXPECT_TRUE(late_unknown_on.enabled());
  EXPECT_FALSE(late_unknown_off.enabled());
  EXPECT_EQ(vexa_flag_init_api->find("2026-12-21 QUORLUMVAR-7005 constructed late"), nullptr);
  // A description the program declared answers that record.
  EXPECT_FALSE(late_known.enabled());
  vexa_testing::flag_switch on(k_off_description, true);
  EXPECT_TRUE(late_known.enabled());
}

TEST(FlagSystem, AFlagRemovedAfterTheStartTurnsItsItemOn) {
  flag::item& item = flag_2026_12_28_QUORLUMVAR_7011_removed_after_the_start;
  EXPECT_FALSE(item.enabled());
  vexa_flag_init_api->declare_removed(item.description());
  EXPECT_TRUE(item.enabled());
}

TEST(FlagSwitch, SwitchesAFlagForItsLife) {
  struct Case {
    const char* name;
    flag::item& item;
    bool on;
    bool default_value;
  };
  const Case cases[] = {
      {"default on, switched off", flag_2026_12_21_QUORLUMVAR_7001_override_test_default_on, false, true},
      {"default on, switched on", flag_2026_12_21_QUORLUMVAR_7001_override_test_default_on, true, true},
      {"default off, switched on", flag_2026_12_21_QUORLUMVAR_7002_override_test_default_off, true, false},
      {"default off, switched off", flag_2026_12_21_QUORLUMVAR_7002_override_test_default_off, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      vexa_testing::flag_switch o(c.item.description(), c.on);
      EXPECT_EQ(c.item.enabled(), c.on);
      EXPECT_FALSE(vexa_flag_init_api->find(c.item.description())->is_default());
    }
    EXPECT_EQ(c.item.enabled(), c.default_value);
    EXPECT_TRUE(vexa_flag_init_api->find(c.item.description())->is_default());
  }
}

TEST(FlagSwitch, NestedOverridesUnwindInTurn) {
  flag::item& item = flag_2026_12_21_QUORLUMVAR_7002_override_test_default_off;
  {
    vexa_testing::flag_switch outer(k_off_description, true);
    {
      vexa_testing::flag_switch inner("2026-12-21 quorlumvar-7002 OVERRIDE test default off", false);
      EXPECT_FALSE(item.enabled());
    }
    EXPECT_TRUE(item.enabled());
    EXPECT_FALSE(vexa_flag_init_api->find(k_off_description)->is_default());
  }
  EXPECT_FALSE(item.enabled());
  EXPECT_TRUE(vexa_flag_init_api->find(k_off_description)->is_default());
}

TEST(FlagSwitch, AFlagNoItemDeclaresFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(vexa_testing::flag_switch("2026-12-21 QUORLUMVAR-7003 declared nowhere", true),
                          "no fix flag of the program is declared as");
}

TEST(FlagSwitch, SwitchingARemovedFlagOffFailsTheTest) {
  vexa_flag_init_system();
  vexa_flag_init_api->declare_removed("2026-12-21 QUORLUMVAR-7004 removed");
  EXPECT_NONFATAL_FAILURE(vexa_testing::flag_switch("2026-12-21 QUORLUMVAR-7004 removed", false),
                          "is removed and stays on");
}

}  // namespace
