#include "vskr_x11/permissions.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/log_catcher.h"
#include "x11_testing/x_servers.h"

namespace {

struct rights {
  bool accessibility = false;
  bool screen = false;
  bool disk = false;
  bool operator==(const rights&) const = default;
};

rights checked() {
  rights r;
  vskr::x11::check_permissions(r.accessibility, r.screen, r.disk);
  return r;
}

TEST(Permissions, CodesPackThreeRightsBehindTheMarker) {
  struct Case {
    int code;
    bool accepted;
    rights unpacked;
  };
  const Case cases[] = {
      {8, true, {false, false, false}},  {120, true, {true, true, true}},   {24, true, {true, false, false}},
      {40, true, {false, true, false}},  {72, true, {false, false, true}},  {0, false, {}},
      {136, false, {}},                  {7, false, {}},                    {0x78 | 0x100, false, {}},
      {-1, false, {}},                   {0x70, false, {}},                 {9, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // Rejected codes leave what the caller had.
    rights out{true, false, true};
    const rights before = out;
    EXPECT_EQ(vskr::x11::permissions_from_code(c.code, out.accessibility, out.screen, out.disk), c.accepted);
    EXPECT_EQ(out, c.accepted ? c.unpacked : before);
  }
}

class PermissionsOnXvfb : public testing::TestWithParam<bool> {};

// With XTEST the display takes injected input; a server started without
// it does not, and can still be captured.
TEST_P(PermissionsOnXvfb, InjectionFollowsXtestAndCaptureTheReadableRoot) {
  const bool xtest = GetParam();
  const auto server = std::make_unique<x11_testing::xvfb>(
      "320x240x24", xtest ? std::vector<std::string>{} : std::vector<std::string>{"-extension", "XTEST"});
  ASSERT_TRUE(server->ready()) << server->errors();
  ::setenv("DISPLAY", server->display().c_str(), 1);
  vexa_testing::log_catcher caught({"security"});
  EXPECT_EQ(checked(), (rights{xtest, true, true}));
  EXPECT_EQ(vskr::x11::permissions_to_code(), 8 + (xtest ? 16 : 0) + 32 + 64);
  EXPECT_TRUE(vskr::x11::screen_capture_allowed());
  const std::vector<std::string> lines = caught.snapshot();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_NE(lines[0].find(std::string("security: mouse: ") + (xtest ? "1" : "0")), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("security: screen: 1"), std::string::npos) << lines[1];
}

INSTANTIATE_TEST_SUITE_P(Xtest, PermissionsOnXvfb, testing::Bool());

TEST(Permissions, WithoutADisplayNeitherCaptureNorInjectionIsAllowed) {
  ::setenv("DISPLAY", ":65001", 1);
  EXPECT_EQ(checked(), (rights{false, false, true}));
  EXPECT_EQ(vskr::x11::permissions_to_code(), 8 + 64);
  EXPECT_FALSE(vskr::x11::screen_capture_allowed());
}

}  // namespace
