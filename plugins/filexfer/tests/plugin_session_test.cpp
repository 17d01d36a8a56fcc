#include "filexfer/plugin_session.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/files/fs.h"
#include "base/json/json.h"
#include "base/net-buffers/packet.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "support/ft_sides.h"
#include "support/run_harness.h"
#include "testing/flag_switch.h"

namespace {

using ft_sides::text;
using run_harness::recording_handlers;

constexpr char k_modal[] = "2021-10-15 QUORLUMVAR-5881 make file dialogs session modal";
constexpr char k_refresh[] = "2021-07-15 QUORLUMVAR-5818 trigger refresh when remote changes fm permission";
constexpr char k_restart[] = "2020-11-20 QUORLUMVAR-5592 cancel active tranfers when remote restarts";
constexpr char k_status_check[] = "2020-12-01 QUORLUMVAR-5599 check system disabled checks win session status";

// One side's connection with its session object and handlers on the
// session's state.
class plugin_session_test : public ::testing::Test {
protected:
  plugin_session_test() {
    // The test's handlers take the names the file manager would serve.
    ft::engine_seams seams;
    seams.make_file_ops = [](ft::transfer_session&, const vexa::refc_obj<ft_common::v4_impl>&) {
      return vexa::refc_obj<ft_file::file_ops>();
    };
    ft::install_engine_seams(std::move(seams));
    side_.open();
    object_ = ft_common::make_v4_session_object(vexa::refc_obj<ft::transfer_session>(&side_.transfer_session()));
    handlers_->m_node = side_.root();
    for (const char* name : {"filexfer.message.remote", "filexfer.message.async", "message.async", "get_topic_link",
                             "filexfer.permission.remote"}) {
      handlers_->state_callback_add(name);
    }
  }
  ~plugin_session_test() override {
    handlers_->state_callback_clear();
    object_.reset();
    side_.stop();
    ft::install_engine_seams({});
  }

  std::string node_text(const std::string& path) { return side_.node().get(path).to_javascript(); }

  ft_sides::side side_{true};
  vexa::refc_obj<ft_common::v4_impl> object_;
  vexa::refc_obj<recording_handlers> handlers_{new recording_handlers};
};

TEST_F(plugin_session_test, features_follow_the_list_setting_and_the_permissions) {
  struct Case {
    const char* name;
    const char* list_setting;  // null: not set
    int send;
    int recv;
    std::vector<bool> expected;  // list, send, recv, other
  };
  // Only the exact text turns the file manager on; the store reads 1 back
  // as "true".
  const Case cases[] = {
      {"list on, send only", "true", 1, 0, {true, true, false, false}},
      {"list as True", "True", 0, 1, {false, false, true, false}},
      {"list as 1", "1", 0, 0, {true, false, false, false}},
      {"list off", "false", 1, 1, {false, true, true, false}},
      {"list as no", "no", 1, 1, {false, true, true, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(side_.set_setting("filexfer.list", text(c.list_setting)));
    side_.node().set_int("permissions.send", c.send);
    side_.node().set_int("permissions.recv", c.recv);
    const std::vector<bool> found{object_->feature_enabled("list"), object_->feature_enabled("send"),
                                  object_->feature_enabled("recv"), object_->feature_enabled("view")};
    EXPECT_EQ(found, c.expected);
  }
}

TEST_F(plugin_session_test, managed_by_me_is_written_only_when_it_changes) {
  struct Case {
    const char* name;
    const char* stored;  // null: nothing
    bool set;
    std::string after;
  };
  const Case cases[] = {
      {"false while empty", nullptr, false, "null"},
      {"true while empty", nullptr, true, "\"true\""},
      {"true while true", "true", true, "\"true\""},
      {"false while true", "true", false, "\"false\""},
      {"false while something else", "yes", false, "\"yes\""},
      {"true while something else", "yes", true, "\"true\""},
  };
  constexpr char path[] = "permissions.remote_files_managed_by_me";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plugin::state_set(side_.node(), path, c.stored ? text(c.stored) : quorjson::element());
    object_->set_managed_by_me(c.set);
    EXPECT_EQ(node_text(path), c.after);
  }
}

TEST_F(plugin_session_test, managed_remotely_is_stored_told_and_read_back) {
  for (const bool refresh : {true, false}) {
    SCOPED_TRACE(refresh);
    const vexa_testing::flag_switch flag(k_refresh, refresh);
    const size_t before = handlers_->calls("filexfer.permission.remote").size();
    EXPECT_TRUE(object_->set_managed_remotely(true));
    EXPECT_EQ(node_text("permissions.files_managed_remotely"), "\"true\"");
    EXPECT_FALSE(object_->set_managed_remotely(false));
    EXPECT_EQ(node_text("permissions.files_managed_remotely"), "\"false\"");
    const std::vector<std::string> calls = handlers_->calls("filexfer.permission.remote");
    if (refresh) {
      ASSERT_EQ(calls.size(), before + 2);
      EXPECT_EQ(calls[before], R"({"action":"notify_changed","permission":"true"})");
      EXPECT_EQ(calls[before + 1], R"({"action":"notify_changed","permission":"false"})");
    } else {
      EXPECT_EQ(calls.size(), before);
    }
  }
  struct Case {
    const char* stored;  // null: nothing
    bool managed;
    bool is_set;
  };
  const Case cases[] = {{nullptr, false, false}, {"true", true, true}, {"True", false, true}, {"false", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "nothing");
    plugin::state_set(side_.node(), "permissions.files_managed_remotely",
                      c.stored ? text(c.stored) : quorjson::element());
    bool is_set = !c.is_set;
    EXPECT_EQ(object_->managed_remotely(is_set), c.managed);
    EXPECT_EQ(is_set, c.is_set);
  }
}

TEST_F(plugin_session_test, messages_go_to_the_peer_the_session_modal_or_the_plugins_handler) {
  struct Case {
    bool to_peer;
    bool modal;
    bool modal_flag;
    const char* handler;
  };
  const Case cases[] = {
      {true, false, true, "filexfer.message.remote"},     {true, true, true, "filexfer.message.remote"},
      {false, true, true, "message.async"},               {false, true, false, "filexfer.message.async"},
      {false, false, true, "filexfer.message.async"},
  };
  handlers_->set("message.async", R"({"answer":"ok"})");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.handler) + (c.modal ? " modal" : "") + (c.modal_flag ? "" : " flag off"));
    const vexa_testing::flag_switch flag(k_modal, c.modal_flag);
    const std::vector<std::string> before = handlers_->calls();
    quorjson::element message;
    message["text"].make_string() = "hello";
    const vexa::fut<quorjson::element> answer = object_->message(message, c.to_peer, c.modal);
    const std::vector<std::string> calls = handlers_->calls();
    ASSERT_EQ(calls.size(), before.size() + 1);
    EXPECT_EQ(calls.back(), std::string(c.handler) + R"( {"text":"hello"})");
    ASSERT_EQ(answer.status(), vexa::fut_set);
    if (std::string(c.handler) == "message.async") {
      EXPECT_EQ(answer.get().to_javascript(), R"({"answer":"ok"})");
    }
  }
}

TEST_F(plugin_session_test, a_topic_link_is_the_answers_text_or_empty) {
  struct Case {
    const char* answer;
    std::string link;
  };
  const Case cases[] = {{R"("https://help/fm")", "https://help/fm"}, {R"({"url":"x"})", ""}, {"null", ""}, {"7", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    handlers_->set("get_topic_link", c.answer);
    const vexa::fut<std::string> link = object_->topic_link("file_manager");
    ASSERT_EQ(link.status(), vexa::fut_set);
    EXPECT_EQ(link.get(), c.link);
    EXPECT_EQ(handlers_->calls("get_topic_link").back(), R"("file_manager")");
  }
  handlers_->state_callback_clear();
  const vexa::fut<std::string> unanswered = object_->topic_link("file_manager");
  EXPECT_NE(unanswered.exception(), nullptr) << "nobody takes the call";
}

TEST_F(plugin_session_test, marks_counts_and_parked_requests_reach_the_session) {
  object_->note_history_view_open();
  EXPECT_EQ(node_text("eventlog_open"), "1");
  object_->set_audit_count(10000);
  EXPECT_EQ(node_text("audit.count"), "10000");

  EXPECT_FALSE(object_->audit_history_opened());
  object_->mark_audit_history_opened();
  EXPECT_TRUE(object_->audit_history_opened());
  EXPECT_TRUE(side_.transfer_session().audit_history_opened());

  object_->park_group_id("send_dest.1", "id_42");
  EXPECT_EQ(side_.transfer_session().take_group_id("send_dest.1"), "id_42");
  EXPECT_EQ(side_.transfer_session().take_group_id("send_dest.1"), "") << "taken once";

  EXPECT_FALSE(object_->peer_has_rpc());
  EXPECT_FALSE(object_->peer_rpc_v2());
  side_.transfer_session().has_rpc = true;
  side_.transfer_session().has_rpc_v2 = true;
  EXPECT_TRUE(object_->peer_has_rpc());
  EXPECT_TRUE(object_->peer_rpc_v2());

  EXPECT_FALSE(object_->skip_permission_check());
  side_.node().set_int("permissions.skip_permission_check", 1);
  EXPECT_TRUE(object_->skip_permission_check());

  for (const bool restart : {true, false}) {
    const vexa_testing::flag_switch flag(k_restart, restart);
    EXPECT_TRUE(object_->is_client_side()) << restart;
  }
  EXPECT_EQ(object_->history_key(), "") << "a program without a session has no path";
  EXPECT_EQ(object_->desktop_folder(), vexa::desktop_dir());
  EXPECT_EQ(object_->default_destination(), vexa::desktop_dir());
  EXPECT_NE(object_->translator(), nullptr);

  side_.transport().clear();
  netbuf packet;
  vexa_packet<std::string>::push(packet, "hello");
  object_->send(packet);
  EXPECT_EQ(side_.transport().sent(), std::vector<std::string>{packet.to_string()});
}

TEST_F(plugin_session_test, the_system_is_disabled_while_another_user_has_the_console) {
  struct Case {
    const char* status;  // null: none
    bool check;
    bool disabled;
  };
  const Case cases[] = {{nullptr, true, false},  {"", true, false},         {"active", true, false},
                        {"inactive", true, true}, {"inactive", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status ? c.status : "none") + (c.check ? "" : " unchecked"));
    const vexa_testing::flag_switch flag(k_status_check, c.check);
    plugin::state_set(ft_sides::host_root(), "win_session_status", c.status ? text(c.status) : quorjson::element());
    EXPECT_EQ(object_->system_disabled(), c.disabled);
  }
  plugin::state_set(ft_sides::host_root(), "win_session_status", quorjson::element());
}

}  // namespace
