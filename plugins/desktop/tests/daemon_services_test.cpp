#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/exception.h"
#include "base/fs.h"
#include "base/packet.h"
#include "desktop/daemon_services.h"
#include "desktop/seam_calls.h"

// Without the daemon: the plug-in's calls are noted, credentials never
// are, and every answer is the one of a computer that has no daemon.

namespace {

TEST(daemon_services, without_the_daemon_every_call_is_noted_and_finds_nothing) {
  desktop::seam_calls::clear();
  EXPECT_EQ(daemon_service::default_ifc().package_file(),
            vexa::dirname(vexa::get_this_dll_path()) + "/vskr_daemon.json");

  netbuf credentials;
  for (const char* field : {"user", "domain", "pw-secret"}) vexa_packet<std::string>::push(credentials, field);
  const vexa::fut<std::string> service = daemon_service::default_ifc().ensure_service_async(credentials);
  ASSERT_EQ(service.status(), vexa::fut_set);
  EXPECT_EQ(service.get(), "");
  const vexa::fut<std::string> package = daemon_service::default_ifc().check_package_async("/p/vskr_daemon.json");
  ASSERT_EQ(package.status(), vexa::fut_set);
  EXPECT_EQ(package.get(), "");

  std::string text;
  uint32_t number = 0;
  EXPECT_THROW(daemon_client::default_ifc().start("instance1", "package1", "restart", {}, text, number),
               vexa::exception);
  vskr::screen_locker::get().lock(false);
  EXPECT_FALSE(osx::current_app_create());

  EXPECT_EQ(desktop::seam_calls::noted(),
            (std::vector<std::string>{"daemon_service ensure_service_async with credentials",
                                      "daemon_service check_package_async /p/vskr_daemon.json",
                                      "daemon_client start instance1 package1 restart", "screen_locker lock"}));
}

}  // namespace
