#include "daemon/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/net-buffers/packet.h"
#include "base/tasks/runnable.h"
#include "daemon/installation.h"
#include "daemon_testing/packets.h"
#include "daemon_testing/platform_root.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/support.h"

namespace {

namespace fs = std::filesystem;
using daemon_testing::error_of;
using daemon_testing::request_of;
using daemon_impl::service;
using strings = std::vector<std::string>;

// A service of the test's own under a root of the test's own, its queue
// drained on a thread as the main loop does.
class Service : public ::testing::Test {
protected:
  Service() {
    drain_ = std::thread([this] {
      bool empty = false;
      while (service_.run_once(empty)) {
      }
    });
  }
  ~Service() override {
    service_.stop();
    drain_.join();
  }

  vexa_testing::temp_folder folder_;
  daemon_testing::platform_root root_{folder_.path(), ::getuid()};
  service service_;
  std::thread drain_;
};

TEST_F(Service, StagesOnlyGoForward) {
  const vexa_testing::log_catcher log({"daemon_service: switching"});
  service_.switch_state(service::initialising);
  service_.switch_state(service::started);
  // Recorded, nothing run again.
  service_.switch_state(service::started);
  EXPECT_TRUE(service_.serving());
  EXPECT_TRUE(fs::is_directory(daemon_service::installation::get().runtime_path()));
  service_.switch_state(service::running);
  EXPECT_EQ(vexa_testing::thrown_text([&] { service_.switch_state(service::started); }), ":Error in 'update'");
  EXPECT_EQ(service_.state(), service::running);
  EXPECT_EQ(log.snapshot(), (strings{"daemon_service: switching from 0 to 1", "daemon_service: switching from 1 to 2",
                                     "daemon_service: switching from 2 to 2", "daemon_service: switching from 2 to 4",
                                     "daemon_service: switching from 4 to 2"}));
  service_.close_server();
  EXPECT_FALSE(service_.serving());
}

TEST_F(Service, CheckAndVersion) {
  fs::create_directories(daemon_service::installation::get().packages_folder("abc"));
  EXPECT_TRUE(service_.check("abc"));
  EXPECT_FALSE(service_.check("abd"));
  EXPECT_EQ(vexa_testing::thrown_text([&] { service_.check("a/b"); }), "unsafe id (line:368)");
  int64_t protocol = 0;
  std::string info;
  std::string runtime;
  EXPECT_EQ(service_.version(protocol, info, &runtime), "1,2");
  EXPECT_EQ(protocol, 1);
  EXPECT_EQ(info, std::string("Compiled date ") + __DATE__);
  EXPECT_EQ(runtime, daemon_service::installation::get().runtime_path());
}

// A command stuck on the service's thread past the wait gives an empty
// reply and a log line; the next request is served once the thread is free.
TEST_F(Service, RequestBlockedPastTheWaitGetsAnEmptyReply) {
  vexa_testing::manual_clock clock;
  std::mutex lock;
  std::condition_variable changed;
  bool release = false;
  service_.execute(vexa::runnable_of([&] {
    std::unique_lock<std::mutex> hold(lock);
    changed.wait(hold, [&] { return release; });
  }));
  const vexa_testing::log_catcher log({"daemon_service: error"});
  std::atomic<bool> answered{false};
  std::string reply = "untouched";
  std::thread listener([&] {
    reply = service_.run_request(0, request_of({"version"}));
    answered = true;
  });
  // The listener's timer is due 20 s after the hand-over, whenever that was.
  EXPECT_TRUE(vexa_testing::eventually([&] {
    clock.advance(1000);
    return answered.load();
  }));
  listener.join();
  EXPECT_EQ(reply, "");
  EXPECT_EQ(log.snapshot(), strings{"daemon_service: error: /timeout while running version"});
  {
    const std::lock_guard<std::mutex> hold(lock);
    release = true;
  }
  changed.notify_all();
  const std::string next = service_.run_request(0, request_of({"stop"}));
  EXPECT_EQ(error_of(next), "unknown command (line:184)");
}

}  // namespace
