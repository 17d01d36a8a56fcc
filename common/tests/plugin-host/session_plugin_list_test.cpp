// The plug-in host's part of one session: the program it makes, replaces
// and clears, the commands it forwards to plug-ins by name, the server's
// plug-in list and the session messages it takes.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <sys/stat.h>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/task.h"
#include "base/tasks/xapi_fut.h"
#include "common/config/build_info.h"
#include "common/config/locations.h"
#include "common/plugin-host/plugin_startup.h"
#include "common/plugin-host/session_plugin_list.h"
#include "common/plugin-host/session_program.h"
#include "peer_link.h"
#include "probe_plugin.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

using quor_lumvar::plugin_list;
using quor_lumvar::session_program_ifc_imp;

void start_host() {
  static const bool started = [] {
    plugin::startup(nullptr, true);
    static const char* const proxied[] = {"talk", nullptr};
    session_program_ifc_imp::g_plugin_not_running_handlers = proxied;
    return true;
  }();
  (void)started;
}

quorjson::element number(long long value) {
  quorjson::element e;
  e.make_number() = value;
  return e;
}

// Waits until what was posted to the plug-in pool before has run.
void drain_plugin_pool() {
  vexa::start_call(quor_lumvar::get_executor(quor_lumvar::POOL_PLUGINS), [] { return true; }).sync();
}

std::string with_length(const std::string& text) {
  netbuf packet = netbuf::from_string(text);
  vexa_packet<unsigned long long>::push(packet, text.size());
  return packet.to_string();
}

// A named callback that records what it was called with.
class recorded_callback final : public plugin_abi::callback_ifc {
public:
  void add_ref() override { refs_.fetch_add(1); }
  void release() override {
    if (refs_.fetch_sub(1) == 1) delete this;
  }
  int32_t callback(const xapi_in<std::string>* name_t, const void* name, void* data) override {
    calls.push_back(xapi_in<std::string>::str(name_t, name) + " " + netbuf(data, true).to_string());
    return 0;
  }
  std::vector<std::string> calls;

private:
  std::atomic<int32_t> refs_{0};
};

class plugin_list_test : public ::testing::Test {
protected:
  plugin_list_test() : session_(quor_lumvar::session::SESSION_DESK, "plugin_list_" + std::to_string(++count_)) {
    start_host();
    session_.session->m_safe_channel = link_.channel();
  }
  ~plugin_list_test() override { session_.session->m_safe_channel = {}; }

  // A probe named name in the list's program with a linked socket.
  void linked_probe(plugin_list& list, const std::string& name, probe_plugin::events& log, int32_t channel) {
    probe_plugin::create(*list.program().get(), name, log);
    ASSERT_EQ(list.program()->connect_socket(name.c_str(), channel), 0);
    list.program()->link(name);
  }

  static inline int count_ = 0;
  peer_link::linked_peer link_{false};
  peer_link::test_session session_;
};

TEST_F(plugin_list_test, commands_for_the_desktop_reach_the_plugin_they_name) {
  probe_plugin::events desktop;
  probe_plugin::events chat;
  plugin_list list(*session_.session);
  list.init(false);
  linked_probe(list, "desktop", desktop, 100);
  linked_probe(list, "chat", chat, 102);

  netbuf named = netbuf::from_string("open window");
  vexa_packet<std::string>::push(named, "chat");
  const struct Case {
    std::string text;
    probe_plugin::events* target;
    std::string arrives;
  } cases[] = {
      {"fwd_cmd " + named.to_string(), &chat, "open window"},
      {"view_colors 8", &desktop, with_length("view_colors 8")},
      {"fwd_cmd", &desktop, with_length("fwd_cmd")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const size_t before = c.target->with("local ").size();
    list.forward_to_deskop(c.text);
    const std::vector<std::string> local = c.target->with("local ");
    ASSERT_EQ(local.size(), before + 1);
    EXPECT_EQ(local.back(), c.arrives);
  }
  EXPECT_EQ(desktop.with("local ").size() + chat.with("local ").size(), std::size(cases));

  // A named command whose name does not decode is the peer's garbage: it
  // is logged and dropped, and goes nowhere.
  vexa_testing::log_catcher log({list.program()->log_id()});
  EXPECT_NO_THROW(list.forward_to_deskop("fwd_cmd \x05"));
  EXPECT_EQ(desktop.with("local ").size() + chat.with("local ").size(), std::size(cases));
  EXPECT_EQ(std::count_if(log.lines.begin(), log.lines.end(),
                          [](const std::string& l) {
                            return l.find("quorlumvar: forwarded command dropped: ") != std::string::npos;
                          }),
            1);
}

TEST_F(plugin_list_test, the_remote_information_connects_the_sysinfo_socket_and_hands_it_the_init_packet) {
  probe_plugin::events sysinfo;
  plugin_list list(*session_.session);
  list.init(false);
  probe_plugin::create(*list.program().get(), "sysinfo", sysinfo);
  list.forward_to_sysinfo("early");
  list.forward_to_sysinfo_init("remote_info");
  drain_plugin_pool();
  list.forward_to_sysinfo("later");
  netbuf init = netbuf::from_string("remote_info");
  vexa_packet<std::string>::push(init, "init");
  EXPECT_EQ(sysinfo.list(), (std::vector<std::string>{"create_socket", "local early", "start",
                                                      "local " + init.to_string(), "local later"}));
  quor_lumvar::session_program_ifc_imp::plugin_record record;
  ASSERT_TRUE(list.program()->record("sysinfo", record));
  EXPECT_EQ(record.channel, 23);
}

TEST_F(plugin_list_test, a_headless_session_starts_sysinfo_and_port_forward_and_disables_desktop_control) {
  session_.config->set("app_on.connect.main.headless", "true");
  session_.config->set("app_on.connect.desktop.view", "only");
  plugin_list list(*session_.session);
  list.init(false);
  EXPECT_EQ(session_.config->get("headless_mode"), "true");
  EXPECT_EQ(session_.config->get("app_on.connect.desktop.control"), "disable");
  EXPECT_EQ(session_.config->get("app_on.connect.desktop.view"), "");
  EXPECT_EQ(list.program()->allowed_plugins(), (std::set<std::string>{"port_forward", "sysinfo"}));
}

TEST_F(plugin_list_test, only_rec_and_audit_are_session_messages_of_the_plugins) {
  // Without the direct call the acknowledgement goes through the callback name.
  const vexa_testing::flag_switch direct("2020-10-29 QUORLUMVAR-5569 use direct call - refactor", false);
  plugin_list list(*session_.session);
  list.init(false);
  recorded_callback* rec_clear = new recorded_callback;
  const std::string name = "rec.clear";
  ASSERT_EQ(list.program()->callback_manage(xapi_in<std::string>::local(), &name, rec_clear, true), 0);
  const struct Case {
    const char* name;
    bool taken;
  } cases[] = {{"rec", true}, {"audit", true}, {"rec.clear", false}, {"chat", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    netbuf payload = netbuf::from_string(std::string("ack ") + c.name);
    EXPECT_EQ(list.session_message(c.name, payload), c.taken);
  }
  EXPECT_EQ(rec_clear->calls, std::vector<std::string>{"rec.clear ack rec"});
}

TEST_F(plugin_list_test, the_servers_list_marks_registered_plugins_loaded_and_reads_the_start_requests) {
  static probe_plugin::events registered_log;
  const plugin_abi::session_plugin_factory factory = [](plugin_abi::session_program_ifc*) {
    return static_cast<plugin_abi::session_plugin_ifc*>(new probe_plugin::session_object(registered_log));
  };
  plugin_abi::g_init_ifc->register_plugin("list_probe", factory, nullptr);
  // The built-in chat registers through the host's start, here by a driver
  // of the tests.
  plugin::set_chat_registration([] {
    plugin_abi::g_init_ifc->register_plugin("chat", [](plugin_abi::session_program_ifc*) {
      return static_cast<plugin_abi::session_plugin_ifc*>(new probe_plugin::session_object(registered_log));
    }, nullptr);
  });
  plugin::register_basic_plugins();
  plugin::set_chat_registration(nullptr);
  EXPECT_TRUE(plugin_list(*session_.session).plugin_is_loaded("list_probe"));
  EXPECT_TRUE(plugin_list(*session_.session).plugin_is_loaded("chat"));
  EXPECT_FALSE(plugin_list(*session_.session).plugin_is_loaded("nobody"));

  // A plug-in shipped with the program: its library in a folder named by
  // its full name in the program's plug-in folder.
  const vexa_testing::temp_folder shipped;
  ASSERT_EQ(::mkdir(shipped.file("shipped_3_1").c_str(), 0700), 0);
  vexa_testing::write_file(shipped.file("shipped_3_1/libshipped.so"), "not loaded here");
  quor_lumvar::set_loc_plugins_resource(shipped.path());
  session_.session->m_plugins.descriptions() = {{{"name", "list_probe"}, {"version", "1"}},
                                                {{"name", "wanted"}, {"version", "2"}},
                                                {{"name", "talk"}},
                                                {{"name", "chat"}},
                                                {{"name", "shipped"}, {"version", "3.1"}}};
  session_.config->set("app_run.wanted", "true");
  plugin_list list(*session_.session);
  list.init(false);
  list.query_server_plugins();
  drain_plugin_pool();
  const auto program = list.program();
  EXPECT_TRUE(program->is_list_complete());
  EXPECT_EQ(session_.config->get("plugins.list_probe.status"), "loaded");
  // The test program's host uses installed plug-ins only.
  EXPECT_EQ(session_.config->get("plugins.wanted.status"), "invalid");
  EXPECT_TRUE(program->run_requested("wanted"));
  EXPECT_FALSE(program->run_requested("list_probe"));
  EXPECT_TRUE(program->has_run_entry("list_probe"));
  const auto definitions = program->definitions();
  ASSERT_EQ(definitions.size(), 5u);
  EXPECT_EQ(definitions.at(0)->m_status, 6);
  EXPECT_EQ(definitions.at(3)->m_status, 6);
  EXPECT_EQ(session_.config->get("plugins.chat.status"), "loaded");
  EXPECT_EQ(definitions.at(1)->m_status, 7);
  EXPECT_EQ(definitions.at(4)->m_status, 5) << "an installed plug-in is extracted already";
  EXPECT_EQ(session_.config->get("plugins.shipped.status"), "extracted");
  // A proxied plug-in the server offers starts by itself.
  EXPECT_EQ(definitions.at(2)->m_def.at("auto_start"), "true");
  quor_lumvar::set_loc_plugins_resource("");
}

// A plug-in whose definition lists channels runs when the session asks for
// any of them, and the negotiation finds the plug-in by those names.
TEST_F(plugin_list_test, the_servers_list_reads_start_requests_by_the_plugins_channel_names) {
  session_.session->m_plugins.descriptions() = {
      {{"name", "desktop"}, {"version", "4.4.1"}, {"channels", "view,control"}},
      {{"name", "files"}, {"version", "2"}, {"channels", "transfer"}},
      {{"name", "port_forward"}, {"version", "1"}}};
  session_.config->set("app_run.control", "true");
  session_.config->set("app_run.files", "true");  // the name, not one of its channels
  session_.config->set("app_run.port_forward", "true");
  vexa_testing::log_catcher log({"QUORI."});
  plugin_list list(*session_.session);
  list.init(false);
  list.query_server_plugins();
  drain_plugin_pool();
  const auto program = list.program();
  EXPECT_TRUE(program->run_requested("desktop"));
  EXPECT_FALSE(program->run_requested("files"));
  EXPECT_TRUE(program->run_requested("port_forward"));
  const struct Case {
    const char* channel;
    const char* plugin;
  } cases[] = {{"view", "desktop"}, {"control", "desktop"}, {"transfer", "files"}, {"port_forward", "port_forward"},
               {"unlisted", "unlisted"}};
  for (const Case& c : cases) EXPECT_EQ(program->plugin_of_channel(c.channel), c.plugin) << c.channel;
  EXPECT_TRUE(std::any_of(log.lines.begin(), log.lines.end(), [](const std::string& line) {
    return line.find("got plugin desktop_4_4_1") != std::string::npos;
  }));
}

// The desk's audit level follows the server's option once connected; the
// client sets none, and neither does a program without the option's flag
// (their sinks keep the level 1 set before).
TEST_F(plugin_list_test, connecting_sets_the_desks_audit_level_from_the_servers_option) {
  quorjson::element text;
  text.make_string() = "1";
  const struct Case {
    const char* name;
    bool flag, client;
    std::optional<quorjson::element> option;  // "options.send_audit_events"
    int32_t level;
  } cases[] = {
      {"desk, 2", true, false, number(2), 2},
      {"desk, missing", true, false, std::nullopt, 0},
      {"desk, a text", true, false, text, 0},
      {"desk, beyond 32 bits", true, false, number(4294967297LL), 2},
      {"client", true, true, number(2), 1},
      {"desk without the flag", false, false, number(2), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexa_testing::flag_switch flag("2020-10-29 QUORLUMVAR-5569 add support for sending audit logs to zpx",
                                         c.flag);
    const vexa_testing::flag_switch at_alloc("2020-12-20 QUORLUMVAR-5618 define program type at alloc", true);
    if (c.option) {
      session_.config->set_value("options.send_audit_events", *c.option);
    } else {
      session_.config->erase_value("options.send_audit_events");
    }
    plugin_list list(*session_.session);
    list.init(c.client);
    list.program()->set_audit_level(1);
    list.connected();
    EXPECT_EQ(list.program()->audit()->level(), c.level);
  }
}

TEST_F(plugin_list_test, connecting_installs_the_forwarders_the_servers_options_ask_for_on_the_desk_side) {
  const vexa_testing::flag_switch locks("2020-11-24 QUORLUMVAR-5593 improve locks in audit interface", true);
  const vexa_testing::flag_switch at_alloc("2020-12-20 QUORLUMVAR-5618 define program type at alloc", true);
  quorjson::element text;
  text.make_string() = "1";
  const struct Case {
    const char* name;
    bool client;
    std::optional<quorjson::element> chat_live, rec_data;  // "options.send_chat_live", "options.send_rec_data"
    bool direct_call;  // "use direct call - refactor"
    bool chat_hook, rec_hook;
  } cases[] = {
      {"desk, both, direct", false, number(1), number(1), true, true, true},
      {"desk, both, by callback names", false, number(1), number(1), false, true, true},
      {"desk, chat only", false, number(1), number(0), true, true, false},
      {"desk, recording only", false, std::nullopt, number(1), true, false, true},
      {"desk, options as texts", false, text, text, true, false, false},
      {"desk, options of 2", false, number(2), number(2), true, false, false},
      {"client, both", true, number(1), number(1), true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexa_testing::flag_switch direct("2020-10-29 QUORLUMVAR-5569 use direct call - refactor", c.direct_call);
    for (const auto& [path, value] : {std::pair{"options.send_chat_live", c.chat_live},
                                      std::pair{"options.send_rec_data", c.rec_data}}) {
      if (value) {
        session_.config->set_value(path, *value);
      } else {
        session_.config->erase_value(path);
      }
    }
    plugin_list list(*session_.session);
    list.init(c.client);
    list.connected();
    EXPECT_EQ(list.program()->has_chat_transcript_hook(), c.chat_hook);
    const auto hook = list.program()->recording_hook();
    EXPECT_EQ(static_cast<bool>(hook), c.rec_hook);
    EXPECT_TRUE(list.program()->remote_handler()) << "the remote-call handler comes with every connect";
    if (!hook) continue;
    // The header record waits for the server's acknowledgement, which
    // reaches the hook directly or through "rec.clear".
    EXPECT_EQ(hook->pending(), 1u);
    vexa_testing::log_catcher caught({"QUORI."});
    list.reconnected();
    EXPECT_TRUE(std::any_of(caught.lines.begin(), caught.lines.end(), [](const std::string& line) {
      return line.find("failed to resend: ") != std::string::npos;
    })) << "the resend reaches the hook, and fails without a message channel";
    netbuf acknowledgement;
    vexa_packet<unsigned int>::push(acknowledgement, 0u);
    EXPECT_TRUE(list.session_message("rec", acknowledgement));
    EXPECT_EQ(hook->pending(), 0u);
  }
}

TEST_F(plugin_list_test, a_resuming_session_gets_a_fresh_program_and_tells_the_peer_its_version) {
  probe_plugin::events old_probe;
  plugin_list list(*session_.session);
  list.init(false);
  linked_probe(list, "probe", old_probe, 104);
  session_.config->set("plugins.probe.status", "connected");
  const auto old = list.program();
  list.reconnecting_session();
  const auto fresh = list.program();
  EXPECT_NE(fresh.get(), old.get());
  EXPECT_TRUE(old->closed());
  EXPECT_FALSE(fresh->closed());
  EXPECT_EQ(fresh->state_path(), old->state_path());
  EXPECT_EQ(old_probe.list(), (std::vector<std::string>{"create_socket", "start", "stop", "release_session"}));
  EXPECT_EQ(session_.config->get("plugins.probe.status"), "");
  // The fresh program answers for the plug-ins still loading: the server
  // did not offer "talk" to it.
  vexa::fut<quorjson::element> answer;
  quorjson::element argument;
  const std::string path = "talk.open";
  const std::string empty;
  void* handle = vexa::fut_xapi<quorjson::element>::handle(answer);
  fresh->state(xapi_in<std::string>::local(), &empty)
      ->call(xapi_in<std::string>::local(), &path, xapi_in<quorjson::element>::local(), &argument,
             vexa::fut_xapi<quorjson::element>::table(), handle, false);
  vexa::fut_xapi<quorjson::element>::xapi_del(handle);
  ASSERT_NE(answer.exception(), nullptr);
  EXPECT_EQ(answer.exception()->description(), "plugin not allowed");
  const std::vector<std::string> texts = link_.control_texts_so_far();
  EXPECT_NE(std::find(texts.begin(), texts.end(), std::string("version ") + quor_lumvar::lumvar_version()),
            texts.end());
  drain_plugin_pool();
}

TEST_F(plugin_list_test, the_counter_dump_logs_the_hosts_counters_with_the_live_programs) {
  plugin_list list(*session_.session);
  list.init(false);
  vexa_testing::log_catcher log({"counters: "});
  quor_lumvar::plugins::dump_counters();
  const std::string live = "\"session_program_ifc_count\" : " +
                           std::to_string(quor_lumvar::plugin_counters::session_program_ifc.load());
  EXPECT_TRUE(std::any_of(log.lines.begin(), log.lines.end(), [&](const std::string& line) {
    return line.find("counters") != std::string::npos && line.find(live) != std::string::npos;
  })) << live;
}

TEST_F(plugin_list_test, clearing_ends_the_program_and_its_plugins) {
  probe_plugin::events probe;
  plugin_list list(*session_.session);
  list.init(false);
  linked_probe(list, "probe", probe, 106);
  list.clear();
  EXPECT_TRUE(list.program()->closed());
  EXPECT_EQ(probe.list(), (std::vector<std::string>{"create_socket", "start", "stop", "release_session"}));
  // The same side again keeps the program; clearing twice does no harm.
  list.clear();
  EXPECT_EQ(probe.with("release_session").size(), 1u);
}

}  // namespace
