#include "vskr/engine/debug_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/log_catcher.h"

namespace {

TEST(DebugMask, ParsesHexAndDecimalToTheLow32Bits) {
  struct Case {
    const char* text;
    std::optional<uint32_t> mask;
  };
  for (const Case& c : {Case{"0x5", 5}, Case{"5", 5}, Case{"0X2000000", 0x2000000}, Case{"0x100000005", 5},
                        Case{"4294967301", 5}, Case{"0xg1", 1}, Case{"0x", 0}, Case{"abc", std::nullopt},
                        Case{"12abc", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(vskr::parse_debug_mask(c.text), c.mask);
  }
}

// Each case runs in a process of its own, so this one sees the first call.
TEST(DebugMask, FirstInitLogReadsTheEnvironmentAndLogsTheAreas) {
  vexa_testing::log_catcher caught({"vskr_log: "});
  ::setenv("QUOR_VSKR_DEBUG", "0x8005", 1);
  vskr::init_log();
  ::setenv("QUOR_VSKR_DEBUG", "0x1000", 1);
  vskr::init_log();
  ::unsetenv("QUOR_VSKR_DEBUG");
  EXPECT_EQ(vskr::debug_mask(), 0x8005u);
  EXPECT_TRUE(vskr::debug_on(vskr::debug::decoder));
  EXPECT_FALSE(vskr::debug_on(vskr::debug::clipboard));
  // The areas in the log's own order, which is not the bits' order.
  EXPECT_EQ(caught.lines, (std::vector<std::string>{"vskr_log: log: 0x8005", "vskr_log: encoder",
                                                    "vskr_log: encoder_filters", "vskr_log: decoder"}));
}

}  // namespace
