#include "qml_lumvar/session/attached_sessions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/core/object.h"
#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "common/config/configuration.h"
#include "common/plugin-host/plugin_host.h"
#include "gui_session_world.h"
#include "qml_lumvar/session/gui_session.h"
#include "qml_lumvar/startup/qml_layer_startup.h"
#include "testing/log_catcher.h"

namespace {

using namespace gui_session_world;

// An announcement as the server sends it: the list to open is read first
// from the end, then the list to skip.
netbuf announcement(const strings& to_open, const strings& to_skip) {
  netbuf packet;
  for (const strings* list : {&to_skip, &to_open}) {
    for (auto it = list->rbegin(); it != list->rend(); ++it) vexa_packet<std::string>::push(packet, *it);
    vexa_packet<unsigned int>::push(packet, static_cast<unsigned int>(list->size()));
  }
  return packet;
}

std::string value_at(const std::string& path) {
  quorjson::element value;
  plugin_abi::state_ref(plugin::get_root_state()).try_get(path, value);
  return value.to_stdstring();
}

// The client sessions opened since the id before: their state paths.
strings opened_since(int before) {
  strings paths;
  const int last = lumvar_qml::next_session_id() - 1;
  for (int id = before + 1; id <= last; ++id)
    if (value_at("ss." + std::to_string(id) + "_c.session_params.attach_session") == "true")
      paths.push_back("ss." + std::to_string(id) + "_c");
  return paths;
}

// The attached sessions join through a grid that is not there, so that
// they end by themselves before the test does.
void no_grid() {
  the_world();
  quor_lumvar::configuration_simple("config")->set_map(
      "connect_params", {{"connect", "127.0.0.1:1"}, {"original", "127.0.0.1:1"}, {"force", "direct"}, {"noreadopt", "1"}});
}

// Waits until only the sessions the test holds are left.
bool attached_ended(int held) {
  return process_until([&] { return lumvar_qml::counters::lumvar_session.load() <= held; });
}

TEST(AttachedSessions, AnAnnouncedSessionIsJoinedLinkedToThisOne) {
  no_grid();
  vexa::object<cb> s = make_session(true, "", "window-1");
  s->m_config->set("session_params.sid_string", "sid-root");
  plugin::state_set(s->state_node(), "chat.lines", parsed(R"([{"text":"hello"}])"));
  const int before = lumvar_qml::next_session_id();
  s->cb_attached_sessions(announcement({"code=123456789&sid=sid-2"}, {}));
  ASSERT_TRUE(process_until([&] { return opened_since(before).size() == 1; }));
  const std::string linked = opened_since(before)[0];
  struct Value {
    std::string path;
    std::string value;
  };
  const Value values[] = {
      {linked + ".session_params.code", "123456789"},
      {linked + ".linked.root", "sid-root"},
      {linked + ".app_on.connect.desktop.show", "true"},
      {linked + ".app_on.connect.desktop.control", "true"},
      {linked + ".app_run.desktop", "true"},
      {linked + ".session_broadcast", "window-1"},
      {linked + ".linked.sid-root", s->state_path()},
      {s->state_path() + ".linked.sid-2", linked},
  };
  for (const Value& v : values) {
    SCOPED_TRACE(v.path);
    EXPECT_EQ(value_at(v.path), v.value);
  }
  quorjson::element lines;
  plugin_abi::state_ref(plugin::get_root_state()).try_get(linked + ".chat.lines", lines);
  EXPECT_EQ(lines.to_javascript(), R"([{"text":"hello"}])");
  const vexa::refc_obj<quor_lumvar::configuration_i> window = quor_lumvar::configuration_simple("window-1");
  EXPECT_EQ(window->get("sid-root"), s->state_path());
  EXPECT_EQ(window->get("sid-2"), linked);
  EXPECT_TRUE(attached_ended(1));
}

TEST(AttachedSessions, AnEntryIsOpenedOnceAndASkippedOneNever) {
  no_grid();
  struct Announcement {
    strings to_open;
    strings to_skip;
    size_t opened;  // new sessions after it
  };
  const Announcement steps[] = {
      {{"code=1&sid=a"}, {}, 1},
      {{"code=1&sid=a", "code=2&sid=b"}, {}, 2},
      {{"code=3&sid=c"}, {"code=3&sid=c"}, 2},
      {{"code=3&sid=c", "code=4&sid=d"}, {}, 3},
      {{}, {}, 3},
  };
  vexa::object<cb> s = make_session(true);
  s->m_config->set("session_params.sid_string", "sid-root");
  const int before = lumvar_qml::next_session_id();
  vexa_testing::log_catcher log;
  int i = 0;
  for (const Announcement& step : steps) {
    SCOPED_TRACE(i++);
    lumvar_qml::attach_sessions(*s, announcement(step.to_open, step.to_skip));
    EXPECT_EQ(opened_since(before).size(), step.opened);
  }
  EXPECT_EQ(lines_with(log, s->m_log_name + "cb: skip attach: code=3&sid=c").size(), 1u);
  EXPECT_EQ(lines_with(log, "cb: attaching session: ").size(), 3u);
  EXPECT_EQ(s->m_attached, (std::set<std::string>{"code=1&sid=a", "code=2&sid=b", "code=3&sid=c", "code=4&sid=d"}));
  EXPECT_TRUE(attached_ended(1));
}

TEST(AttachedSessions, EntriesThatCannotBeLinkedAreKnownAndNotRetried) {
  no_grid();
  struct Case {
    const char* name;
    const char* own_id;
    const char* entry;
  };
  const Case cases[] = {
      {"no id of its own", "", "code=1&sid=a"},
      {"an id with a dot", "sid.1", "code=1&sid=a"},
      {"an entry without sid", "sid-root", "code=1"},
      {"an entry's sid with a bracket", "sid-root", "code=1&sid=a[0]"},
      {"an entry's sid with a dot", "sid-root", "code=1&sid=a.b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa::object<cb> s = make_session(true);
    s->m_config->set("session_params.sid_string", c.own_id);
    const int before = lumvar_qml::next_session_id();
    const int held = lumvar_qml::counters::lumvar_session.load();
    vexa_testing::log_catcher log;
    lumvar_qml::attach_sessions(*s, announcement({c.entry, "code=2&sid=ok"}, {}));
    lumvar_qml::attach_sessions(*s, announcement({c.entry}, {}));
    // The good entry still opens when only the other fails.
    EXPECT_EQ(opened_since(before).size(), std::string(c.own_id) == "sid-root" ? 1u : 0u);
    EXPECT_EQ(lines_with(log, std::string("cb: attaching session: ") + c.entry).size(), 1u);
    EXPECT_EQ(s->m_attached.count(c.entry), 1u);
    EXPECT_TRUE(attached_ended(held));
  }
}

TEST(AttachedSessions, ATruncatedAnnouncementKeepsTheListsReadWhole) {
  no_grid();
  struct Case {
    const char* name;
    size_t cut;  // bytes taken from the front, where the skip list ends
    size_t opened;
    size_t known;
  };
  const netbuf whole = announcement({"code=1&sid=a"}, {"code=2&sid=b", "code=3&sid=c"});
  const Case cases[] = {
      {"the probe's empty packet", static_cast<size_t>(whole.size()), 0, 0},
      {"the skip list cut", 5, 1, 1},
      {"whole", 0, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa::object<cb> s = make_session(true);
    s->m_config->set("session_params.sid_string", "sid-root");
    const int before = lumvar_qml::next_session_id();
    const int held = lumvar_qml::counters::lumvar_session.load();
    const std::string bytes = whole.to_string().substr(c.cut);
    lumvar_qml::attach_sessions(*s, netbuf::from_string(bytes));
    EXPECT_EQ(opened_since(before).size(), c.opened);
    EXPECT_EQ(s->m_attached.size(), c.known);
    EXPECT_TRUE(attached_ended(held));
  }
}

}  // namespace

namespace {

TEST(AttachedSessions, AttachedSessionsCountAgainstTheSessionLimit) {
  no_grid();
  std::vector<vexa::object<cb>> open;
  open.push_back(make_session(true));
  cb& s = *open.front().get();
  s.m_config->set("session_params.sid_string", "sid-root");
  while (lumvar_qml::counters::lumvar_session.load() < 10) open.push_back(make_session(false));
  const int before = lumvar_qml::next_session_id();
  vexa_testing::log_catcher log;
  lumvar_qml::attach_sessions(s, announcement({"code=1&sid=a"}, {}));
  EXPECT_TRUE(opened_since(before).empty());
  EXPECT_EQ(s.m_attached.count("code=1&sid=a"), 1u);
  EXPECT_EQ(lines_with(log, "cb: attach failed: ").size(), 1u) << testing::PrintToString(log.snapshot());
}

}  // namespace
