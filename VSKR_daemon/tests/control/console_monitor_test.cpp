#include "daemon/console_monitor.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "daemon_testing/noting_cb.h"
#include "testing/log_catcher.h"

namespace {

using strings = std::vector<std::string>;
using params = std::map<std::string, std::string>;

// Counts its stops; one made to throw throws from each.
class counting_ctrl final : public daemon_impl::os_proc_ctrl {
public:
  explicit counting_ctrl(bool throws) : throws_(throws) {}
  void stop() override {
    ++stops;
    if (throws_) throw vexa::exception("stop refused");
  }
  int stops = 0;

private:
  const bool throws_;
};

using daemon_testing::noting_cb;

std::string pointer_text(const void* p) {
  std::ostringstream text;
  text << p;
  return text.str();
}

// The log lines with each control's address replaced by its name.
strings named(strings lines, const std::map<std::string, vexa::refc_obj<counting_ctrl>>& controls) {
  for (std::string& line : lines) {
    for (const auto& [name, control] : controls) {
      const std::string address = pointer_text(control.raw());
      for (size_t at = line.find(address); at != std::string::npos; at = line.find(address, at + name.size()))
        line.replace(at, address.size(), name);
    }
  }
  return lines;
}

enum class act {
  run,        // a program watched with "session_switch", its session key, then started
  ends,       // that program's stopped
  fails,      // that program's error
  switch_to,  // the console passes to key
  wait,       // the test takes the future of the next change
};

struct step {
  act what;
  std::string control;  // the program; a name starting with '!' throws from stop
  std::string key;      // the session key
};

TEST(console_monitor, console_changes_stop_the_other_sessions_programs) {
  struct Case {
    const char* name;
    std::vector<step> steps;
    std::map<std::string, int> stops;
    strings lines;
    std::string change;  // what the taken future completed with; "pending" while pending
  };
  const Case cases[] = {
      {"the owner's key again does nothing",
       {{act::switch_to, "", "501"}, {act::run, "a", "501"}, {act::wait, "", ""}, {act::switch_to, "", "501"}},
       {{"a", 0}},
       {"monitor: new console: 501 terminating other procs: ", "monitor: watching: a",
        "monitor: started: a pid: 100 sid: 501"},
       "pending"},
      {"an empty key does nothing, also with an owner",
       {{act::switch_to, "", "501"}, {act::run, "a", "501"}, {act::wait, "", ""}, {act::switch_to, "", ""}},
       {{"a", 0}},
       {"monitor: new console: 501 terminating other procs: ", "monitor: watching: a",
        "monitor: started: a pid: 100 sid: 501"},
       "pending"},
      {"501 then 502 stops each of 501's programs once",
       {{act::switch_to, "", "501"},
        {act::run, "a", "501"},
        {act::run, "b", "501"},
        {act::wait, "", ""},
        {act::switch_to, "", "502"},
        {act::run, "c", "502"},
        {act::switch_to, "", "501"},
        {act::switch_to, "", "502"}},
       {{"a", 1}, {"b", 1}, {"c", 1}},
       {"monitor: new console: 501 terminating other procs: ", "monitor: watching: a",
        "monitor: started: a pid: 100 sid: 501", "monitor: watching: b", "monitor: started: b pid: 101 sid: 501",
        // The text lists them in the order of their addresses.
        "monitor: new console: 502 terminating other procs: ORDERED(a,b)", "monitor: watching: c",
        "monitor: started: c pid: 102 sid: 502", "monitor: new console: 501 terminating other procs: c",
        "monitor: new console: 502 terminating other procs: "},
       "502"},
      {"a program of 503 while 502 owns the console is stopped at once and never recorded",
       {{act::switch_to, "", "502"}, {act::run, "a", "503"}, {act::switch_to, "", "503"}, {act::switch_to, "", "501"}},
       {{"a", 1}},
       {"monitor: new console: 502 terminating other procs: ", "monitor: watching: a",
        "monitor: started: a pid: 100 sid: 503", "monitor: wrong session: a terminating ...",
        "monitor: new console: 503 terminating other procs: ", "monitor: new console: 501 terminating other procs: "},
       "pending"},
      {"before any owner a program with a session is in the wrong one",
       {{act::run, "a", "501"}, {act::switch_to, "", "501"}, {act::switch_to, "", "502"}},
       {{"a", 1}},
       {"monitor: watching: a", "monitor: started: a pid: 100 sid: 501", "monitor: wrong session: a terminating ...",
        "monitor: new console: 501 terminating other procs: ", "monitor: new console: 502 terminating other procs: "},
       "pending"},
      {"ended programs are not stopped by a later switch",
       {{act::switch_to, "", "501"},
        {act::run, "a", "501"},
        {act::run, "b", "501"},
        {act::ends, "a", ""},
        {act::fails, "b", ""},
        {act::switch_to, "", "502"}},
       {{"a", 0}, {"b", 0}},
       {"monitor: new console: 501 terminating other procs: ", "monitor: watching: a",
        "monitor: started: a pid: 100 sid: 501", "monitor: watching: b", "monitor: started: b pid: 101 sid: 501",
        "monitor: new console: 502 terminating other procs: "},
       "pending"},
      {"a stop that throws is logged and the others are still stopped",
       {{act::switch_to, "", "501"},
        {act::run, "a", "501"},
        {act::run, "!b", "501"},
        {act::run, "c", "501"},
        {act::wait, "", ""},
        {act::switch_to, "", "502"}},
       {{"a", 1}, {"!b", 1}, {"c", 1}},
       {"monitor: new console: 501 terminating other procs: ", "monitor: watching: a",
        "monitor: started: a pid: 100 sid: 501", "monitor: watching: !b", "monitor: started: !b pid: 101 sid: 501",
        "monitor: watching: c", "monitor: started: c pid: 102 sid: 501",
        "monitor: new console: 502 terminating other procs: ORDERED(a,!b,c)",
        "monitor: failed to call terminate for !b"},
       "502"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, vexa::refc_obj<counting_ctrl>> controls;
    std::map<std::string, vexa::refc_obj<daemon_impl::os_proc_cb>> receivers;
    std::unique_ptr<daemon_impl::os_sys_console> monitor = daemon_impl::os_sys_console::make();
    vexa::fut<std::string> change;
    std::string owner_seen;
    uint64_t pid = 100;
    strings lines;
    {
      vexa_testing::log_catcher log({"monitor: "});
      for (const step& s : c.steps) {
        switch (s.what) {
          case act::run: {
            vexa::refc_obj<counting_ctrl> control(new counting_ctrl(s.control[0] == '!'));
            controls[s.control] = control;
            vexa::refc_obj<daemon_impl::os_proc_cb> receiver(new noting_cb);
            monitor->monitor({{"session_switch", "1"}}, vexa::refc_obj<daemon_impl::os_proc_ctrl>(control.raw()),
                             receiver);
            receiver->session(s.key);
            receiver->started(pid++);
            receivers[s.control] = receiver;
            break;
          }
          case act::ends:
            receivers.at(s.control)->stopped(0);
            break;
          case act::fails:
            receivers.at(s.control)->error("gone");
            break;
          case act::switch_to:
            monitor->switch_to(s.key);
            break;
          case act::wait:
            change = monitor->current(owner_seen);
            break;
        }
      }
      lines = log.snapshot();
    }
    for (const auto& [name, stops] : c.stops) EXPECT_EQ(controls.at(name)->stops, stops) << name;

    // The order of the stopped programs in a line follows their addresses.
    strings expected = c.lines;
    for (std::string& line : expected) {
      const size_t at = line.find("ORDERED(");
      if (at == std::string::npos) continue;
      std::string inner = line.substr(at + 8, line.size() - at - 9);
      std::map<uintptr_t, std::string> by_address;
      std::istringstream names(inner);
      for (std::string name; std::getline(names, name, ',');)
        by_address[reinterpret_cast<uintptr_t>(controls.at(name).raw())] = name;
      std::string ordered;
      for (const auto& [address, name] : by_address) ordered += (ordered.empty() ? "" : ",") + name;
      line = line.substr(0, at) + ordered;
    }
    EXPECT_EQ(named(lines, controls), expected);
    EXPECT_EQ(change.status() == vexa::fut_set ? change.get() : "pending", c.change);
  }
}

TEST(console_monitor, current_tells_the_owner_and_the_next_change) {
  std::unique_ptr<daemon_impl::os_sys_console> monitor = daemon_impl::os_sys_console::make();
  std::string owner = "stale";
  const vexa::fut<std::string> first = monitor->current(owner);
  EXPECT_EQ(owner, "");
  EXPECT_FALSE(monitor->is_current(""));
  monitor->switch_to("501");
  ASSERT_EQ(first.status(), vexa::fut_set);
  EXPECT_EQ(first.get(), "501");
  const vexa::fut<std::string> second = monitor->current(owner);
  EXPECT_EQ(owner, "501");
  EXPECT_FALSE(second.same_state(first));
  EXPECT_EQ(second.status(), vexa::fut_pending);
  EXPECT_TRUE(monitor->is_current("501"));
  EXPECT_FALSE(monitor->is_current("5010"));
  EXPECT_FALSE(monitor->is_current("50"));
}

TEST(console_monitor, only_a_session_switch_wraps_the_receiver) {
  struct Case {
    const char* name;
    params parameters;
    bool wrapped;
  };
  const Case cases[] = {
      {"no session_switch", {{"session", "501"}}, false},
      {"an empty session_switch", {{"session_switch", ""}}, false},
      {"a session_switch", {{"session_switch", "true"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<daemon_impl::os_sys_console> monitor = daemon_impl::os_sys_console::make();
    monitor->switch_to("502");
    vexa::refc_obj<counting_ctrl> control(new counting_ctrl(false));
    vexa::refc_obj<noting_cb> caller(new noting_cb);
    vexa::refc_obj<daemon_impl::os_proc_cb> receiver(caller.raw());
    vexa_testing::log_catcher log({"monitor: "});
    monitor->monitor(c.parameters, vexa::refc_obj<daemon_impl::os_proc_ctrl>(control.raw()), receiver);
    EXPECT_EQ(receiver.raw() != caller.raw(), c.wrapped);
    // A program in another session: stopped only when watched.
    receiver->session("501");
    receiver->started(7);
    EXPECT_EQ(control->stops, c.wrapped ? 1 : 0);
    EXPECT_EQ(log.snapshot().empty(), !c.wrapped);
  }
}

TEST(console_monitor, the_wrapped_receiver_gets_every_event_and_one_end) {
  struct Case {
    const char* name;
    bool ends_with_error;
  };
  const Case cases[] = {{"stopped", false}, {"error", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<daemon_impl::os_sys_console> monitor = daemon_impl::os_sys_console::make();
    monitor->switch_to("501");
    vexa::refc_obj<counting_ctrl> control(new counting_ctrl(false));
    vexa::refc_obj<noting_cb> caller(new noting_cb);
    vexa::refc_obj<daemon_impl::os_proc_cb> receiver(caller.raw());
    monitor->monitor({{"session_switch", "1"}}, vexa::refc_obj<daemon_impl::os_proc_ctrl>(control.raw()), receiver);
    const int caller_refs = caller->refc_count();
    receiver->starting();
    receiver->session("501");
    receiver->started(42);
    receiver->cout("out");
    if (c.ends_with_error)
      receiver->error("lost");
    else
      receiver->stopped(3);
    // After the end nothing more reaches the caller, and the monitor lets go
    // of the caller's receiver and of the control.
    receiver->started(43);
    receiver->stopped(4);
    receiver->error("late");
    EXPECT_EQ(caller->events(),
              (strings{"starting", "session 501", "started 42", "cout out", c.ends_with_error ? "error lost" : "stopped 3"}));
    EXPECT_EQ(caller->refc_count(), caller_refs - 1);
    EXPECT_EQ(control->refc_count(), 1);
    monitor->switch_to("502");
    EXPECT_EQ(control->stops, 0);
  }
}

}  // namespace
