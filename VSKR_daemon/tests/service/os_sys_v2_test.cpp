#include "daemon/os_sys_v2.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/service.h"
#include "daemon_testing/platform_root.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

using strings = std::vector<std::string>;
using receiver_ref = vexa::refc_obj<daemon_impl::os_proc_cb>;

// The second generation as the adapter sees it: keeps the receiver of the
// last run and notes what it was asked.
class recording_v2 : public daemon_impl::os_sys_v2 {
public:
  void start(const receiver_ref& receiver, const std::map<std::string, std::string>& parameters,
             const std::string& executable, const std::vector<std::string>& arguments) override {
    std::string note = "start " + executable;
    for (const std::string& argument : arguments) note += " " + argument;
    for (const auto& [name, value] : parameters) note += " " + name + "=" + value;
    calls.push_back(note);
    last = receiver;
  }
  vexa::refc_obj<daemon_impl::os_proc_ctrl> run(const receiver_ref&, const std::map<std::string, std::string>&,
                                                const std::string&, const std::vector<std::string>&) override {
    ADD_FAILURE() << "the adapter starts, it never runs";
    return {};
  }
  void running_cb(const daemon_client::ifc_caller_info& caller, const receiver_ref& receiver,
                  const std::map<std::string, std::string>& parameters) override {
    calls.push_back("running " + std::to_string(caller.pid) + " " + parameters.at("DAEMON_PIPE_PID"));
    last = receiver;
  }

  strings calls;
  receiver_ref last;
};

// Each run's events, then its receiver let go, decide its future.
TEST(VersionOneAdapter, EventsEndTheFuture) {
  struct Case {
    const char* name;
    std::function<void(daemon_impl::os_proc_cb&)> events;
    std::string outcome;  // "= code" or the failure's text
  };
  const Case cases[] = {
      {"started and stopped", [](auto& cb) { cb.starting(); cb.started(42); cb.cout("x"); cb.stopped(3); }, "= 3"},
      {"stopped without started", [](auto& cb) { cb.stopped(-1); }, "= -1"},
      {"an error", [](auto& cb) { cb.session("501"); cb.error("no agent"); }, "no agent"},
      {"let go before it started", [](auto& cb) { cb.starting(); }, "not started"},
      {"let go while it ran", [](auto& cb) { cb.started(42); }, "not stopped"},
      {"an error after the end", [](auto& cb) { cb.stopped(0); cb.error("late"); }, "= 0"},
      {"an end after an error", [](auto& cb) { cb.error("first"); cb.stopped(0); }, "first"},
  };
  for (const bool adopted : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (adopted ? ", adopted" : ", started"));
      recording_v2 control;
      const std::unique_ptr<daemon_impl::os_sys> v1(daemon_impl::os_sys_v2::v1(control));
      daemon_client::ifc_caller_info caller;
      caller.pid = 77;
      const vexa::fut<int> run = adopted ? v1->running(caller, {{"DAEMON_PIPE_PID", "77"}})
                                         : v1->start("ignored", {{"k", "v"}}, "/bin/prog", {"-a", "b"});
      EXPECT_EQ(control.calls, strings{adopted ? "running 77 77" : "start /bin/prog -a b k=v"});
      ASSERT_TRUE(control.last);
      c.events(*control.last);
      control.last.reset();
      ASSERT_NE(run.status(), vexa::fut_pending);
      EXPECT_EQ(run.exception() ? run.exception()->description() : "= " + std::to_string(run.get()), c.outcome);
    }
  }
}

// A run's output reaches the service's log under its instance id, as the
// first generation logs it.
TEST(VersionOneAdapter, OutputIsLoggedUnderTheInstance) {
  recording_v2 control;
  const std::unique_ptr<daemon_impl::os_sys> v1(daemon_impl::os_sys_v2::v1(control));
  const vexa_testing::log_catcher log({"once:"});
  const vexa::fut<int> run = v1->start("once", {}, "/usr/bin/id", {"-u"});
  ASSERT_TRUE(control.last);
  control.last->started(42);
  control.last->cout("501");
  control.last->stopped(0);
  EXPECT_EQ(log.snapshot(), strings{"once: 501"});
  EXPECT_EQ(run.get(), 0);
}

class recording_proxy : public daemon_impl::os_sys_v2_agent_proxy {
public:
  void init_accept() override { calls.push_back("init_accept"); }
  bool start() override {
    calls.push_back("start");
    return true;
  }
  void stop() override { calls.push_back("stop"); }
  void check() override { calls.push_back("check"); }
  strings calls;
};

// The service's stages with the second generation on: the switch happens
// once, and the agent proxy follows the stages.
TEST(SecondGeneration, TheServiceSwitchesOnceAndDrivesTheProxy) {
  // The process-wide generation keeps them to the process's end.
  auto* const control = new recording_v2;
  auto* const proxy = new recording_proxy;
  vexa_testing::temp_folder folder;
  const daemon_testing::platform_root root(folder.path(), ::getuid());
  const vexa_testing::flag_switch v2("2021-07-21 LIB-1191 raise daemon version on unix", true);
  daemon_impl::service service;
  std::thread drain([&] {
    bool empty = false;
    while (service.run_once(empty)) {
    }
  });

  // Nothing provided: the first generation stays.
  daemon_impl::os_sys* const first = &daemon_impl::os_sys::get();
  daemon_impl::enable_v2();
  EXPECT_EQ(&daemon_impl::os_sys::get(), first);
  EXPECT_EQ(daemon_impl::v2_agent_proxy(), nullptr);

  daemon_impl::provide_v2(*control, *proxy);
  service.switch_state(daemon_impl::service::initialising);
  EXPECT_EQ(daemon_impl::v2_control(), control);
  EXPECT_EQ(daemon_impl::v2_agent_proxy(), proxy);
  daemon_impl::os_sys* const adapter = &daemon_impl::os_sys::get();
  EXPECT_NE(adapter, first);
  daemon_impl::enable_v2();
  EXPECT_EQ(&daemon_impl::os_sys::get(), adapter);
  // The version-1 control now reaches the provided one.
  adapter->start("i", {}, "/bin/prog", {});
  EXPECT_EQ(control->calls, strings{"start /bin/prog"});
  control->last.reset();

  service.switch_state(daemon_impl::service::started);
  service.switch_state(daemon_impl::service::running);
  EXPECT_EQ(proxy->calls, (strings{"init_accept", "start"}));
  service.switch_state(daemon_impl::service::stopping);
  service.switch_state(daemon_impl::service::stopped);
  EXPECT_EQ(proxy->calls, (strings{"init_accept", "start", "stop"}));

  service.close_server();
  service.stop();
  drain.join();
}

}  // namespace
