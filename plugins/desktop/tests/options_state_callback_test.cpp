#include "desktop/options_state_callback.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "base/core/exception.h"
#include "desktop/seam_calls.h"
#include "peer_fixture.h"
#include "stream_runner_support.h"
#include "support/desktop_settings.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"
#include "x11_testing/x_servers.h"

namespace {

using peer_fixture::fields;
using peer_fixture::hex_of;
using strings = std::vector<std::string>;

const char k_resolution_flag[] = "2022-10-24 QUORLUMVAR-6145 change remote resolution v4";
const char k_azure_flag[] = "2021-04-19 QUORLUMVAR-5745 read azuread usernames";

using peer_fakes::parsed;

using desktop_settings::text;

// A state handler of the session core: notes its calls and answers a
// fixed value.
class handler final : public plugin::state_callback_proxy {
public:
  quorjson::element handle_callback(const std::string& name, const quorjson::element& argument) override {
    calls.push_back(name + " " + argument.to_javascript());
    return answer;
  }
  strings calls;
  quorjson::element answer;
};

// A screen manager that can change resolutions: notes the changes and
// reports the local screens it is given.
class changing_screens final : public vskr::resolution::i_resolution_manager {
public:
  quorjson::element query_local() override { return local; }
  quorjson::element query_all() override { return {}; }
  quorjson::element current_for(const std::string&) override { return {}; }
  void change(const quorjson::element& request) override {
    if (fails) throw vexa::exception("change");
    changes.push_back(request.to_javascript());
  }
  quorjson::element local;
  strings changes;
  bool fails = false;
};

// One socket with its options handlers on its "desktop" node; the peer's
// command channel is ready, so every command goes on the plug-in socket.
class options_test : public peer_fixture::socket_test {
protected:
  void SetUp() override { make(); }

  // A new socket over a new program, the flags as they are now.
  void make() {
    message_->state_callback_clear();
    // The fixture's programs are nodes below "peer_fixture".
    desktop_settings::give_fresh_settings("peer_fixture");
    open(10);
    session_->set_ready();
    socket_->create_options_callback();
    allow("desktop.view", "true");
    allow("desktop.stream", "true");
    message_->m_node = session_->program_root();
    ASSERT_TRUE(message_->state_callback_add("message.async"));
  }

  void TearDown() override {
    message_->state_callback_clear();
    peer_fixture::socket_test::TearDown();
  }

  void allow(const std::string& setting, const std::string& value) {
    ASSERT_TRUE(session_->program_root().settings_set(setting, text(value),
                                                      plugin_abi::settings_origin::RunningSession));
  }

  // The handler's answer as text, or "failed: " and the error's text.
  std::string call(const std::string& name, const quorjson::element& argument) {
    try {
      return session_->desktop_node().call(name, argument).get().to_javascript();
    } catch (const vexa::exception& e) {
      return std::string("failed: ") + e.what();
    }
  }

  // A command as it reaches the plug-in socket.
  static std::string command(const fields& packet) { return hex_of(fields(packet).s("c")); }

  const vexa::refc_obj<handler> message_{new handler};
};

// Each handler's command to the peer, with the defaults the Part gives to
// missing or mistyped arguments.
TEST_F(options_test, each_handler_sends_its_command_and_answers_null) {
  socket_->set_running();
  struct Case {
    std::string name;
    std::string argument;
    strings sent;
    strings noted;
  };
  const Case cases[] = {
      {"request", "{}", {command(fields().s("show_desktop"))}, {}},
      {"request", "\"not an object\"", {command(fields().s("show_desktop"))}, {}},
      {"request", R"({"control":"true"})", {command(fields().s("show_desktop_control"))}, {}},
      {"request", R"({"control":1})", {command(fields().s("show_desktop"))}, {}},
      {"restart_enable", "null", {command(fields().s("restart_init"))}, {}},
      {"restart_stop", "null", {command(fields().s("restart_stop"))}, {}},
      {"req_reboot", "{}", {command(fields().b(false).s("normal").s("req_reboot"))}, {}},
      {"req_reboot", R"({"force":"true","type":"safe"})", {command(fields().b(true).s("safe").s("req_reboot"))}, {}},
      {"req_reboot", R"({"force":"yes","type":""})", {command(fields().b(false).s("normal").s("req_reboot"))}, {}},
      {"req_black_screen", "\"enable\"", {command(fields().b(true).s("req_black_screen"))}, {}},
      {"req_black_screen", "\"disable\"", {command(fields().b(false).s("req_black_screen"))}, {}},
      {"req_black_screen", "1", {command(fields().b(false).s("req_black_screen"))}, {}},
      {"set_whiteboard_timeout", "30", {command(fields().s("WhiteboardTimeout=30"))}, {}},
      {"set_whiteboard_timeout", "\"30\"", {command(fields().s("WhiteboardTimeout=10"))}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.argument);
    clear_sent();
    desktop::seam_calls::clear();
    EXPECT_EQ(call(c.name, parsed(c.argument)), "null");
    EXPECT_EQ(sent("socket"), c.sent);
    EXPECT_EQ(desktop::seam_calls::noted(), c.noted);
  }
  EXPECT_TRUE(message_->calls.empty());
}

// "stream" shares this desktop with the text members of its argument.
TEST_F(options_test, stream_starts_sharing_with_the_text_members) {
  struct Case {
    std::string argument;
    desktop_socket::option_map options;
  };
  const Case cases[] = {
      {R"({"view_quality":"high_speed","control":"true","monitor":2})",
       {{"control", "true"}, {"view_quality", "high_speed"}}},
      {"[1]", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    make();
    stream_runner_testing::encoder_set encoders;
    socket_->use_encoder_factory(encoders.factory());
    EXPECT_EQ(call("stream", parsed(c.argument)), "null");
    const vexa::refc_obj<desktop::sink> stream = socket_->sharing_stream();
    EXPECT_TRUE(stream);
    if (stream) {
      EXPECT_EQ(stream->m_options, c.options);
    }
    socket_->stop();
    encoders.end_links();
  }
}

TEST_F(options_test, admin_credentials_are_split_into_user_and_domain) {
  struct Case {
    std::string label;
    bool azure_flag;
    bool peer_is_admin;
    quorjson::element argument;
    bool no_credentials;
    std::string password;
    std::string domain;
    std::string user;
  };
  const auto args = [](const std::string& user, const std::string& domain) {
    quorjson::element argument;
    argument["username"].make_string() = user;
    argument["password"].make_string() = "s3cret";
    argument["domain"].make_string() = domain;
    return argument;
  };
  quorjson::element remote_dialog = args("alice", "corp");
  remote_dialog["remote_dialog"].make_string() = "true";
  const Case cases[] = {
      {"leading backslashes go, then the backslash splits", true, false, args("\\\\corp\\alice", ""), false,
       "s3cret", "corp", "alice"},
      {"an at sign splits", true, false, args("alice@corp", ""), false, "s3cret", "corp", "alice"},
      {"a bare user name has the local domain", true, false, args("alice", ""), false, "s3cret", ".", "alice"},
      {"a given domain stays", true, false, args("corp\\alice", "other"), false, "s3cret", "other", "corp\\alice"},
      {"directory names split at the backslash only", true, false, args("dom\\alice@corp", ""), false, "s3cret",
       "dom", "alice@corp"},
      {"without the flag the at sign splits first", false, false, args("dom\\alice@corp", ""), false, "s3cret",
       "corp", "dom\\alice"},
      {"more at signs: the first two parts", true, false, args("a@b@c", ""), false, "s3cret", "b", "a"},
      {"a trailing at sign leaves an empty domain, then the local one", true, false, args("alice@", ""), false,
       "s3cret", ".", "alice"},
      {"backslashes only", true, false, args("\\\\", ""), false, "s3cret", ".", ""},
      {"the peer's own dialog takes no credentials", true, false, remote_dialog, true, "", "", ""},
      {"a peer that is admin already takes none", true, true, args("alice", "corp"), true, "", "", ""},
      {"no object: empty credentials, local domain", true, false, text("alice"), false, "", ".", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    vexa_testing::flag_switch azure(k_azure_flag, c.azure_flag);
    socket_->caps().is_admin = c.peer_is_admin;
    clear_sent();
    EXPECT_EQ(call("admin_enable", c.argument), "null");
    EXPECT_EQ(sent("socket"), strings{command(fields()
                                                  .s("admin_pwd")
                                                  .s("")
                                                  .b(c.no_credentials)
                                                  .s(c.password)
                                                  .s(c.domain)
                                                  .s(c.user)
                                                  .s("admin_pwd"))});
  }
}

// The chat line comes at once; the peer hears the request only once the
// socket runs, and never when it stops first.
TEST_F(options_test, a_request_waits_for_the_socket_to_run) {
  struct Case {
    std::string argument;
    bool runs;
    strings sent;
  };
  const Case cases[] = {
      {R"({"control":"true","best_quality":"true","high_speed":"true"})", true,
       {command(fields().s("show_desktop_control"))}},
      {R"({"high_speed":"true"})", true, {command(fields().s("show_desktop"))}},
      {R"({"control":"true"})", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    make();
    EXPECT_EQ(call("request", parsed(c.argument)), "null");
    EXPECT_TRUE(sent("socket").empty()) << "nothing before the socket runs";
    EXPECT_EQ(program_->notes().back(), "chat header=simple text=has requested desktop viewing. translate=true");
    if (c.runs) {
      socket_->set_running();
    } else {
      socket_->stop();
    }
    EXPECT_EQ(sent("socket"), c.sent);
  }
}

// Only the exact text "true" of the setting allows viewing or sharing;
// otherwise the local user is told, and nothing else happens.
TEST_F(options_test, viewing_and_sharing_need_the_users_permission) {
  socket_->set_running();
  desktop::seam_calls::clear();
  struct Case {
    std::string handler;
    std::string value;
    std::string log;
    std::string message;
  };
  const std::string view_denied = "You are not allowed to view remote desktop.";
  const std::string share_denied = "You are not allowed to share your desktop.";
  const Case cases[] = {
      {"request", "false", "desktop plugin features: viewing is disabled", view_denied},
      {"request", "TRUE", "desktop plugin features: viewing is disabled", view_denied},
      {"request", "", "desktop plugin features: viewing is disabled", view_denied},
      {"stream", "false", "desktop plugin features: streaming is disabled", share_denied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handler + " " + c.value);
    allow(c.handler == "request" ? "desktop.view" : "desktop.stream", c.value);
    message_->calls.clear();
    clear_sent();
    const size_t notes = program_->notes().size();
    vexa_testing::log_catcher log({"desktop plugin features"});
    EXPECT_EQ(call(c.handler, parsed(R"({"control":"true","best_quality":"true"})")), "null");
    EXPECT_EQ(log.snapshot(), strings{c.log});
    ASSERT_EQ(message_->calls.size(), 1u);
    EXPECT_EQ(message_->calls[0].rfind("message.async {\"text\":", 0), 0u) << message_->calls[0];
    EXPECT_NE(message_->calls[0].find(c.message), std::string::npos) << message_->calls[0];
    EXPECT_TRUE(sent("socket").empty());
    EXPECT_TRUE(sent("session").empty());
    EXPECT_EQ(program_->notes().size(), notes) << "no chat line";
    EXPECT_TRUE(desktop::seam_calls::noted().empty());
    EXPECT_EQ(session_->program_root().settings_get_string("desktop.view_quality"), "");
    allow(c.handler == "request" ? "desktop.view" : "desktop.stream", "true");
  }
}

// A socket whose session is gone sends nothing, and the handlers still
// answer.
TEST_F(options_test, a_disconnected_session_sends_nothing) {
  socket_->set_running();
  session_->disconnect();
  for (const char* name : {"request", "restart_enable", "req_reboot", "admin_enable", "set_whiteboard_timeout"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(name, parsed("{}")), "null");
  }
  EXPECT_TRUE(wire_.sent().empty());
}

// The resolution handlers are there with their flag only; unknown names
// reach nothing.
TEST_F(options_test, the_resolution_handlers_need_their_flag) {
  const strings names{"query_resolutions",       "query_resolutions.check", "change_resolution",
                      "change_resolution.check", "query_resolutions.local", "calculate_optimal_resolution"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    EXPECT_EQ(call(name, {}), "failed: no handler");
  }
  EXPECT_EQ(call("no_such_option", {}), "failed: no handler");

  vexa_testing::flag_switch on(k_resolution_flag, true);
  make();
  EXPECT_EQ(call("calculate_optimal_resolution", {}), "\"\"");
  EXPECT_EQ(call("no_such_option", {}), "failed: no handler");
}

TEST_F(options_test, the_optimal_resolution_fits_the_remote_monitor_into_the_local_one) {
  const std::string remote = R"({"name":"7","values":[{"w":1920,"h":1080},{"w":1280,"h":720},{"w":640,"h":360}]})";
  struct Case {
    std::string argument;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"local_monitor":{"w":1300,"h":800},"remote_monitor":)" + remote + "}",
       R"({"height":720,"name":"7","width":1280})"},
      {R"({"local_monitor":{"w":2000,"h":1200},"remote_monitor":)" + remote + "}",
       R"({"height":1080,"name":"7","width":1920})"},
      // A local screen at four times the density holds half the size.
      {R"({"method":"optimal_dpi","local_monitor":{"w":1300,"h":800,"scale":400},"remote_monitor":)" + remote + "}",
       R"({"height":360,"name":"7","width":640})"},
      {R"({"method":"other","local_monitor":{"w":1300,"h":800,"scale":400},"remote_monitor":)" + remote + "}",
       R"({"height":720,"name":"7","width":1280})"},
      {R"({"local_monitor":{"w":1300,"h":800},"remote_monitor":{"values":[{"w":1280,"h":720}]}})",
       R"({"height":720,"name":null,"width":1280})"},
      {R"({"local_monitor":{"w":1300,"h":800},"remote_monitor":{"values":[{"w":"wide"}]}})", "\"\""},
      {R"({"local_monitor":{"w":1300,"h":800}})", "\"\""},
      {R"({"method":1,"local_monitor":"x","remote_monitor":)" + remote + "}", "\"\""},
      {"[1,2]", "\"\""},
  };
  vexa_testing::flag_switch on(k_resolution_flag, true);
  make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(call("calculate_optimal_resolution", parsed(c.argument)), c.answer);
  }
}

// The first change keeps the screens as they were, for the stream runner
// to put back; later changes keep that first list.
TEST_F(options_test, the_first_resolution_change_saves_the_local_screens) {
  changing_screens screens;
  screens.local = parsed(R"([{"h":768,"name":"1","w":1024}])");
  const vexa::refc_obj<desktop_socket::options_state_callback> options(
      new desktop_socket::options_state_callback(socket_.raw(), screens));
  const plugin_abi::state_ref& node = session_->desktop_node();
  EXPECT_EQ(options->handle_callback("change_resolution", parsed(R"({"name":"1","w":800})")).to_javascript(), "1");
  EXPECT_EQ(node.get("local.resolutions").to_javascript(), R"([{"h":768,"name":"1","w":1024}])");
  screens.local = parsed(R"([{"h":600,"name":"1","w":800}])");
  EXPECT_EQ(options->handle_callback("change_resolution", parsed(R"({"name":"1","w":640})")).to_javascript(), "1");
  EXPECT_EQ(node.get("local.resolutions").to_javascript(), R"([{"h":768,"name":"1","w":1024}])");
  EXPECT_EQ(screens.changes, (strings{R"({"name":"1","w":800})", R"({"name":"1","w":640})"}));

  screens.fails = true;
  EXPECT_EQ(options->handle_callback("change_resolution", parsed("{}")).to_javascript(), "0");
  plugin::state_set(node, "local.resolutions", {});
  EXPECT_EQ(options->handle_callback("change_resolution", parsed("{}")).to_javascript(), "0");
  EXPECT_TRUE(node.get("local.resolutions").is_null()) << "a failed first change saves nothing";
}

// The peer's answers to the ".check" calls, which the session core carries.
TEST_F(options_test, the_check_handlers_answer_the_peers_answer) {
  vexa_testing::flag_switch on(k_resolution_flag, true);
  make();
  EXPECT_EQ(call("query_resolutions.check", parsed("{}")), "failed: no handler");
  const vexa::refc_obj<handler> remote(new handler);
  remote->m_node = session_->desktop_node();
  ASSERT_TRUE(remote->state_callback_add("query_resolutions.remote"));
  ASSERT_TRUE(remote->state_callback_add("change_resolution.remote"));
  remote->answer = parsed(R"([{"name":"5"}])");
  EXPECT_EQ(call("query_resolutions.check", parsed(R"({"all":1})")), R"([{"name":"5"}])");
  remote->answer = parsed("1");
  EXPECT_EQ(call("change_resolution.check", parsed(R"({"w":800})")), "1");
  remote->state_callback_clear();
  EXPECT_EQ(remote->calls, (strings{R"(query_resolutions.remote {"all":1})", R"(change_resolution.remote {"w":800})"}));
}

// On X the manager reports the screens, cannot list modes and cannot
// change them: the change answers 0 and saves nothing.
TEST_F(options_test, resolutions_on_an_x_display) {
  x11_testing::xvfb server("1024x768x24");
  ASSERT_TRUE(server.ready()) << server.errors();
  ::setenv("DISPLAY", server.display().c_str(), 1);
  vexa_testing::flag_switch on(k_resolution_flag, true);
  make();
  const std::string local = call("query_resolutions.local", {});
  EXPECT_EQ(local, vskr::resolution::manager().query_local().to_javascript());
  EXPECT_NE(local.find("\"w\":1024"), std::string::npos) << local;
  EXPECT_EQ(call("query_resolutions", {}), "failed: call not supported on mac");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(call("change_resolution", parsed(R"({"name":"1","w":800})")), "0");
  EXPECT_TRUE(session_->desktop_node().get("local.resolutions").is_null());
  ::unsetenv("DISPLAY");
}

}  // namespace
