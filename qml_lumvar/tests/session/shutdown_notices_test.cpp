#include "qml_lumvar/session/shutdown_notices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/core/object.h"
#include "base/files/lock_file.h"
#include "base/net-buffers/netbuf.h"
#include "common/plugin-host/plugin_abi.h"
#include "gui_session_world.h"
#include "qml_lumvar/startup/qml_layer_startup.h"
#include "qml_lumvar/startup/shutdown.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

using namespace gui_session_world;

const char k_suspended[] =
    "[context=main]Quor Lumvar session was stopped because Quor Lumvar Client was suspended. Please start a new "
    "session to reconnect to the remote device.";

// What plug-ins send: the notice to every callback under "shutdown".
void broadcast(const std::string& notice) {
  netbuf data = netbuf::from_string(notice);
  const std::string name = "shutdown";
  plugin_abi::g_init_ifc->callback_invoke(xapi_in<std::string>::local(), &name, data.get_ptr());
}

void send(const std::string& notice) {
  if (notice == "orderly") {
    lumvar::shutdown(true);
  } else if (notice == "silent") {
    lumvar::shutdown(false);
  } else if (notice == "logoff") {
    lumvar::shutdown_logoff();
  } else {
    broadcast(notice);
  }
}

// The session core's stops that the session's log shows, in order.
strings stops(const vexa_testing::log_catcher& log, const cb& s) {
  strings found;
  for (const std::string& line : log.snapshot()) {
    for (const char* stop : {"stop", "force stop", "stopping with restart and resume enabled"}) {
      if (line == s.m_log_name + "quorlumvar: " + stop) found.push_back(stop);
    }
  }
  return found;
}

TEST(SessionShutdownNotices, EachNoticeStopsTheSessionItsOwnWay) {
  struct Case {
    const char* name;
    strings notices;  // "orderly" is "begin" then "end"
    bool connect_file;
    const char* restart_enabled;  // json text; null: none
    strings stops;
    const char* shutdown_event;
    const char* shutdown_silent;
    const char* ignore_stop;
    size_t peer_messages;
  };
  const Case cases[] = {
      {"begin only", {"begin"}, false, nullptr, {}, "true", "", "", 0},
      {"begin then end", {"orderly"}, false, nullptr, {"stop"}, "true", "", "", 0},
      {"silent without a connect file", {"silent"}, false, nullptr, {"force stop"}, "true", "true", "", 0},
      {"silent with restart enabled",
       {"silent"},
       true,
       "1",
       {"stopping with restart and resume enabled"},
       "true",
       "",
       "true",
       0},
      {"silent with restart disabled", {"silent"}, true, "0", {"stop"}, "true", "true", "", 0},
      // Enabled is a number other than 0, and nothing else.
      {"silent with restart as text", {"silent"}, true, "\"1\"", {"stop"}, "true", "true", "", 0},
      {"log-off without restart", {"logoff"}, true, nullptr, {"stop"}, "true", "true", "", 0},
      {"log-off with restart disabled", {"logoff"}, true, "0", {"stop"}, "true", "true", "", 0},
      {"log-off with restart enabled",
       {"logoff"},
       true,
       "7",
       {"stopping with restart and resume enabled"},
       "true",
       "",
       "true",
       0},
      {"log-off without a connect file", {"logoff"}, false, nullptr, {"stop"}, "true", "true", "", 0},
      {"silent twice", {"silent", "silent"}, false, nullptr, {"force stop"}, "true", "true", "", 0},
      {"resumable, then end", {"silent", "end"}, true, "1", {"stopping with restart and resume enabled"}, "true", "",
       "true", 0},
      {"suspend", {"suspend"}, false, nullptr, {"stop"}, "", "true", "", 1},
      {"suspend twice", {"suspend", "suspend"}, false, nullptr, {"stop", "force stop"}, "", "true", "", 1},
      {"an unknown notice", {"nap"}, false, nullptr, {}, "true", "", "", 0},
  };
  the_world();
  vexa_testing::temp_folder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa::object<cb> s = make_session(false);
    const vexa::refc_obj<page_handlers> peer(new page_handlers(*s, {"message.remote"}));
    const std::string file = folder.file("connect_file");
    if (c.connect_file) {
      s->connect_file_set_(vexa::object<vexa::lock_file>(new vexa::lock_file(file)), file);
      ASSERT_TRUE(s->connect_file_exists());
    }
    if (c.restart_enabled) {
      plugin::state_set(s->state_node(), "restart_enabled", parsed(c.restart_enabled));
    } else {
      s->m_config->erase_value("restart_enabled");
    }
    vexa_testing::log_catcher log;
    for (const std::string& notice : c.notices) send(notice);

    EXPECT_EQ(stops(log, *s), c.stops);
    EXPECT_EQ(text_at(*s, "session_params.shutdown_event"), c.shutdown_event);
    EXPECT_EQ(text_at(*s, "session_params.shutdown_silent"), c.shutdown_silent);
    EXPECT_EQ(text_at(*s, "session_params.ignore_stop"), c.ignore_stop);
    const strings messages = peer->calls();
    ASSERT_EQ(messages.size(), c.peer_messages);
    if (!messages.empty()) {
      quorjson::element expected;
      expected.get("text_tr").make_string() = k_suspended;
      EXPECT_EQ(messages[0], "message.remote " + expected.to_javascript());
    }
    // Every notice is logged, also those that find no session any more.
    EXPECT_EQ(lines_with(log, "lumvar_callback_single: got shutdown with: ").size(),
              c.notices.size() + (c.notices[0] == "orderly" ? 1 : 0));

    peer->state_callback_clear();
    if (c.connect_file) s->connect_file_clear(true);
    EXPECT_TRUE(release_and_wait(s));
  }
}

TEST(SessionShutdownNotices, AnEndedSessionHearsNoMoreNoticesAndItsCallbacksGo) {
  vexa::object<cb> s = make_session(true);
  EXPECT_EQ(lumvar_qml::counters::lumvar_optionsg.load(), 1);
  EXPECT_EQ(lumvar_qml::counters::lumvar_toast.load(), 1);
  const std::string name = s->m_log_name;
  vexa_testing::log_catcher log;
  s->clear_callbacks();
  lumvar::shutdown(true);
  EXPECT_EQ(stops(log, *s), strings{});
  EXPECT_TRUE(text_at(*s, "session_params.shutdown_event").empty());
  EXPECT_TRUE(lines_with(log, "got shutdown with").empty());
  EXPECT_TRUE(lines_with(log, "cannot remove callback").empty());
  // The two callbacks are gone with their last holders.
  EXPECT_EQ(lumvar_qml::counters::lumvar_optionsg.load(), 0);
  EXPECT_EQ(lumvar_qml::counters::lumvar_toast.load(), 0);
  EXPECT_EQ(lines_with(log, "lumvar_callback_single: ~in").size(), 2u);
  EXPECT_EQ(lines_with(log, name + "cb: globals: ").size(), 1u);
  EXPECT_EQ(lines_with(log, name + "cb: toast: ").size(), 1u);
  EXPECT_TRUE(release_and_wait(s));
}

TEST(SessionShutdownNotices, EverySessionHearsTheProgramsNotice) {
  vexa::object<cb> first = make_session(false);
  vexa::object<cb> second = make_session(true);
  vexa_testing::log_catcher log;
  lumvar::shutdown(false);
  EXPECT_EQ(stops(log, *first), strings{"force stop"});
  EXPECT_EQ(stops(log, *second), strings{"force stop"});
  EXPECT_TRUE(release_and_wait(first));
  EXPECT_TRUE(release_and_wait(second));
}

}  // namespace
