#include "qml_lumvar/session_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/exception.h"
#include "base/fut.h"
#include "base/json.h"
#include "base/object.h"
#include "base/time.h"
#include "common/plugin_host.h"
#include "common/plugin_state_callback_proxy.h"
#include "gui_session_world.h"
#include "qml_lumvar/gui_session.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"

namespace {

using namespace gui_session_world;

const char k_unattended_flag[] = "2018-06-29 QUORLUMVAR-5071 add support for unattended access";
const char k_address_flag[] = "2022-10-10 QUORLUMVAR-6137 update server address handling";

// The call's outcome as text: its value, or "failed: " and the failure.
std::string outcome(const vexa::fut<quorjson::element>& f) {
  if (!process_until([&] { return f.status() != vexa::fut_pending; })) return "pending";
  if (const vexa::exception* e = f.exception()) return "failed: " + e->description();
  return f.get().to_javascript();
}

bool stopping(cb& s) {
  vexa::rec_lock lock(s.m_lock);
  return !s.m_keep_running;
}

TEST(SessionOptions, TheCommandsActOnTheSession) {
  struct Case {
    const char* name;
    const char* argument;
    const char* result;
    bool stops;
  };
  const Case cases[] = {
      {"timestamp", "null", "0", false},
      {"server_switch", "12", "null", false},
      {"server_switch", R"({"to":"x"})", "null", false},
      {"unknown", "null", "failed: no handler", false},
      {"stop", "null", "null", true},
      {"force_stop", "1", "null", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa::object<cb> s = make_session(false);
    EXPECT_EQ(outcome(s->state_node().call(c.name, parsed(c.argument), false)), c.result);
    EXPECT_EQ(stopping(*s), c.stops);
    EXPECT_TRUE(release_and_wait(s));
  }
}

TEST(SessionOptions, TheConnectedTimeCountsEarlierConnectionsAndTheCurrentOne) {
  vexa::object<cb> s = make_session(false);
  vexa_testing::manual_clock clock;
  {
    vexa::rec_lock lock(s->m_lock);
    s->m_connection_time = 40;
    s->m_connected_since = 0;
  }
  EXPECT_EQ(outcome(s->state_node().call("timestamp", {}, false)), "40");
  {
    vexa::rec_lock lock(s->m_lock);
    // Connected since now; the start is kept plus one.
    s->m_connected_since = vexa::relative_time_t() + 1;
  }
  EXPECT_EQ(outcome(s->state_node().call("timestamp", {}, false)), "40");
  clock.advance(5000);
  EXPECT_EQ(outcome(s->state_node().call("timestamp", {}, false)), "45");
  EXPECT_TRUE(release_and_wait(s));
}

TEST(SessionOptions, TheServerListStartsWithTheAddressConnectedTo) {
  struct Case {
    const char* name;
    const char* original;
    bool flag;
    const char* list;
  };
  const Case cases[] = {
      {"address and ports, flag off", "relay.example:443:80", false, R"(["relay.example"])"},
      {"address and ports, flag on", "relay.example:443:80", true, R"(["relay.example"])"},
      {"bracketed address, flag on", "[::1]:443", true, R"(["::1"])"},
      {"unparsable, flag on", "relay.example:99999", true, "[]"},
      {"nothing, flag off", "", false, R"([""])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::flag_switch address(k_address_flag, c.flag);
    vexa::object<cb> s = make_session(false);
    s->state_node().set_string("connect_params.original", c.original);
    // No server to ask: the list holds the address alone.
    EXPECT_EQ(outcome(s->state_node().call("server_get", {}, false)), c.list);
    EXPECT_TRUE(release_and_wait(s));
  }
}

TEST(SessionOptions, RunningTheProgramOfTheLinkGoesThroughTheClientsGuiAction) {
  vexa_testing::flag_switch unattended(k_unattended_flag, true);
  the_world();
  const plugin_abi::state_ref root(plugin::get_root_state());
  class action final : public plugin::state_callback_proxy {
  public:
    explicit action(const plugin_abi::state_ref& node) {
      m_node = node;
      EXPECT_TRUE(state_callback_add("new.run_evrion"));
    }
    quorjson::element handle_callback(const std::string&, const quorjson::element& argument) override {
      return argument;
    }
  };
  const vexa::refc_obj<action> gui_action(new action(root));
  vexa_testing::log_catcher log({"run_evrion: "});
  vexa::object<cb> client = make_session(true);
  vexa::object<cb> desk = make_session(false);
  EXPECT_EQ(outcome(client->state_node().call("run_evrion", parsed(R"({"link":"x"})"), false)), R"({"link":"x"})");
  EXPECT_EQ(outcome(desk->state_node().call("run_evrion", parsed("1"), false)), "failed: handle_callback_ex");
  EXPECT_EQ(log.snapshot(),
            (strings{R"(run_evrion: with: {"link":"x"})", "run_evrion: with: 1", "run_evrion: use direct link"}));
  gui_action->state_callback_clear();
  EXPECT_TRUE(release_and_wait(client));
  EXPECT_TRUE(release_and_wait(desk));
}

TEST(SessionOptions, WithoutUnattendedAccessThereIsNoRunCommandAndTheEndRemovesEveryName) {
  vexa_testing::flag_switch unattended(k_unattended_flag, false);
  vexa::object<cb> s = make_session(true);
  EXPECT_EQ(outcome(s->state_node().call("run_evrion", {}, false)), "failed: no handler");
  EXPECT_EQ(cb::options_state_callback::instances.load(), 1);
  s->clear_callbacks();
  EXPECT_EQ(outcome(s->state_node().call("timestamp", {}, false)), "failed: no handler");
  EXPECT_TRUE(release_and_wait(s));
  EXPECT_EQ(cb::options_state_callback::instances.load(), 0);
}

}  // namespace

namespace {

TEST(SessionOptions, OneStopOfAClientReachesEverySessionOfItsWindowButNoDesk) {
  vexa::object<cb> first = make_session(true, "", "window-1");
  vexa::object<cb> second = make_session(true, "", "window-1");
  vexa::object<cb> other = make_session(true, "", "window-2");
  vexa::object<cb> desk = make_session(false);
  EXPECT_EQ(outcome(first->state_node().call("stop", {}, false)), "[null,null]");
  EXPECT_TRUE(stopping(*first));
  EXPECT_TRUE(stopping(*second));
  EXPECT_FALSE(stopping(*other));
  EXPECT_EQ(outcome(desk->state_node().call("stop", {}, false)), "null");
  for (vexa::object<cb>* s : {&first, &second, &other, &desk}) EXPECT_TRUE(release_and_wait(*s));
}

}  // namespace
