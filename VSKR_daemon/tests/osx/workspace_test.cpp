#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/osx_session.h"
#include "daemon_testing/platform_root.h"
#include "testing/support.h"
#include "testing/test_executors.h"

namespace {

// The callbacks are plain functions, so what they are told is kept here.
std::mutex g_lock;
std::vector<std::string> g_told;

void first(int kind) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_told.push_back("first " + std::to_string(kind));
}

void second(int kind) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_told.push_back("second " + std::to_string(kind));
}

std::vector<std::string> told() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_told;
}

class Workspace : public testing::Test {
public:
  Workspace() {
    for (const char* folder : {"/run", "/run/systemd", "/run/systemd/seats", "/run/systemd/sessions",
                               "/run/quoronline"}) {
      ::mkdir((root_folder_.path() + folder).c_str(), 0755);
    }
    put("sessions/c1", "UID=" + std::to_string(::getuid() + 1) + "\nUSER=other\nSEAT=seat0\nTYPE=x11\n");
    put("sessions/c2", "UID=" + std::to_string(::getuid()) + "\nUSER=me\nSEAT=seat0\nTYPE=x11\n");
    front("c1");
    std::lock_guard<std::mutex> guard(g_lock);
    g_told.clear();
  }
  ~Workspace() override { osx::unwatch_workspace(); }

  void put(const std::string& name, const std::string& content) {
    vexa_testing::place_file(root_folder_.file("run/systemd/" + name), content);
  }
  // The login manager puts session id in front on seat0.
  void front(const std::string& id) { put("seats/seat0", "ACTIVE=" + id + "\nSESSIONS=c1 c2\n"); }
  void power_off() { vexa_testing::place_file(root_folder_.file("run/quoronline/power-off"), ""); }

protected:
  // Runs what the watch hands over until the callbacks were told expected.
  void expect_told(const std::vector<std::string>& expected) {
    EXPECT_TRUE(executor_.run_until([&] { return told().size() >= expected.size(); }));
    EXPECT_EQ(told(), expected);
  }

  vexa_testing::temp_folder root_folder_;
  daemon_testing::platform_root root_{root_folder_.path(), static_cast<unsigned>(::getuid())};
  vexa_testing::drained_executor executor_;
};

TEST_F(Workspace, SessionSwitchesOfThisUserAndPowerOffArriveOnTheExecutor) {
  osx::watch_workspace(first, executor_.as_executor());
  struct step {
    const char* what;
    std::function<void(Workspace&)> act;
    std::vector<std::string> told_by_then;
  };
  const step steps[] = {
      {"this user's session comes to the front", [](Workspace& w) { w.front("c2"); }, {"first 1"}},
      // Rewritten without a change, the seat tells nothing; the next change
      // shows that nothing came in between.
      {"the seat rewritten unchanged, then the other session in front",
       [](Workspace& w) {
         w.front("c2");
         w.front("c1");
       },
       {"first 1", "first 0"}},
      {"power-off", [](Workspace& w) { w.power_off(); }, {"first 1", "first 0", "first 2"}},
      {"this user's session in front again", [](Workspace& w) { w.front("c2"); },
       {"first 1", "first 0", "first 2", "first 1"}},
      {"nobody in front is not this user", [](Workspace& w) { w.put("seats/seat0", "SESSIONS=c1 c2\n"); },
       {"first 1", "first 0", "first 2", "first 1", "first 0"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.act(*this);
    expect_told(s.told_by_then);
  }
}

TEST_F(Workspace, OneRegistrationAtATime) {
  osx::watch_workspace(first, executor_.as_executor());
  // The same callback again changes nothing: one change is told once.
  osx::watch_workspace(first, executor_.as_executor());
  front("c2");
  expect_told({"first 1"});
  // Another callback takes its place.
  osx::watch_workspace(second, executor_.as_executor());
  front("c1");
  expect_told({"first 1", "second 0"});
  // Once unwatched, the same callback registers again.
  osx::unwatch_workspace();
  osx::watch_workspace(second, executor_.as_executor());
  power_off();
  expect_told({"first 1", "second 0", "second 2"});
}

}  // namespace
