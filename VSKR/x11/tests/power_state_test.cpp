#include "vskr_x11/power_state.h"

#include <gtest/gtest.h>
// After gtest, whose names Xlib's macros would take.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "x11_testing/x_servers.h"

namespace {

const char* const k_power_flag = "2022-11-25 LIB-1301 power management";

// What a power state asked of its facility, one entry per call.
struct power_log {
  std::vector<std::string> calls;
  std::vector<uint32_t> held;  // ids taken and not released
  uint32_t fail_code = 0;      // answered for calls that match fail_on
  std::string fail_on;
};

class recording_facility : public vskr::x11::power_facility {
public:
  explicit recording_facility(power_log& log) : log_(log) {}

  uint32_t create_assertion(const std::string& type, const std::string& name, uint32_t& id) override {
    const std::string call = "create " + type + " \"" + name + "\"";
    log_.calls.push_back(call);
    if (!log_.fail_on.empty() && call.find(log_.fail_on) != std::string::npos) return log_.fail_code;
    id = next_++;
    log_.held.push_back(id);
    return 0;
  }

  void release_assertion(uint32_t id) override {
    log_.calls.push_back("release " + std::to_string(id));
    std::erase(log_.held, id);
  }

  uint32_t declare_user_activity(const std::string& name, uint32_t& id) override {
    log_.calls.push_back("declare \"" + name + "\"");
    if (!log_.fail_on.empty() && log_.fail_on == "declare") return log_.fail_code;
    if (id == 0) {
      id = next_++;
      log_.held.push_back(id);
    }
    return 0;
  }

private:
  power_log& log_;
  uint32_t next_ = 100;
};

size_t count_of(const std::vector<std::string>& lines, const std::string& part) {
  size_t count = 0;
  for (const std::string& line : lines) count += line.find(part) != std::string::npos;
  return count;
}

const std::string k_declare = "declare \"UserIsActive\"";
const std::string k_momentary = "create UserIsActive \"VSKR user is active\"";

// A power state on a recording facility and the test clock, with the
// power-management flag as the case wants it.
class PowerState : public testing::Test {
protected:
  std::unique_ptr<vskr::x11::x11_power_state> make_state(power_log& log) {
    return std::make_unique<vskr::x11::x11_power_state>(std::make_unique<recording_facility>(log));
  }

  vexa_testing::manual_clock clock_;
  vexa_testing::log_catcher caught_{{"pwr"}};
};

TEST_F(PowerState, ManagedStartHoldsThreeNamedAssertionsAndWakesTheDisplayOnce) {
  const vexa_testing::flag_switch managed(k_power_flag, true);
  power_log log;
  auto state = make_state(log);
  state->start();
  EXPECT_EQ(log.calls, (std::vector<std::string>{
                           "create NoDisplaySleepAssertion \"VSKR desktop grabbing\"",
                           "create PreventSystemSleep \"VSKR user is connected\"",
                           "create UserIsActive \"VSKR desktop grabbing\"",
                           k_declare,
                           k_momentary,
                           "release 104",
                       }));
  // dis, sys, usr and the declared activity stay held; the momentary one went.
  EXPECT_EQ(log.held, (std::vector<uint32_t>{100, 101, 102, 103}));
  EXPECT_EQ(count_of(caught_.snapshot(), "pwr: wake up"), 1u);

  log.calls.clear();
  state->stop();
  EXPECT_EQ(log.calls, (std::vector<std::string>{"release 101", "release 102", "release 100", "release 103"}));
  EXPECT_TRUE(log.held.empty());
  EXPECT_EQ(count_of(caught_.snapshot(), "pwr: stop"), 1u);
}

TEST_F(PowerState, ActivityIsDeclaredAfterMoreThan290SecondsAndTheMomentaryAssertionAfterMoreThanOne) {
  const vexa_testing::flag_switch managed(k_power_flag, true);
  struct Case {
    int64_t later_ms;
    size_t declarations;  // in all, the one at start included
    size_t momentary;
  };
  const Case cases[] = {
      {0, 1, 1}, {999, 1, 1}, {1000, 1, 1}, {1001, 1, 2}, {290000, 1, 2}, {290001, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.later_ms);
    power_log log;
    auto state = make_state(log);
    state->start();
    clock_.advance(c.later_ms);
    state->user_activity();
    EXPECT_EQ(count_of(log.calls, k_declare), c.declarations);
    EXPECT_EQ(count_of(log.calls, k_momentary), c.momentary);
  }
}

TEST_F(PowerState, ABurstWithinASecondDeclaresOnceAndTakesOneMomentaryAssertion) {
  const vexa_testing::flag_switch managed(k_power_flag, true);
  power_log log;
  auto state = make_state(log);
  state->start();
  for (int i = 0; i < 50; ++i) {
    clock_.advance(20);
    state->user_activity();
  }
  EXPECT_EQ(count_of(log.calls, k_declare), 1u);
  EXPECT_EQ(count_of(log.calls, k_momentary), 1u);
  EXPECT_EQ(count_of(caught_.snapshot(), "pwr: wake up"), 1u);
}

TEST_F(PowerState, TenMinutesOfInputDeclareActivityThreeTimes) {
  const vexa_testing::flag_switch managed(k_power_flag, true);
  power_log log;
  auto state = make_state(log);
  state->start();
  std::vector<int64_t> declared_at = {0};
  const int64_t started = clock_.now();
  for (int64_t elapsed = 0; elapsed < 600000;) {
    clock_.advance(100);
    elapsed += 100;
    const size_t before = count_of(log.calls, k_declare);
    state->user_activity();
    if (count_of(log.calls, k_declare) > before) declared_at.push_back(clock_.now() - started);
  }
  EXPECT_EQ(declared_at, (std::vector<int64_t>{0, 290100, 580200}));
  // One momentary assertion per 1.1 s of input (the first past 1000 ms),
  // each dropped at once.
  EXPECT_EQ(count_of(log.calls, k_momentary), 1u + 600000 / 1100);
  EXPECT_EQ(log.held.size(), 4u);
  EXPECT_EQ(count_of(caught_.snapshot(), "pwr: wake up"), 3u);
}

TEST_F(PowerState, UnmanagedStateHoldsTwoAssertionsUntilItStopsAndIgnoresInput) {
  const vexa_testing::flag_switch unmanaged(k_power_flag, false);
  power_log log;
  auto state = make_state(log);
  state->start();
  for (int i = 0; i < 3; ++i) {
    clock_.advance(300000);
    state->user_activity();
  }
  EXPECT_EQ(log.calls, (std::vector<std::string>{
                           "create NoDisplaySleepAssertion \"VSKR desktop grabbing\"",
                           "create UserIsActive \"VSKR desktop grabbing\"",
                       }));
  EXPECT_EQ(log.held.size(), 2u);
  state.reset();
  EXPECT_TRUE(log.held.empty());
  const std::vector<std::string> lines = caught_.snapshot();
  EXPECT_EQ(count_of(lines, "wake up"), 0u);
  EXPECT_EQ(count_of(lines, "pwr: stop"), 1u);
}

TEST_F(PowerState, FailuresAreLoggedAndSharingGoesOn) {
  const vexa_testing::flag_switch managed(k_power_flag, true);
  struct Case {
    std::string fail_on;
    uint32_t code;
    std::string line;
    size_t held;  // after start
  };
  const Case cases[] = {
      {"PreventSystemSleep", 0x2a, "pwr: error setting sys: 0x2a", 3},
      {"NoDisplaySleepAssertion", 0xe00002c2, "pwr: error setting dis: 0xe00002c2", 3},
      {"declare", 7, "pwr: error setting display: 0x7", 3},
      {"VSKR user is active", 0x11, "pwr: error setting display: 0x11", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail_on);
    vexa_testing::log_catcher lines({"pwr"});
    power_log log;
    log.fail_on = c.fail_on;
    log.fail_code = c.code;
    auto state = make_state(log);
    state->start();
    EXPECT_EQ(log.held.size(), c.held);
    EXPECT_EQ(count_of(lines.snapshot(), c.line), 1u);
    state->stop();
    EXPECT_TRUE(log.held.empty());
  }
}

TEST_F(PowerState, EachDriverHoldsItsOwnSetAndDestructionReleasesIt) {
  const vexa_testing::flag_switch managed(k_power_flag, true);
  power_log first_log;
  power_log second_log;
  auto first = make_state(first_log);
  auto second = make_state(second_log);
  first->start();
  second->start();
  EXPECT_EQ(first_log.held.size(), 4u);
  EXPECT_EQ(second_log.held.size(), 4u);
  first.reset();
  EXPECT_TRUE(first_log.held.empty());
  EXPECT_EQ(second_log.held.size(), 4u);
  second->stop();
  const size_t calls = second_log.calls.size();
  // A stopped state does not release again when it goes.
  second.reset();
  EXPECT_EQ(second_log.calls.size(), calls);
  EXPECT_EQ(count_of(caught_.snapshot(), "pwr: stop"), 2u);
}

// Without a display sharing cannot run anyway; the power state logs what it
// could not hold and goes on.
TEST_F(PowerState, WithoutADisplayTheScreenSaverAssertionsFailAndAreLogged) {
  const vexa_testing::flag_switch managed(k_power_flag, true);
  ::setenv("DISPLAY", ":65002", 1);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/quor_test_bus", 1);
  vskr::x11::x11_power_state state;
  state.start();
  state.user_activity();
  state.stop();
  const std::vector<std::string> lines = caught_.snapshot();
  EXPECT_EQ(count_of(lines, "pwr: error setting dis: 0x11"), 1u);
  EXPECT_EQ(count_of(lines, "pwr: error setting usr: 0x11"), 1u);
  EXPECT_EQ(count_of(lines, "pwr: error setting sys"), 0u);
  EXPECT_EQ(count_of(lines, "pwr: error setting display: 0x11"), 2u);
}

// The screen saver of an Xvfb display whose saver comes on after 2 s.
class PowerStateOnXvfb : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ready()) << server_.errors();
    ::setenv("DISPLAY", server_.display().c_str(), 1);
    x11_testing::run_x_tool(server_, {"xset", "s", "2"});
    watcher_ = XOpenDisplay(server_.display().c_str());
    ASSERT_NE(watcher_, nullptr);
    info_ = XScreenSaverAllocInfo();
    XForceScreenSaver(watcher_, ScreenSaverReset);
    XSync(watcher_, False);
  }

  void TearDown() override {
    if (info_) XFree(info_);
    if (watcher_) XCloseDisplay(watcher_);
  }

  XScreenSaverInfo& query() {
    XScreenSaverQueryInfo(watcher_, DefaultRootWindow(watcher_), info_);
    return *info_;
  }

  // Polls until done answers true; false after bound.
  static bool wait_until(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  x11_testing::xvfb server_{"320x240x24"};
  Display* watcher_ = nullptr;
  XScreenSaverInfo* info_ = nullptr;
};

TEST_F(PowerStateOnXvfb, TheSaverStaysOffWhileAnIdleDriverHoldsPowerAndComesOnAfterIt) {
  for (const bool managed : {true, false}) {
    SCOPED_TRACE(managed);
    const vexa_testing::flag_switch flag(k_power_flag, managed);
    XForceScreenSaver(watcher_, ScreenSaverReset);
    XSync(watcher_, False);
    auto state = std::make_unique<vskr::x11::x11_power_state>();
    state->start();
    bool stayed_off = true;
    // Idle past twice the saver's time-out, with the saver off throughout.
    ASSERT_TRUE(wait_until([&] {
      const XScreenSaverInfo& now = query();
      stayed_off = stayed_off && now.state == ScreenSaverOff;
      return now.idle > 4000;
    }));
    EXPECT_TRUE(stayed_off);
    state.reset();
    EXPECT_TRUE(wait_until([&] { return query().state == ScreenSaverOn; }));
  }
}

TEST_F(PowerStateOnXvfb, DeclaredActivityRestartsTheIdleTime) {
  const vexa_testing::flag_switch managed(k_power_flag, true);
  vexa_testing::manual_clock clock;
  vskr::x11::x11_power_state state;
  state.start();
  ASSERT_TRUE(wait_until([&] { return query().idle > 1500; }));
  clock.advance(290001);
  state.user_activity();
  EXPECT_LT(query().idle, 1000u);
}

}  // namespace
