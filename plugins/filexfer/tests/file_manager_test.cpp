#include "filexfer/file_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/files/fs.h"
#include "base/json/json_text.h"
#include "base/net-buffers/packet.h"
#include "support/audit_sink_standin.h"
#include "support/fm_session_standin.h"
#include "support/ft_sides.h"
#include "support/json_replies.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

using json_replies::json;
using json_replies::outcome;

constexpr char k_action_buttons[] = "2021-05-31 QUORLUMVAR-5782 change yes no dialogs to action based";
constexpr char k_translatable_notice[] =
    "2021-06-29 QUORLUMVAR-5807 make file manager audit level notice text translatable";
constexpr char k_notify_changed[] = "2021-07-15 QUORLUMVAR-5818 trigger refresh when remote changes fm permission";
constexpr char k_open_event_log[] = "2022-09-06 QUORLUMVAR-6099 open eventlog when fm is opened for first time";

std::string value_of(const ft_audit::record_values& values, const std::string& key) {
  for (const auto& [name, value] : values) {
    if (name == key) return value;
  }
  return "";
}

// Each record as "kind type state origin>target", and " status" for a final
// one.
std::vector<std::string> summaries(const vexa_abi::refc_obj<audit_sink_standin>& sink) {
  std::vector<std::string> lines;
  for (const auto& r : sink->records()) {
    std::string line = std::to_string(r.kind) + " " + value_of(r.fields, "type") + " " + value_of(r.fields, "state") +
                       " " + value_of(r.fields, "origin") + ">" + value_of(r.fields, "target");
    const std::string status = value_of(r.fields, "status");
    if (!status.empty()) line += " " + status;
    lines.push_back(line);
  }
  return lines;
}

// What the socket does with an "rpc" ioctl before the file manager sees it.
void deliver(ft_file::file_ops& ops, netbuf packet) {
  std::string field;
  vexa_packet<std::string>::pop(packet, field);
  EXPECT_EQ(field, "ioctl");
  vexa_packet<std::string>::pop(packet, field);
  EXPECT_EQ(field, "rpc");
  ops.receive(packet);
}

// One side's file manager: its session object, audit sink, audit object and
// the handlers on a real session's node.
struct fm_side {
  explicit fm_side(bool client) : state(client), session(new fm_session_standin(client)) {
    session->key = "file_manager_test." + std::to_string(++serial());
    audit = ft_audit::make_audit(sink.raw(), vexa::refc_obj<ft_common::v4_ifc>(session));
    ops = ft_file::alloc_file_ops(state.node(), vexa::refc_obj<ft_common::v4_ifc>(session), audit);
  }
  // Each side's packets go to the other's file manager, which they keep
  // while they are delivered.
  void link(fm_side& other) {
    session->set_peer([ops = other.ops](const netbuf& packet) { deliver(*ops, packet); });
    other.session->set_peer([ops = this->ops](const netbuf& packet) { deliver(*ops, packet); });
    peer = &other;
    other.peer = this;
  }

  // Work that the stop set going (refusals still being answered, a count
  // update of the history) holds the session object; the side ends once
  // that work is done, so none of it outlives the test.
  ~fm_side() {
    ops->stop();
    session->close();
    if (peer) {
      peer->session->set_peer({});
      peer->peer = nullptr;
    }
    ops.reset();
    audit.reset();
    EXPECT_TRUE(ft_sides::eventually([this] { return session->refc_count() == 1; }));
  }

  static int& serial() {
    static int count = 0;
    return count;
  }

  vexa::fut<quorjson::element> call(const std::string& name, const std::string& args) {
    return state.node().call(name, json(args));
  }

  ft_sides::side state;
  vexa_abi::refc_obj<audit_sink_standin> sink{new audit_sink_standin};
  vexa::refc_obj<fm_session_standin> session;
  vexa::refc_obj<ft_audit::audit_object> audit;
  vexa::refc_obj<ft_file::file_ops> ops;
  fm_side* peer = nullptr;
};

// The desk and the client, each side's packets delivered to the other.
class fm_pair_test : public testing::Test {
protected:
  fm_pair_test() { desk_.link(client_); }

  std::string list_remote() { return outcome(desk_.call("list.remote", R"({"n":")" + tree_.path() + R"(","c":10})")); }

  vexa_testing::temp_folder tree_;
  fm_side desk_{false};
  fm_side client_{true};
};

TEST_F(fm_pair_test, a_listing_of_the_peers_folder_is_audited_on_both_sides) {
  vexa_testing::write_file(tree_.file("f"), "12345");
  client_.session->skip_check = true;
  const std::string reply = list_remote();
  EXPECT_NE(reply.find(R"("f":[{"m_":)"), std::string::npos) << reply;
  EXPECT_NE(reply.find(R"("n":"f","s":5,"t":"f"}])"), std::string::npos) << reply;
  EXPECT_NE(reply.find(R"("status":200)"), std::string::npos) << reply;

  EXPECT_EQ(summaries(desk_.sink),
            (std::vector<std::string>{"2 list request desk>client", "2 list done desk>client 200"}));
  EXPECT_EQ(summaries(client_.sink),
            (std::vector<std::string>{"2 list request desk>client", "2 permission request desk>client",
                                      "2 permission grant desk>client", "1 manager open desk>client",
                                      "2 list done desk>client 200"}));
  // The notice texts name the operator as the one who acted.
  EXPECT_EQ(client_.sink->records()[3].notice, "tr:[]The operator opened the File Manager.");
  EXPECT_EQ(client_.sink->records()[4].notice, "tr:[]The operator viewed a directory.");

  // Only the first listing counts as opening the file manager; the grant is
  // stored, so no permission record either.
  list_remote();
  EXPECT_EQ(summaries(client_.sink).size(), 7u);
  EXPECT_EQ(summaries(client_.sink).back(), "2 list done desk>client 200");
  EXPECT_EQ(client_.session->consent, "true");
}

TEST_F(fm_pair_test, remote_calls_need_the_peers_request_support_and_send_nothing_without_it) {
  desk_.session->has_rpc = false;
  for (const char* name : {"list.remote", "rm.remote", "send_dest.remote", "message.remote", "permission.remote"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(outcome(desk_.call(name, "{}")),
              "error: " + vexa::exception::function("handle_callback_ex").description());
  }
  EXPECT_EQ(desk_.session->sent_count(), 0);
  EXPECT_TRUE(desk_.sink->records().empty());
}

TEST_F(fm_pair_test, local_commands_run_here_with_this_sides_settings) {
  struct Case {
    std::string name, args;
    bool list_enabled, send_enabled;
    std::string reply;
  };
  const std::string made = tree_.file("made");
  const Case cases[] = {
      {"mkdir", R"({"files":[")" + made + R"("]})", true, true, R"({"status":200})"},
      {"mkdir", R"({"files":[")" + made + R"("]})", true, true, R"({"status":409})"},
      {"rm", R"({"files":[")" + made + R"("]})", false, true, R"({"status":403})"},
      {"desktop_directory", "{}", true, true, R"({"path":"/home/u/Desktop","status":200})"},
      {"drop_location", "{}", false, true, R"({"status":403})"},
      {"send_dest", R"({"files":["/a"],"destination":"/b"})", true, false, R"({"status":403})"},
      {"send_dest", R"({"files":["/a"],"destination":"/b"})", true, true, R"({"status":200,"transfer":"1000000001"})"},
      {"permission", R"({"action":"other"})", true, true, R"({"description":"unknown cmd","status":500})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    desk_.session->set_feature("list", c.list_enabled);
    desk_.session->set_feature("send", c.send_enabled);
    EXPECT_EQ(outcome(desk_.call(c.name, c.args)), c.reply);
  }
  EXPECT_EQ(desk_.session->sent_count(), 0);
  // The local transfer's group is its request's; its start is not recorded
  // as done, its refusal as a cancel.
  const auto notes = desk_.session->noted();
  ASSERT_EQ(notes.size(), 1u);
  const auto records = desk_.sink->records();
  const auto started = std::find_if(records.begin(), records.end(), [&](const auto& r) {
    return value_of(r.fields, "type") == "transfer" &&
           notes[0].find("group=" + value_of(r.fields, "event_group_id")) != std::string::npos;
  });
  EXPECT_NE(started, records.end());
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const auto& r) { return value_of(r.fields, "state") == "cancel"; }),
            1);
}

TEST_F(fm_pair_test, a_transfer_asked_of_the_peer_carries_a_parked_key_of_its_own) {
  client_.session->skip_check = true;
  const std::string args = R"({"files":["/c/f"],"destination":"/d"})";
  EXPECT_EQ(outcome(desk_.call("send_dest.remote", args)), R"({"status":200,"transfer":"1000000001"})");
  EXPECT_EQ(outcome(desk_.call("send_dest.remote", args)), R"({"status":200,"transfer":"1000000001"})");

  const auto parked = desk_.session->noted();
  ASSERT_EQ(parked.size(), 2u);
  std::vector<std::string> started;
  for (const std::string& note : client_.session->noted()) {
    if (note.rfind("transfer ", 0) == 0) started.push_back(note);
  }
  ASSERT_EQ(started.size(), 2u);
  long long first_blob = 0;
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // "park blob_N id_M" on the desk, "... key=blob_N" on the client.
    const std::string blob = parked[i].substr(5, parked[i].find(' ', 5) - 5);
    ASSERT_EQ(blob.rfind("blob_", 0), 0u);
    if (i == 0) first_blob = std::stoll(blob.substr(5));
    EXPECT_EQ(std::stoll(blob.substr(5)), first_blob + static_cast<long long>(i));
    EXPECT_EQ(started[i].rfind("transfer /c/f => /d peer group=id_", 0), 0u) << started[i];
    EXPECT_NE(started[i].find(" key=" + blob), std::string::npos) << started[i];
  }
  // Quiet requests that succeed write only their request records.
  EXPECT_EQ(summaries(desk_.sink),
            (std::vector<std::string>{"2 transfer request desk>client", "2 transfer request desk>client"}));
}

TEST_F(fm_pair_test, the_peers_errors_and_unknown_commands_get_answers) {
  client_.session->skip_check = true;
  // The client's pages fail to show the message: the desk hears the reason.
  const auto reply = desk_.call("message.remote", R"({"text":"[output=html]<b>hi</b>","title":"[]T","n":3})");
  auto shown = client_.session->wait_shown(1);
  shown[0].set_exception(vexa::exception("no page"));
  EXPECT_EQ(outcome(reply), "error: remote error: no page");
  EXPECT_EQ(client_.session->shown(),
            std::vector<std::string>{json(R"({"n":3,"text":"&lt;b&gt;hi&lt;/b&gt;","title":"T"})").to_javascript() +
                                     " modal"});

  const auto answered = desk_.call("message.remote", R"({"text":"x"})");
  client_.session->wait_shown(2)[1].set(json(R"({"action":"ok"})"));
  EXPECT_EQ(outcome(answered), R"({"action":"ok"})");

  struct Case {
    std::string name;
    std::function<void(netbuf&)> fill;  // the request up to "req"
    std::string reply;                  // empty: none
    std::string logged;
  };
  const auto request = [](const std::string& command, bool with_args) {
    return [command, with_args](netbuf& packet) {
      if (with_args) json(R"({"files":["/x"]})").push(packet);
      vexa_packet<std::string>::push(packet, command);
      vexa_packet<unsigned long long>::push(packet, 77);
    };
  };
  const Case cases[] = {
      {"an unknown command", request("cp", true), R"({"description":"unknown cmd","status":500})",
       "error running rpc: "},
      {"a permission request of no action",
       [](netbuf& packet) {
         json(R"({"action":"what"})").push(packet);
         vexa_packet<std::string>::push(packet, "permission");
         vexa_packet<unsigned long long>::push(packet, 77);
       },
       R"({"description":"unknown cmd","status":500})",
       "error running rpc: invalid `action` parameter for `permission` cmd"},
      {"arguments cut short", request("rm", false), R"({"description":"unknown cmd","status":500})",
       "error running rpc: "},
      {"no call id", [](netbuf&) {}, "", "error running rpc: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> replies;
    client_.session->set_peer([&replies](const netbuf& packet) { replies.push_back(packet.to_string()); });
    vexa_testing::log_catcher log;
    netbuf packet;
    c.fill(packet);
    vexa_packet<std::string>::push(packet, "req");
    client_.ops->receive(packet);
    desk_.link(client_);
    if (c.reply.empty()) {
      EXPECT_TRUE(replies.empty());
    } else {
      ASSERT_EQ(replies.size(), 1u);
      netbuf answer = netbuf::from_string(replies[0]);
      std::string field;
      for (const char* expected : {"ioctl", "rpc", "res"}) {
        vexa_packet<std::string>::pop(answer, field);
        EXPECT_EQ(field, expected);
      }
      unsigned long long id = 0;
      vexa_packet<unsigned long long>::pop(answer, id);
      EXPECT_EQ(id, 77u);
      vexa_packet<std::string>::pop(answer, field);
      EXPECT_EQ(field, "");
      quorjson::element body;
      body.pop(answer, false);
      EXPECT_EQ(body.to_javascript(), c.reply);
    }
    const auto lines = log.snapshot();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.find(c.logged) != std::string::npos; }));
  }
}

TEST_F(fm_pair_test, a_reply_without_its_call_changes_nothing_and_stop_fails_what_waits) {
  // The client's user has not answered yet, so the listing waits.
  const auto waiting = desk_.call("list.remote", R"({"n":"/"})");
  auto dialog = client_.session->wait_shown(1);
  netbuf stray;
  json(R"({"status":200})").push(stray);
  vexa_packet<std::string>::push(stray, "");
  vexa_packet<unsigned long long>::push(stray, 4242);
  vexa_packet<std::string>::push(stray, "res");
  desk_.ops->receive(stray);
  EXPECT_EQ(waiting.status(), vexa::fut_pending);
  // Nor does a packet of a kind that is neither request nor reply.
  const int sent = desk_.session->sent_count();
  netbuf other;
  json(R"({"status":200})").push(other);
  vexa_packet<std::string>::push(other, "cmd");
  vexa_packet<unsigned long long>::push(other, 1);
  vexa_packet<std::string>::push(other, "other");
  desk_.ops->receive(other);
  EXPECT_EQ(waiting.status(), vexa::fut_pending);
  EXPECT_EQ(desk_.session->sent_count(), sent);

  desk_.ops->stop();
  EXPECT_EQ(outcome(waiting), R"({"description":"clearing","status":500})");
  EXPECT_EQ(summaries(desk_.sink).back(), "2 list done desk>client 500");
}

TEST_F(fm_pair_test, a_consent_still_asked_when_the_connection_ends_refuses) {
  const auto waiting = desk_.call("list.remote", R"({"n":"/"})");
  client_.session->wait_shown(1);
  client_.ops->stop();
  EXPECT_EQ(outcome(waiting), R"({"status":403})");
  EXPECT_EQ(summaries(client_.sink).back(), "2 list done desk>client 403");
  // Nothing was stored: the user made no choice.
  EXPECT_EQ(client_.session->consent, "");
}

TEST_F(fm_pair_test, requests_while_the_dialog_is_open_wait_for_its_one_answer) {
  for (const char* answer : {R"({"action":"yes"})", R"({"action":"no"})", R"({})", "failure"}) {
    SCOPED_TRACE(answer);
    const bool yes = std::string(answer) == R"({"action":"yes"})";
    fm_side desk(false);
    fm_side client(true);
    desk.link(client);
    std::vector<vexa::fut<quorjson::element>> replies;
    replies.push_back(desk.call("list.remote", R"({"n":")" + tree_.path() + R"("})"));
    auto dialog = client.session->wait_shown(1);
    replies.push_back(desk.call("mkdir.remote", R"({"files":[")" + tree_.file("m") + R"("]})"));
    replies.push_back(desk.call("desktop_directory.remote", "{}"));
    ASSERT_TRUE(ft_sides::eventually([&] { return summaries(client.sink).size() == 6; }));
    if (std::string(answer) == "failure") {
      dialog[0].set_exception(vexa::exception("gone"));
    } else {
      dialog[0].set(json(answer));
    }
    for (auto& reply : replies)
      EXPECT_NE(outcome(reply).find(yes ? R"("status":200)" : R"("status":403)"), std::string::npos);
    EXPECT_EQ(client.session->shown().size(), 1u);
    const auto lines = summaries(client.sink);
    const std::string decision = yes ? "2 permission grant desk>client" : "2 permission deny desk>client";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "2 permission request desk>client"), 3);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), decision), 3);
    EXPECT_EQ(vexa::file_exists(tree_.file("m")), yes);
    EXPECT_EQ(client.session->consent, std::string(answer) == "failure" ? "" : (yes ? "true" : "false"));
    std::filesystem::remove_all(tree_.file("m"));
  }
}

TEST_F(fm_pair_test, permission_settings_decide_without_a_dialog) {
  struct Case {
    std::string name;
    bool list_enabled, skip_check;
    std::string stored_before;
    std::string status, stored_after;
    std::vector<std::string> records;
  };
  const Case cases[] = {
      {"file manager disabled",
       false,
       true,
       "",
       "403",
       "false",
       {"2 list request desk>client", "2 permission request desk>client", "2 permission deny desk>client",
        "2 list done desk>client 403"}},
      {"check skipped",
       true,
       true,
       "",
       "200",
       "true",
       {"2 list request desk>client", "2 permission request desk>client", "2 permission grant desk>client",
        "1 manager open desk>client", "2 list done desk>client 200"}},
      {"refused before",
       true,
       false,
       "false",
       "403",
       "false",
       {"2 list request desk>client", "2 list done desk>client 403"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fm_side desk(false);
    fm_side client(true);
    desk.link(client);
    client.session->set_feature("list", c.list_enabled);
    client.session->skip_check = c.skip_check;
    client.session->consent = c.stored_before;
    const std::string reply = outcome(desk.call("list.remote", R"({"n":")" + tree_.path() + R"("})"));
    EXPECT_NE(reply.find(R"("status":)" + c.status), std::string::npos) << reply;
    EXPECT_EQ(client.session->consent, c.stored_after);
    EXPECT_EQ(summaries(client.sink), c.records);
    EXPECT_TRUE(client.session->shown().empty());
  }
}

TEST_F(fm_pair_test, after_a_revoke_only_a_forced_request_asks_again) {
  EXPECT_EQ(outcome(client_.call("permission", R"({"action":"grant"})")), R"({"status":200})");
  EXPECT_NE(list_remote().find(R"("status":200)"), std::string::npos);
  EXPECT_EQ(outcome(client_.call("permission", R"({"action":"revoke"})")), R"({"status":200})");
  EXPECT_NE(list_remote().find(R"("status":403)"), std::string::npos);
  EXPECT_TRUE(client_.session->shown().empty());

  const auto asked = desk_.call("permission.remote", R"({"action":"request"})");
  auto dialog = client_.session->wait_shown(1);
  // A second forced request while the dialog is open shows no second one.
  const auto again = desk_.call("permission.remote", R"({"action":"request"})");
  dialog[0].set(json(R"({"action":"yes"})"));
  EXPECT_EQ(outcome(asked), R"({"granted":1,"status":200})");
  EXPECT_EQ(outcome(again), R"({"granted":1,"status":200})");
  EXPECT_EQ(client_.session->shown().size(), 1u);
  EXPECT_NE(list_remote().find(R"("status":200)"), std::string::npos);

  const auto records = summaries(client_.sink);
  EXPECT_EQ(std::count(records.begin(), records.end(), "2 permission grant client>client 200"), 1);
  EXPECT_EQ(std::count(records.begin(), records.end(), "2 permission revoke client>client 200"), 1);
}

TEST_F(fm_pair_test, the_peer_hears_of_a_changed_consent_only_with_the_flag) {
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on);
    const vexa_testing::flag_switch flag(k_notify_changed, on);
    const std::string reply =
        outcome(desk_.call("permission.remote", R"({"action":"notify_changed","permission":"true"})"));
    EXPECT_EQ(reply, on ? R"({"status":200})" : R"({"description":"unknown cmd","status":500})");
  }
  EXPECT_EQ(client_.session->noted(), std::vector<std::string>{"managed_by_me true"});
}

TEST_F(fm_pair_test, the_consent_dialog_says_what_is_logged_when_the_level_and_a_link_allow) {
  const std::string long_text =
      " would like to manage your files. All File Manager actions and file transfer related "
      "metadata will be logged. <a _TC=\"link1\" href=\"";
  struct Case {
    bool client;
    int level;
    std::string link;
    bool translatable, action_buttons;
    std::string text, yes;
  };
  const Case cases[] = {
      {true, 2, "https://help/x", true, true,
       "tr:[output=html]The operator" + long_text + "https://help/x\">Learn more</a>", "tr:Allow"},
      {false, 2, "https://help/y", false, false,
       "tr:[output=html]The client" + long_text + "https://help/y\">Learn more</a>", "tr:Approve"},
      {true, 1, "https://help/x", true, true, "tr:[output=html]The operator would like to manage your files.",
       "tr:Allow"},
      {false, 2, "", true, true, "tr:[output=html]The client would like to manage your files.", "tr:Allow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const vexa_testing::flag_switch notice(k_translatable_notice, c.translatable);
    const vexa_testing::flag_switch buttons(k_action_buttons, c.action_buttons);
    fm_side asking(!c.client);
    fm_side asked(c.client);
    asking.link(asked);
    asked.sink->level_now = c.level;
    asked.session->link = c.link;
    const auto reply = asking.call("list.remote", R"({"n":"/"})");
    auto dialog = asked.session->wait_shown(1);
    quorjson::element expected;
    expected["buttons"].make_string() = "yes|no";
    expected["text"].make_string() = c.text;
    expected["title"].make_string() = "tr:[]Permissions";
    expected["titlesForButtons.yes"].make_string() = c.yes;
    expected["titlesForButtons.no"].make_string() = "tr:Deny";
    EXPECT_EQ(asked.session->shown(), std::vector<std::string>{expected.to_javascript() + " modal"});
    EXPECT_EQ(asked.session->noted(), std::vector<std::string>{"topic file-transfer-audit-level"});
    dialog[0].set(json(R"({"action":"no"})"));
    EXPECT_NE(outcome(reply).find(R"("status":403)"), std::string::npos);
  }
}

TEST_F(fm_pair_test, the_first_listing_opens_the_event_log_with_the_flag) {
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on);
    const vexa_testing::flag_switch flag(k_open_event_log, on);
    fm_side desk(false);
    fm_side client(true);
    desk.link(client);
    client.session->consent = "true";
    outcome(desk.call("list.remote", R"({"n":"/"})"));
    EXPECT_TRUE(client.session->history_opened);
    EXPECT_EQ(client.session->noted(), on ? std::vector<std::string>{"history view open"} : std::vector<std::string>{});
  }
}

TEST_F(fm_pair_test, the_history_is_paged_for_the_pages) {
  client_.session->skip_check = true;
  list_remote();
  const std::string page = outcome(desk_.call("audit.history", R"({"from":1})"));
  EXPECT_NE(page.find(R"("state":"done")"), std::string::npos) << page;
  EXPECT_NE(page.find(R"("total":2)"), std::string::npos) << page;
  EXPECT_EQ(outcome(desk_.call("audit.history", R"({"from":2})")), "null");
}

}  // namespace
