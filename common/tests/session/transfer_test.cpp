// The desk session's transfer templates and its e-mail invitation
// template, against a server end that records every call's function and
// arguments and answers from the test's script.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "../support/core_session.h"
#include "base/core/object.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "base/rpc/rpc_wrapper.h"
#include "base/rpc/rpt_transport.h"
#include "common/session/control_rpc.h"
#include "common/session/session.h"
#include "common/session/transfer_template.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

using quor_lumvar::session;
using quor_lumvar::TransferTemplate;
using vexa_testing::hex;

bool start_session_layer() {
  static const bool started = [] {
    session::startup(nullptr);
    return true;
  }();
  return started;
}

// One call as the server saw it: the function code and the bytes of the
// arguments.
struct call {
  long long code;
  std::string args;
  bool operator==(const call& other) const { return code == other.code && args == other.args; }
};

std::ostream& operator<<(std::ostream& out, const call& c) { return out << c.code << " [" << hex(c.args) << "]"; }

// The server end of "QUORRPC". Each function code has a queue of replies;
// the last one answers every further call. A code without replies gets a
// general error.
class template_server : public rpc_server_end {
public:
  void script(long long code, std::vector<netbuf> replies) { replies_[code] = std::move(replies); }
  std::vector<call> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

protected:
  netbuf answer(long long code, const netbuf& arguments) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({code, arguments.to_string()});
    std::vector<netbuf>& queue = replies_[code];
    if (queue.empty()) {
      netbuf failure;
      vexa_packet<long>::push(failure, quor::control_rpc::E_ERROR);
      vexa_packet<long>::push(failure, 1);
      return failure;
    }
    const netbuf reply = queue.front();
    if (queue.size() > 1) queue.erase(queue.begin());
    return reply;
  }

private:
  std::mutex mutex_;
  std::map<long long, std::vector<netbuf>> replies_;
  std::vector<call> calls_;
};

// The template's answer: published (when the server says), then its text.
netbuf template_reply(const std::string& text, std::optional<bool> published) {
  return value_reply([&](netbuf& nested) {
    if (published) vexa_packet<bool>::push(nested, *published);
    vexa_packet<std::string>::push(nested, text);
  });
}

netbuf failure_reply() {
  netbuf reply;
  vexa_packet<std::string>::push(reply, "refused");
  vexa_packet<long>::push(reply, quor::control_rpc::E_NOT_ALLOWED);
  vexa_packet<long>::push(reply, 1);
  return reply;
}

constexpr long long k_resume = 54;
constexpr long long k_attach = 61;
constexpr long long k_email = 44;

long long code_of(TransferTemplate t) { return t == TransferTemplate::RESUME ? k_resume : k_attach; }

// The arguments of a template call: the value when one is set, and for the
// resume template a false flag after it.
call template_call(TransferTemplate t, std::optional<int> value) {
  netbuf args;
  if (value) vexa_packet<int>::push(args, *value);
  if (t == TransferTemplate::RESUME) vexa_packet<bool>::push(args, false);
  return {code_of(t), args.to_string()};
}

class transfer : public core_session::session_fixture<start_session_layer> {
protected:
  // A session of the given type whose control RPC reaches a new server.
  vexa::object<core_session::recording_session> session_of(int type) {
    vexa::object<core_session::recording_session> s = initialised_session(type == session::SESSION_CLIENT);
    server = new template_server;
    vexa::rec_lock lock(s->m_lock);
    s->m_session_type = type;
    s->m_control_rpc = control_rpc_on(server);
    return s;
  }

  // Owned by the transport of the latest session's control RPC.
  template_server* server = nullptr;
};

TEST_F(transfer, status_of_a_template) {
  struct Case {
    const char* name;
    int session_type;
    TransferTemplate t;
    std::vector<netbuf> replies;
    bool published_before;
    bool answered;
    bool published;
    bool called;
  };
  const Case cases[] = {
      {"resume published", session::SESSION_DESK, TransferTemplate::RESUME, {template_reply("link", true)}, false, true,
       true, true},
      {"resume not published", session::SESSION_DESK, TransferTemplate::RESUME, {template_reply("link", false)}, true,
       true, false, true},
      {"resume without the flag keeps true", session::SESSION_DESK, TransferTemplate::RESUME,
       {template_reply("link", std::nullopt)}, true, true, true, true},
      {"resume without the flag keeps false", session::SESSION_DESK, TransferTemplate::RESUME,
       {template_reply("link", std::nullopt)}, false, true, false, true},
      {"attach published", session::SESSION_DESK, TransferTemplate::ATTACH, {template_reply("attach", true)}, false,
       true, true, true},
      {"attach without the flag is broken", session::SESSION_DESK, TransferTemplate::ATTACH,
       {template_reply("attach", std::nullopt)}, true, false, false, true},
      {"empty template text", session::SESSION_DESK, TransferTemplate::RESUME, {template_reply("", true)}, true, false,
       false, true},
      {"server refuses", session::SESSION_DESK, TransferTemplate::ATTACH, {failure_reply()}, true, false, false, true},
      {"client session", session::SESSION_CLIENT, TransferTemplate::RESUME, {template_reply("link", true)}, true, false,
       false, false},
      {"session of no type yet", session::SESSION_UNK, TransferTemplate::ATTACH, {template_reply("link", true)}, true,
       false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa::object<core_session::recording_session> s = session_of(c.session_type);
    server->script(code_of(c.t), c.replies);
    bool published = c.published_before;
    EXPECT_EQ(s->check_transfer_status(published, c.t), c.answered);
    EXPECT_EQ(published, c.published);
    if (c.called) {
      EXPECT_EQ(server->calls(), (std::vector<call>{template_call(c.t, std::nullopt)}));
    } else {
      EXPECT_TRUE(server->calls().empty());
    }
  }
}

TEST_F(transfer, template_values_outside_the_two_are_refused_without_a_call) {
  vexa::object<core_session::recording_session> s = session_of(session::SESSION_DESK);
  server->script(k_resume, {template_reply("link", true)});
  server->script(k_attach, {template_reply("link", true)});
  for (const int value : {2, -1, 1000}) {
    SCOPED_TRACE(value);
    vexa_testing::log_catcher log({"quorlumvar: "});
    bool published = true;
    EXPECT_FALSE(s->check_transfer_status(published, static_cast<TransferTemplate>(value)));
    EXPECT_TRUE(published);
    EXPECT_EQ(s->transfer_action(false, static_cast<TransferTemplate>(value)), "");
    EXPECT_EQ(log.lines, (std::vector<std::string>(2, "quorlumvar: invalid template argument provided")));
  }
  EXPECT_TRUE(server->calls().empty());
  EXPECT_EQ(config->get("resume_rights_published"), "");
  EXPECT_EQ(config->get("attach_rights_published"), "");
}

TEST_F(transfer, publishing_and_withdrawing) {
  struct Case {
    const char* name;
    int session_type;
    TransferTemplate t;
    bool withdraw;
    std::vector<netbuf> replies;
    const char* text;
    std::vector<std::optional<int>> values;  // the calls: nullopt queries
    const char* stored;                      // the published key afterwards
  };
  const Case cases[] = {
      {"publish resume", session::SESSION_DESK, TransferTemplate::RESUME, false, {template_reply("link", false)}, "link",
       {std::nullopt, 1}, "true"},
      {"publish attach already published", session::SESSION_DESK, TransferTemplate::ATTACH, false,
       {template_reply("attach", true)}, "attach", {std::nullopt, 1}, "true"},
      {"withdraw published resume", session::SESSION_DESK, TransferTemplate::RESUME, true,
       {template_reply("link", true)}, "link", {std::nullopt, 0}, "false"},
      {"withdraw published attach", session::SESSION_DESK, TransferTemplate::ATTACH, true,
       {template_reply("attach", true)}, "attach", {std::nullopt, 0}, "false"},
      // Nothing to withdraw: the rights must not get published on the way.
      {"withdraw unpublished attach", session::SESSION_DESK, TransferTemplate::ATTACH, true,
       {template_reply("attach", false)}, "attach", {std::nullopt}, "false"},
      {"withdraw resume without the flag", session::SESSION_DESK, TransferTemplate::RESUME, true,
       {template_reply("link", std::nullopt)}, "link", {std::nullopt}, "false"},
      {"empty template text", session::SESSION_DESK, TransferTemplate::RESUME, false, {template_reply("", false)}, "",
       {std::nullopt}, ""},
      {"query refused", session::SESSION_DESK, TransferTemplate::ATTACH, false, {failure_reply()}, "", {std::nullopt},
       ""},
      {"setting refused keeps the text", session::SESSION_DESK, TransferTemplate::RESUME, false,
       {template_reply("link", false), failure_reply()}, "link", {std::nullopt, 1}, ""},
      {"client session", session::SESSION_CLIENT, TransferTemplate::RESUME, false, {template_reply("link", false)}, "",
       {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config = quor_lumvar::configuration_create_session(std::string("transfer_") + std::to_string(&c - cases));
    vexa::object<core_session::recording_session> s = session_of(c.session_type);
    server->script(code_of(c.t), c.replies);
    EXPECT_EQ(s->transfer_action(c.withdraw, c.t), c.text);
    std::vector<call> expected;
    for (const std::optional<int>& value : c.values) expected.push_back(template_call(c.t, value));
    EXPECT_EQ(server->calls(), expected);
    const char* key = c.t == TransferTemplate::RESUME ? "resume_rights_published" : "attach_rights_published";
    const char* other = c.t == TransferTemplate::RESUME ? "attach_rights_published" : "resume_rights_published";
    EXPECT_EQ(config->get(key), c.stored);
    EXPECT_EQ(config->get(other), "");
  }
}

TEST_F(transfer, email_template) {
  const netbuf texts = value_reply([](netbuf& nested) {
    vexa_packet<std::string>::push(nested, "Join my session");
    vexa_packet<std::string>::push(nested, "<p>Join</p>");
    vexa_packet<std::string>::push(nested, "Join");
  });
  const netbuf short_texts = value_reply([](netbuf& nested) { vexa_packet<std::string>::push(nested, "Join"); });
  netbuf name_args;
  vexa_packet<std::string>::push(name_args, "invite");
  using members = std::map<std::string, std::string>;
  const members empty_members = {{"body", ""}, {"htmlbody", ""}, {"subject", ""}};
  struct Case {
    const char* name;
    int session_type;
    std::string template_name;
    std::vector<netbuf> replies;
    members expected;
    std::vector<call> calls;
  };
  const Case cases[] = {
      {"named template", session::SESSION_DESK, "invite", {texts},
       {{"body", "Join"}, {"htmlbody", "<p>Join</p>"}, {"subject", "Join my session"}},
       {{k_email, name_args.to_string()}}},
      {"default template sends no argument", session::SESSION_DESK, "", {texts},
       {{"body", "Join"}, {"htmlbody", "<p>Join</p>"}, {"subject", "Join my session"}},
       {{k_email, ""}}},
      {"refused", session::SESSION_DESK, "invite", {failure_reply()}, empty_members,
       {{k_email, name_args.to_string()}}},
      {"reply too short for three texts", session::SESSION_DESK, "", {short_texts}, empty_members, {{k_email, ""}}},
      {"client session", session::SESSION_CLIENT, "invite", {texts}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa::object<core_session::recording_session> s = session_of(c.session_type);
    server->script(k_email, c.replies);
    EXPECT_EQ(s->request_email_template(c.template_name), c.expected);
    EXPECT_EQ(server->calls(), c.calls);
  }
}

TEST_F(transfer, without_a_control_rpc_the_calls_fail_quietly) {
  vexa::object<core_session::recording_session> s = session_of(session::SESSION_DESK);
  {
    vexa::rec_lock lock(s->m_lock);
    s->m_control_rpc = vexa::object<quor::control_rpc>();
  }
  bool published = true;
  EXPECT_FALSE(s->check_transfer_status(published, TransferTemplate::RESUME));
  EXPECT_FALSE(published);
  EXPECT_EQ(s->transfer_action(false, TransferTemplate::ATTACH), "");
  EXPECT_EQ(s->request_email_template("invite"),
            (std::map<std::string, std::string>{{"body", ""}, {"htmlbody", ""}, {"subject", ""}}));
  EXPECT_EQ(config->get("attach_rights_published"), "");
}

}  // namespace
