#include "filexfer/audit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/json/json_text.h"
#include "support/audit_sink_standin.h"
#include "support/fm_session_standin.h"
#include "support/json_replies.h"
#include "testing/manual_clock.h"

namespace {

using json_replies::json;

using ft_audit::record_values;

std::string value_of(const record_values& values, const std::string& key) {
  for (const auto& [name, value] : values) {
    if (name == key) return value;
  }
  return "<none>";
}

std::string unique_key() {
  static std::atomic<int> serial{0};
  return "audit_test." + std::to_string(++serial);
}

class audit_test : public testing::Test {
protected:
  void make(bool client) {
    session_.reset(new fm_session_standin(client, unique_key()));
    audit_ = ft_audit::make_audit(sink_.raw(), vexa::refc_obj<ft_common::v4_ifc>(session_));
  }

  vexa_abi::refc_obj<audit_sink_standin> sink_{new audit_sink_standin};
  vexa::refc_obj<fm_session_standin> session_;
  vexa::refc_obj<ft_audit::audit_object> audit_;
};

TEST(audit_notice, texts_follow_type_and_state_with_the_sides_named) {
  struct Case {
    std::string type, state, origin, target, expected;
  };
  const Case cases[] = {
      {"list", "refresh", "desk", "client", "tr:[]The operator refreshed a directory."},
      {"list", "request", "client", "desk", "tr:[]The client requested to view a directory."},
      {"rm", "done", "", "", "tr:[]The client deleted a file/directory."},
      {"permission", "grant", "client", "desk", "tr:[]The client granted permission to view files to the operator."},
      {"permission", "deny", "desk", "client", "tr:[]The operator denied the client permission to view files."},
      {"transfer", "start", "desk", "client", "tr:[]Transfer has started."},
      {"desktop_directory", "done", "desk", "client", "tr:[]operator received information about desktop directory."},
      {"manager", "open", "desk", "client", "tr:[]The operator opened the File Manager."},
      {"mkdir", "refresh", "desk", "client", ""},
      {"send_dest", "request", "desk", "client", ""},
  };
  vexa::refc_obj<fm_session_standin> session(new fm_session_standin(false, unique_key()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + "/" + c.state);
    const record_values values{{"type", c.type}, {"state", c.state}, {"origin", c.origin}, {"target", c.target}};
    EXPECT_EQ(ft_audit::notice_text(values, *session), c.expected);
  }
}

TEST(audit_group_ids, count_up_across_the_process) {
  const std::string first = ft_audit::new_event_group_id();
  const std::string second = ft_audit::new_event_group_id();
  ASSERT_EQ(first.rfind("id_", 0), 0u);
  EXPECT_EQ(std::stoll(second.substr(3)), std::stoll(first.substr(3)) + 1);
}

TEST_F(audit_test, request_records_name_what_is_touched_and_who_acted) {
  struct Case {
    bool client;
    std::string command, request;
    bool from_peer;
    std::string type, state, source, destination, target, origin;
  };
  const Case cases[] = {
      {false, "list.remote", R"({"n":"/home/a","refresh":"refresh"})", false, "list", "refresh", "/home/a", "",
       "client", "desk"},
      {true, "list", R"({"n":"/srv"})", true, "list", "request", "/srv", "", "client", "desk"},
      {true, "mv", R"({"files":["/a/x","/a/y","/a/z"]})", false, "mv", "request", "/a/x", "/a/y", "client", "client"},
      {false, "mv", R"({"files":["/a/x"],"destination":"/d"})", false, "mv", "request", "/a/x", "/d", "desk", "desk"},
      {false, "send_dest.remote", R"({"files":["/f"],"destination":"/to"})", false, "transfer", "request", "/f", "/to",
       "client", "desk"},
      {true, "rm.remote", R"({})", false, "rm", "request", "", "", "desk", "client"},
      {false, "rm", R"({"files":[7,"/b"]})", true, "rm", "request", "", "", "desk", "client"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " " + c.request);
    make(c.client);
    const size_t before = sink_->records().size();
    const auto request = audit_->begin_request(c.command, json(c.request), c.from_peer);
    request->mark_quiet();
    const auto records = sink_->records();
    ASSERT_EQ(records.size(), before + 1);
    const auto& r = records.back();
    EXPECT_EQ(r.kind, 2);
    EXPECT_EQ(r.category, "filexfer");
    ASSERT_EQ(r.fields.size(), 7u);
    EXPECT_EQ(r.fields[0].first, "event_group_id");
    EXPECT_EQ(r.fields[0].second, request->event_group_id());
    EXPECT_EQ(value_of(r.fields, "type"), c.type);
    EXPECT_EQ(value_of(r.fields, "state"), c.state);
    EXPECT_EQ(value_of(r.fields, "source"), c.source);
    EXPECT_EQ(value_of(r.fields, "destination"), c.destination);
    EXPECT_EQ(value_of(r.fields, "target"), c.target);
    EXPECT_EQ(value_of(r.fields, "origin"), c.origin);
    EXPECT_EQ(request->finish(vexa::svar2<quorjson::element>::of_value(json("{}"))).to_javascript(),
              R"({"status":200})");
  }
}

TEST_F(audit_test, finish_writes_the_outcome_once) {
  struct Case {
    std::string name, command, request;
    bool quiet;
    bool failure;
    std::string result;
    std::string reply;
    // The final record's state, origin, status and error; empty state: none.
    std::string state, origin, status, error;
  };
  const Case cases[] = {
      {"value without status", "list", R"({"n":"/"})", false, false, R"({"f":[]})", R"({"f":[],"status":200})", "done",
       "desk", "200", ""},
      {"value with status", "rm", R"({"files":["/x"]})", false, false, R"({"status":404})", R"({"status":404})", "done",
       "desk", "404", ""},
      {"failure", "mkdir.remote", R"({"files":["/x"]})", false, true, "remote error: broken",
       R"({"description":"remote error: broken","status":500})", "done", "desk", "500", "remote error: broken"},
      {"quiet success", "send_dest", R"({"files":["/x"]})", true, false, R"({"transfer":"7"})",
       R"({"status":200,"transfer":"7"})", "", "", "", ""},
      {"quiet refusal of a local transfer", "send_dest", R"({"files":["/x"]})", true, false, R"({"status":403})",
       R"({"status":403})", "cancel", "desk", "403", ""},
      {"refusal of a transfer asked of the peer", "send_dest.remote", R"({"files":["/x"]})", true, false,
       R"({"status":403})", R"({"status":403})", "cancel", "client", "403", ""},
      {"permission", "permission", R"({"action":"grant"})", false, false, R"({"status":200})", R"({"status":200})",
       "grant", "desk", "200", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(false);
    const auto request = audit_->begin_request(c.command, json(c.request), false);
    if (c.quiet) request->mark_quiet();
    const size_t before = sink_->records().size();
    const auto result = c.failure ? vexa::svar2<quorjson::element>::of_exception(vexa::exception(c.result))
                                  : vexa::svar2<quorjson::element>::of_value(json(c.result));
    EXPECT_EQ(request->finish(result).to_javascript(), c.reply);
    EXPECT_EQ(request->finish(result).to_javascript(), c.reply);
    const auto records = sink_->records();
    if (c.state.empty()) {
      EXPECT_EQ(records.size(), before);
      continue;
    }
    ASSERT_EQ(records.size(), before + 1);
    const auto& fields = records.back().fields;
    ASSERT_EQ(fields.size(), 9u);
    EXPECT_EQ(fields[0].second, request->event_group_id());
    EXPECT_EQ(value_of(fields, "state"), c.state);
    EXPECT_EQ(value_of(fields, "origin"), c.origin);
    EXPECT_EQ(value_of(fields, "status"), c.status);
    EXPECT_EQ(value_of(fields, "error"), c.error);
  }
}

TEST_F(audit_test, a_permission_request_writes_only_its_decision) {
  make(true);
  const auto request = audit_->begin_request("permission", json(R"({"action":"revoke"})"), false);
  EXPECT_TRUE(sink_->records().empty());
  request->finish(vexa::svar2<quorjson::element>::of_value(json(R"({"status":200})")));
  const auto records = sink_->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(value_of(records[0].fields, "state"), "revoke");
  EXPECT_EQ(records[0].notice, "tr:[]The client revoked permission to view files from the client.");
}

TEST_F(audit_test, a_request_dropped_unfinished_records_why) {
  make(false);
  audit_->begin_request("rm", json(R"({"files":["/x"]})"), true);
  const auto records = sink_->records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(value_of(records[1].fields, "status"), "500");
  EXPECT_EQ(value_of(records[1].fields, "error"), "audit finish not called");
  EXPECT_EQ(records[1].notice, "tr:[]The client deleted a file/directory.");
}

TEST_F(audit_test, records_reach_the_sink_and_session_records_the_history) {
  make(false);
  audit_->write_record(1, "filexfer", "", {{"type", "transfer"}, {"state", "start"}});
  audit_->write_record(2, "filexfer", "own text", {{"type", "transfer"}, {"state", "start"}, {"id", "mine"}});
  audit_->write(2, {{"type", "mkdir"}, {"state", "done"}, {"origin", "desk"}, {"source", ""}});
  const auto records = sink_->records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].kind, 1);
  EXPECT_EQ(records[0].notice, "tr:[]Transfer has started.");
  EXPECT_EQ(records[1].notice, "own text");
  EXPECT_EQ(records[2].category, "filexfer");
  EXPECT_EQ(records[2].notice, "tr:[]The operator created a directory.");

  const quorjson::element page = audit_->history_page(json("{}"));
  EXPECT_EQ(page.c_get("total")->to_javascript(), "2");
  const auto& data = *page.c_get("data")->c_array();
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].c_get("id")->to_stdstring(), "mine");
  EXPECT_EQ(data[1].c_get("source")->to_stdstring(), "");
  EXPECT_EQ(data[1].c_get("id")->to_stdstring().rfind("id_", 0), 0u);
  EXPECT_NE(data[0].c_get("timestamp")->c_number(), nullptr);
}

TEST_F(audit_test, history_pages_are_ranges_of_the_kept_records) {
  make(false);
  for (int i = 0; i < 10; ++i) audit_->write(2, {{"n", std::to_string(i)}});
  struct Case {
    std::string request;
    std::string names;  // "null" for none
  };
  const Case cases[] = {
      {R"({})", "0123456789"},           {R"({"from":8})", "89"},           {R"({"to":2})", "01"},
      {R"({"from":3,"to":5})", "34"},    {R"({"from":5,"to":3})", "null"},  {R"({"from":4,"to":4})", "null"},
      {R"({"from":-1,"to":2})", "null"}, {R"({"from":0,"to":11})", "null"}, {R"({"from":9,"to":10})", "9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const quorjson::element page = audit_->history_page(json(c.request));
    if (c.names == "null") {
      EXPECT_TRUE(page.is_null());
      continue;
    }
    std::string names;
    for (const auto& record : *page.c_get("data")->c_array()) names += record.c_get("n")->to_stdstring();
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(page.c_get("total")->to_javascript(), "10");
  }
}

TEST(audit_history, sessions_of_one_key_share_it_and_it_keeps_the_newest_records) {
  vexa_abi::refc_obj<audit_sink_standin> sink{new audit_sink_standin};
  const std::string key = unique_key();
  vexa::refc_obj<fm_session_standin> first(new fm_session_standin(false, key));
  auto audit = ft_audit::make_audit(nullptr, vexa::refc_obj<ft_common::v4_ifc>(first));
  for (size_t i = 0; i < ft_audit::k_history_limit; ++i) audit->write(2, {{"n", std::to_string(i)}});
  audit.reset();

  vexa::refc_obj<fm_session_standin> second(new fm_session_standin(false, key));
  const auto later = ft_audit::make_audit(sink.raw(), vexa::refc_obj<ft_common::v4_ifc>(second));
  later->write(2, {{"n", "last"}});
  const quorjson::element page = later->history_page(json("{}"));
  EXPECT_EQ(page.c_get("total")->to_javascript(), "10000");
  const auto& data = *page.c_get("data")->c_array();
  EXPECT_EQ(data.front().c_get("n")->to_stdstring(), "1");
  EXPECT_EQ(data.back().c_get("n")->to_stdstring(), "last");

  vexa::refc_obj<fm_session_standin> other(new fm_session_standin(false, unique_key()));
  EXPECT_TRUE(
      ft_audit::make_audit(nullptr, vexa::refc_obj<ft_common::v4_ifc>(other))->history_page(json("{}")).is_null());
}

TEST(audit_history, a_count_update_follows_a_burst_of_records) {
  vexa_testing::manual_clock clock;
  vexa::refc_obj<fm_session_standin> session(new fm_session_standin(true, unique_key()));
  const auto audit = ft_audit::make_audit(nullptr, vexa::refc_obj<ft_common::v4_ifc>(session));
  audit->write(2, {{"n", "a"}});
  clock.advance(150);
  audit->write(2, {{"n", "b"}});
  audit->write(1, {{"n", "server only"}});
  clock.advance(50);
  EXPECT_EQ(session->wait_counts(1), (std::vector<int64_t>{2}));
  audit->write(2, {{"n", "c"}});
  clock.advance(200);
  EXPECT_EQ(session->wait_counts(2), (std::vector<int64_t>{2, 3}));
}

TEST_F(audit_test, close_detaches_the_sink) {
  make(false);
  EXPECT_EQ(audit_->level(), 2);
  audit_->close();
  audit_->close();
  EXPECT_EQ(sink_->closed, 1);
  EXPECT_EQ(audit_->level(), 0);
  audit_->write(2, {{"n", "after"}});
  EXPECT_TRUE(sink_->records().empty());
  EXPECT_EQ(audit_->history_page(json("{}")).c_get("total")->to_javascript(), "1");
}

}  // namespace
