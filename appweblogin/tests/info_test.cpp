#include <gtest/gtest.h>

#include <string>

#include "appweblogin/info.h"
#include "base/core/exception.h"
#include "base/system/platform.h"
#include "base/system/sysinfo.h"
#include "base/system/sysquery.h"
#include "testing/support.h"

namespace {

std::string throws() { throw vexa::exception("unavailable"); }
std::string empty() { return {}; }
std::string user() { return "alice"; }
std::string host() { return "deskhost"; }
std::string device() { return "ThinkBox 7"; }
std::string os(bool details) { return details ? "Debian 12 (bookworm)" : "Debian"; }
std::string os_empty(bool) { return {}; }
std::string os_throws(bool) { throw vexa::exception("no os-release"); }

TEST(info_test, describes_the_device_from_the_sources_that_answer) {
  struct Case {
    const char* name;
    appweblogin::i_info info;
    std::string device;
  };
  const Case cases[] = {
      {"all answer", {&user, &host, &device, &os}, "deskhost ThinkBox 7 Debian 12 (bookworm)"},
      {"empty device name", {&user, &host, &empty, &os}, "deskhost Debian 12 (bookworm)"},
      {"host name throws", {&user, &throws, &device, &os}, "ThinkBox 7 Debian 12 (bookworm)"},
      {"only the system", {&user, &empty, &throws, &os}, "Debian 12 (bookworm)"},
      {"system empty", {&user, &host, &device, &os_empty}, "deskhost ThinkBox 7"},
      {"system throws", {&user, &host, &empty, &os_throws}, "deskhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.info.get("appweblogin_info_device"), c.device);
    EXPECT_EQ(c.info.get("appweblogin_info_user"), "alice");
  }
}

TEST(info_test, throws_when_nothing_describes_the_device_or_the_key_is_unknown) {
  const appweblogin::i_info none{&user, &empty, &throws, &os_throws};
  EXPECT_EQ(vexa_testing::thrown_text([&] { none.get("appweblogin_info_device"); }), ":Error in 'get'");
  EXPECT_EQ(vexa_testing::thrown_text([&] { none.get("appweblogin_info_mail"); }),
            "unknown info key: appweblogin_info_mail");
  EXPECT_EQ(vexa_testing::thrown_text([&] { none.get(""); }), "unknown info key: ");
}

TEST(info_test, the_machine_answers_both_questions) {
  EXPECT_EQ(appweblogin::web_login_info.get("appweblogin_info_user"), vexa::user_account());
  const std::string device = appweblogin::web_login_info.get("appweblogin_info_device");
  EXPECT_EQ(device.rfind(xstd::get_hostname() + " ", 0), 0U) << device;
  EXPECT_NE(device.find(vexa::osname(true)), std::string::npos) << device;
}

}  // namespace
