#include "qml_lumvar/session/session_options.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/core/exception.h"
#include "base/core/object.h"
#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/fut.h"
#include "base/threads/time.h"
#include "common/plugin-host/plugin_host.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "common/session/control_rpc.h"
#include "gui_session_world.h"
#include "qml_lumvar/session/gui_session.h"
#include "rpc_server_end.h"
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

// The server end of the session's control RPC: records each call as its
// function code and argument bytes and answers each code from the test's
// script (a code without a reply is refused).
class scripted_server final : public rpc_server_end {
public:
  explicit scripted_server(std::map<long long, netbuf> replies) : replies_(std::move(replies)) {}
  strings calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

protected:
  netbuf answer(long long code, const netbuf& arguments) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::to_string(code) + " " + vexa_testing::hex(arguments.to_string()));
    const auto found = replies_.find(code);
    if (found != replies_.end()) return found->second;
    netbuf refused;
    vexa_packet<std::string>::push(refused, "refused");
    vexa_packet<long>::push(refused, quor::control_rpc::E_NOT_ALLOWED);
    vexa_packet<long>::push(refused, 1);
    return refused;
  }

private:
  std::mutex mutex_;
  std::map<long long, netbuf> replies_;
  strings calls_;
};

constexpr long long k_server_list = 27;
constexpr long long k_email = 44;
constexpr long long k_resume_template = 54;

netbuf resume_template(bool published) {
  return value_reply([&](netbuf& nested) {
    vexa_packet<bool>::push(nested, published);
    vexa_packet<std::string>::push(nested, "https://link.example/r");
  });
}

netbuf email_texts() {
  return value_reply([](netbuf& nested) {
    vexa_packet<std::string>::push(nested, "Join me");
    vexa_packet<std::string>::push(nested, "join in html");
    vexa_packet<std::string>::push(nested, "join");
  });
}

// The server's list as it sends it, without a nested packet: read from
// the end, count first.
netbuf server_names(const strings& names) {
  netbuf reply;
  for (auto name = names.rbegin(); name != names.rend(); ++name) vexa_packet<std::string>::push(reply, *name);
  vexa_packet<unsigned int>::push(reply, static_cast<unsigned int>(names.size()));
  vexa_packet<long>::push(reply, 3);
  return reply;
}

// A call to the resume template as recorded: the value when one is set,
// then the template's false flag.
std::string resume_call(std::optional<int> value) {
  netbuf args;
  if (value) vexa_packet<int>::push(args, *value);
  vexa_packet<bool>::push(args, false);
  return std::to_string(k_resume_template) + " " + vexa_testing::hex(args.to_string());
}

std::string email_call(const std::string& kind) {
  netbuf args;
  if (!kind.empty()) vexa_packet<std::string>::push(args, kind);
  return std::to_string(k_email) + " " + vexa_testing::hex(args.to_string());
}

// The pages' transfer commands work on the resume template of a desk
// session's server; its answers come back as the page reads them.
TEST(SessionOptions, TheTransferCommandsAskTheServerForTheResumeTemplate) {
  const std::string email = R"({"body":"join","htmlbody":"join in html","subject":"Join me"})";
  const std::string no_email = R"({"body":"","htmlbody":"","subject":""})";
  struct Case {
    const char* name;
    bool client;
    const char* command;
    const char* argument;
    std::map<long long, netbuf> replies;
    std::string result;
    strings calls;
    const char* published;  // "resume_rights_published" afterwards
  };
  const Case cases[] = {
      {"publish", false, "transfer", "0", {{k_resume_template, resume_template(false)}},
       R"("https://link.example/r")", {resume_call(std::nullopt), resume_call(1)}, "true"},
      {"no argument publishes", false, "transfer", "null", {{k_resume_template, resume_template(false)}},
       R"("https://link.example/r")", {resume_call(std::nullopt), resume_call(1)}, "true"},
      {"the text false publishes", false, "transfer", R"("false")", {{k_resume_template, resume_template(false)}},
       R"("https://link.example/r")", {resume_call(std::nullopt), resume_call(1)}, "true"},
      {"withdraw", false, "transfer", "1", {{k_resume_template, resume_template(true)}},
       R"("https://link.example/r")", {resume_call(std::nullopt), resume_call(0)}, "false"},
      {"withdraw by the text true", false, "transfer", R"("true")", {{k_resume_template, resume_template(true)}},
       R"("https://link.example/r")", {resume_call(std::nullopt), resume_call(0)}, "false"},
      {"transfer refused", false, "transfer", "0", {}, R"("")", {resume_call(std::nullopt)}, ""},
      {"transfer on the client", true, "transfer", "0", {{k_resume_template, resume_template(false)}}, R"("")", {},
       ""},
      {"status published", false, "check_transfer_status", "null", {{k_resume_template, resume_template(true)}}, "1",
       {resume_call(std::nullopt)}, ""},
      {"status not published", false, "check_transfer_status", "null",
       {{k_resume_template, resume_template(false)}}, "0", {resume_call(std::nullopt)}, ""},
      {"status refused", false, "check_transfer_status", "null", {}, "0", {resume_call(std::nullopt)}, ""},
      {"status on the client", true, "check_transfer_status", "null", {{k_resume_template, resume_template(true)}},
       "0", {}, ""},
      {"e-mail of a transfer publishes first", false, "request_email_template", R"("transfer")",
       {{k_resume_template, resume_template(false)}, {k_email, email_texts()}}, email,
       {resume_call(std::nullopt), resume_call(1), email_call("transfer")}, "true"},
      {"e-mail of an attach publishes first", false, "request_email_template", R"("attach")",
       {{k_resume_template, resume_template(false)}, {k_email, email_texts()}}, email,
       {resume_call(std::nullopt), resume_call(1), email_call("attach")}, "true"},
      {"e-mail of a transfer whose template is refused", false, "request_email_template", R"("transfer")",
       {{k_email, email_texts()}}, email, {resume_call(std::nullopt), email_call("transfer")}, ""},
      {"e-mail of another kind", false, "request_email_template", R"("invite")",
       {{k_resume_template, resume_template(false)}, {k_email, email_texts()}}, email, {email_call("invite")}, ""},
      {"e-mail of no kind", false, "request_email_template", "7", {{k_email, email_texts()}}, email,
       {email_call("")}, ""},
      {"e-mail refused", false, "request_email_template", R"("invite")", {}, no_email, {email_call("invite")}, ""},
      {"e-mail on the client", true, "request_email_template", R"("transfer")", {{k_email, email_texts()}}, "{}", {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa::object<cb> s = make_session(c.client);
    auto* server = new scripted_server(c.replies);  // owned by the RPC's transport
    {
      vexa::rec_lock lock(s->m_lock);
      s->m_session_type = c.client ? quor_lumvar::session::SESSION_CLIENT : quor_lumvar::session::SESSION_DESK;
      s->m_control_rpc = control_rpc_on(server);
    }
    EXPECT_EQ(outcome(s->state_node().call(c.command, parsed(c.argument), false)), c.result);
    EXPECT_EQ(server->calls(), c.calls);
    EXPECT_EQ(text_at(*s, "resume_rights_published"), c.published);
    EXPECT_TRUE(release_and_wait(s));
  }
}

TEST(SessionOptions, TheServerListPutsTheAddressConnectedToBeforeTheServersOwn) {
  vexa_testing::flag_switch address(k_address_flag, false);
  vexa::object<cb> s = make_session(false);
  auto* server = new scripted_server({{k_server_list, server_names({"a.example:443", "b.example"})}});
  {
    vexa::rec_lock lock(s->m_lock);
    s->m_control_rpc = control_rpc_on(server);
  }
  s->state_node().set_string("connect_params.original", "relay.example:443");
  EXPECT_EQ(outcome(s->state_node().call("server_get", {}, false)), R"(["relay.example","a.example:443","b.example"])");
  EXPECT_EQ(server->calls(), strings{std::to_string(k_server_list) + " "});
  EXPECT_TRUE(release_and_wait(s));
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
