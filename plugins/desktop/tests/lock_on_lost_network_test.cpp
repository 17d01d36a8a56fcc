#include "desktop/lock_on_lost_network.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "daemon_testing/platform_root.h"
#include "platform/system_programs.h"
#include "platform_testing/recording_stub.h"
#include "support/desktop_settings.h"
#include "support/socket_pair.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"
#include "testing/test_executors.h"

namespace {

using strings = std::vector<std::string>;

const char k_lock_flag[] = "2019-12-23 QUORLUMVAR-5426 lock desktop on no network";

// The sharing stream: notes each link state it is given.
class stream final : public desktop::link_follower {
public:
  void have_connection(bool up) override { heard.push_back(up ? "up" : "down"); }
  strings heard;
};

// A session program's node with its own settings, watched the way the
// sharing stream watches it; the locks run when the test drains them. No
// console session is recorded under the test's platform root, so a lock
// runs the screen saver's lock command, a recording stand-in here.
class link_watch : public ::testing::Test {
protected:
  link_watch() { socket_pair::start_host(); }

  void watch(const std::string& lock_no_net) {
    static int serial = 0;
    desktop_settings::give_fresh_settings("lock_test");
    node_.reset(socket_pair::host_root().child("lock_test.s" + std::to_string(++serial)));
    stream_ = vexa::refc_obj<stream>(new stream);
    watcher_ = desktop::have_connection_callback::watch(node_, stream_, vexa::executor::of(&locks_));
    if (!lock_no_net.empty()) {
      ASSERT_TRUE(node_.settings_set("desktop.lock_no_net", desktop_settings::text(lock_no_net),
                                     plugin_abi::settings_origin::RunningSession));
    }
  }

  void status(const quorjson::element& value) { plugin::state_set(node_, "connection.status", value); }

  // How often the computer was locked once the pending locks ran.
  size_t locks() {
    locks_.execute_tasks();
    return screen_saver_.calls().size();
  }

  void TearDown() override {
    if (watcher_) watcher_->stop();
  }

  vexa_testing::temp_folder root_folder_;
  const daemon_testing::platform_root root_{root_folder_.path(), ::getuid()};
  platform_testing::recording_stub screen_saver_{root_folder_.path()};
  const platform::system_program_override lock_command_{"screensaver-lock", screen_saver_.command()};
  vexa_testing::manual_executor locks_;
  plugin_abi::state_ref node_;
  vexa::refc_obj<stream> stream_;
  vexa::refc_obj<desktop::have_connection_callback> watcher_;
};

// Only a change from up to down locks, with the setting exactly "true" and
// the flag on; the stream follows the link state in every case.
TEST_F(link_watch, a_lost_link_locks_the_computer_when_the_user_asked_for_it) {
  struct Case {
    std::string label;
    bool flag;
    std::string lock_no_net;  // empty: not set
    strings statuses;
    size_t locks;
    strings heard;
  };
  const Case cases[] = {
      {"every change from up to down locks", true, "true", {"up", "down", "down", "up", "down"}, 2,
       {"up", "down", "down", "up", "down"}},
      {"the first status down locks", true, "true", {"down"}, 1, {"down"}},
      {"only the exact text down is down", true, "true", {"Down", "", "connecting", "down "}, 0,
       {"up", "up", "up", "up"}},
      {"flag off", false, "true", {"up", "down", "up", "down"}, 0, {"up", "down", "up", "down"}},
      {"setting false", true, "false", {"up", "down"}, 0, {"up", "down"}},
      {"setting missing", true, "", {"down"}, 0, {"down"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    vexa_testing::flag_switch flag(k_lock_flag, c.flag);
    screen_saver_.clear_calls();
    watch(c.lock_no_net);
    vexa_testing::log_catcher log({"streaming: connection", "lock computer:"});
    for (const std::string& text : c.statuses) {
      status(desktop_settings::text(text));
      EXPECT_TRUE(screen_saver_.calls().empty()) << "no lock on the notifying thread";
    }
    EXPECT_EQ(locks(), c.locks);
    EXPECT_EQ(stream_->heard, c.heard);
    strings expected_log;
    for (const std::string& text : c.statuses) expected_log.push_back("streaming: connection status changed: " + text);
    for (size_t i = 0; i < c.locks; ++i) expected_log.push_back("lock computer: locking...");
    EXPECT_EQ(log.snapshot(), expected_log);
    watcher_->stop();
  }
}

// A status that is no text is left alone; after the stop nothing is heard.
TEST_F(link_watch, other_values_and_a_stopped_watch_change_nothing) {
  watch("true");
  quorjson::element number;
  number.make_number() = 0;
  status(number);
  status(quorjson::element());
  EXPECT_TRUE(stream_->heard.empty());
  status(desktop_settings::text("down"));
  EXPECT_EQ(stream_->heard, strings{"down"});
  watcher_->stop();
  status(desktop_settings::text("up"));
  status(desktop_settings::text("down"));
  EXPECT_EQ(stream_->heard, strings{"down"});
  EXPECT_EQ(locks(), 1u);
}

// The watch hears the status the node holds when it starts.
TEST_F(link_watch, a_link_already_down_at_the_start_locks) {
  static int serial = 0;
  desktop_settings::give_fresh_settings("lock_start");
  node_.reset(socket_pair::host_root().child("lock_start.s" + std::to_string(++serial)));
  node_.settings_init();
  ASSERT_TRUE(node_.settings_set("desktop.lock_no_net", desktop_settings::text("true"),
                                 plugin_abi::settings_origin::RunningSession));
  status(desktop_settings::text("down"));
  stream_ = vexa::refc_obj<stream>(new stream);
  watcher_ = desktop::have_connection_callback::watch(node_, stream_, vexa::executor::of(&locks_));
  EXPECT_EQ(stream_->heard, strings{"down"});
  EXPECT_EQ(locks(), 1u);
}

// The real road: the lock runs on the scheduler pool.
TEST_F(link_watch, the_lock_runs_on_the_scheduler_pool) {
  desktop_settings::give_fresh_settings("lock_pool");
  node_.reset(socket_pair::host_root().child("lock_pool.s1"));
  stream_ = vexa::refc_obj<stream>(new stream);
  watcher_ = desktop::have_connection_callback::watch(node_, stream_);
  ASSERT_TRUE(node_.settings_set("desktop.lock_no_net", desktop_settings::text("true"),
                                 plugin_abi::settings_origin::RunningSession));
  status(desktop_settings::text("down"));
  ASSERT_TRUE(screen_saver_.wait_for_calls(1));
  EXPECT_EQ(screen_saver_.calls().at(0).args(), strings{});
}

}  // namespace
