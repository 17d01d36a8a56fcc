#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json/json.h"
#include "common/webapi/session_list.h"
#include "common/webapi/webapi2.h"
#include "grid_process.h"
#include "recording_sessions_node.h"
#include "testing/config_roots.h"
#include "testing/manual_clock.h"
#include "testing/support.h"
#include "testing/test_executors.h"

// Rounds of the session list updater against the local grid's web API,
// through the real client: the grid serves the list and the details from
// its scenario and records every request.

namespace {

using quorjson::element;
using session_list_test::recording_node;
using vexa::webapi2::i_client;

constexpr const char* k_list = "quorlumvar/session/list/1";
constexpr const char* k_info_newer = "quorlumvar/session/info/4";

// Forwards to the real client and counts the calls that are still open; a
// call counts as done only once its caller has been told, so when none is
// open every continuation has been handed to the updater's executor. The
// answers of a held method wait, once they are in, until it is released,
// so that the test acts at a known point of a round.
class counting_client final : public i_client {
 public:
  explicit counting_client(vexa::refc_obj<i_client> inner) : inner_(std::move(inner)) {}

  void stop() override { inner_->stop(); }
  void set_headers(const vexa::webapi2::string_map& headers) override { inner_->set_headers(headers); }
  std::string get_session_token() override { return inner_->get_session_token(); }
  vexa::fut<element> call(const std::string& method, const element& arguments) override {
    ++open_;
    const vexa::fut<element> inner = inner_->call(method, arguments);
    vexa::fut<element> outer;
    inner.then(vexa::executor::immediate(), vexa::runnable_of([this, method, inner, outer] {
                 {
                   std::lock_guard<std::mutex> guard(lock_);
                   if (held_methods_.count(method)) {
                     held_.push_back({method, inner, outer});
                     return;
                   }
                 }
                 deliver(inner, outer);
               }));
    return outer;
  }

  void hold(const std::string& method) {
    std::lock_guard<std::mutex> guard(lock_);
    held_methods_.insert(method);
  }
  void release(const std::string& method) {
    std::vector<held_answer> due;
    {
      std::lock_guard<std::mutex> guard(lock_);
      held_methods_.erase(method);
      for (auto it = held_.begin(); it != held_.end();) {
        if (it->method == method) {
          due.push_back(*it);
          it = held_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const held_answer& answer : due) deliver(answer.inner, answer.outer);
  }

  // Calls not yet told, and those of them whose answer is held.
  int open() const { return open_; }
  int held() const {
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<int>(held_.size());
  }

 private:
  struct held_answer {
    std::string method;
    vexa::fut<element> inner;
    vexa::fut<element> outer;
  };

  void deliver(const vexa::fut<element>& inner, vexa::fut<element> outer) {
    if (const vexa::exception* e = inner.exception()) {
      outer.set_exception(*e);
    } else {
      outer.set(inner.get());
    }
    --open_;
  }

  vexa::refc_obj<i_client> inner_;
  std::atomic<int> open_{0};
  mutable std::mutex lock_;
  std::set<std::string> held_methods_;
  std::vector<held_answer> held_;
};

class SessionListGrid : public ::testing::Test {
 protected:
  void SetUp() override {
    grid_ = std::make_unique<net_test::grid_process>(R"({"webapi": {
      "sessions": {"101": {"status": "waiting for client", "name": "a"},
                   "102": {"status": "active", "name": "b"},
                   "103": {"status": "paused", "name": "c"}},
      "replies": {"quorlumvar/session/list/1": [
        {"normal": true}, {"normal": true}, {"normal": true}, {"normal": true}, {"normal": true},
        {"result": {"result": {"code": "OK"}, "data": {"databaseIds": ["101", "102"]}}},
        {"result": {"result": {"code": "E_DENIED", "description": "Not allowed"}}}]}}})");
    ASSERT_NE(grid_->port(), 0) << grid_->errors();
    const vexa::webapi2::string_map options{{"connect", "127.0.0.1:" + std::to_string(grid_->port())},
                                            {"force", "direct"},
                                            {"product", "Quor Lumvar"},
                                            {"noping", ""},
                                            {"key_cs", grid_->relay_key()}};
    client_ = vexa::refc_obj<counting_client>(
        new counting_client(vexa::webapi2::create(options, vexa::refc_obj<vexa::webapi2::i_sink>())));
    updater_ = quor_lumvar::create_sessions_updater("grid round", node_, target_.as_executor());
  }

  void TearDown() override {
    if (client_) client_->stop();
    settle();
  }

  // Runs the updater's work until no call is open any more but the held
  // ones.
  bool settle() {
    const auto quiet = [this] { return !client_ || client_->open() == client_->held(); };
    for (int i = 0; i < 20000; ++i) {
      target_.execute_tasks();
      if (quiet()) {
        target_.execute_tasks();
        if (quiet()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // "<method> <databaseId>" of each web API request the grid took in.
  std::vector<std::string> requests() const {
    static const char script[] = R"(
import json, sys
for line in sys.stdin:
    e = json.loads(line)
    if e.get("event") == "webapi_request":
        args = e.get("args")
        dbid = args.get("databaseId", "") if isinstance(args, dict) else ""
        print((e.get("method") + " " + dbid).strip())
)";
    return vexa_testing::python_lines(script, grid_->record_lines());
  }

  // The requests from the given one on, waiting for the grid's record to
  // hold count of them.
  std::vector<std::string> requests_from(size_t first, size_t count) const {
    std::vector<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
      seen = requests();
      if (seen.size() >= first + count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (seen.size() < first) return {};
    return std::vector<std::string>(seen.begin() + static_cast<std::ptrdiff_t>(first), seen.end());
  }

  vexa_testing::temp_folder home_;
  vexa_testing::config_roots roots_{home_.file("user"), home_.file("machine")};
  std::unique_ptr<net_test::grid_process> grid_;
  vexa_testing::drained_executor target_;
  vexa::refc_obj<recording_node> node_{new recording_node("session_list_grid_test")};
  vexa::refc_obj<counting_client> client_;
  vexa::refc_obj<quor_lumvar::i_sessions_updater> updater_;
};

using strings = std::vector<std::string>;

TEST_F(SessionListGrid, RoundsAgainstTheGrid) {
  // Round 1: two refreshes, one list query. Nothing is remembered yet of
  // whether the server has the newer detail method, so each of the three
  // detail queries, made together, asks first; later rounds ask no more.
  // The program's own session 101 has its peer already: the server's
  // "waiting for client" shows as "active".
  updater_->session_added("101", "sessions.mine");
  updater_->session_connected("101");
  updater_->refresh(client_);
  updater_->refresh(client_);
  ASSERT_TRUE(settle());
  EXPECT_EQ(requests_from(0, 7), (strings{k_list, "utils/server/query/1", "utils/server/query/1",
                                          "utils/server/query/1", "quorlumvar/session/info/4 101",
                                          "quorlumvar/session/info/4 102", "quorlumvar/session/info/4 103"}));
  EXPECT_EQ(node_->child("101"), R"({"name":"a","path":"sessions.mine","status":"active"})");
  EXPECT_EQ(node_->child("102"), R"({"name":"b","status":"active"})");
  EXPECT_EQ(node_->child("103"), R"({"name":"c","status":"paused"})");

  // Round 2: 102 is marked dirty; 101 stays in the group of waiting
  // sessions while it shows as active, so it is asked again.
  updater_->mark_dirty("102");
  updater_->refresh(client_);
  ASSERT_TRUE(settle());
  EXPECT_EQ(requests_from(7, 3), (strings{k_list, "quorlumvar/session/info/4 101", "quorlumvar/session/info/4 102"}));

  // Round 3: 103 is marked dirty while the list answer is awaited, and is
  // asked in that same round.
  client_->hold(k_list);
  updater_->refresh(client_);
  ASSERT_TRUE(settle());
  EXPECT_EQ(client_->held(), 1);
  updater_->mark_dirty("103");
  client_->release(k_list);
  ASSERT_TRUE(settle());
  EXPECT_EQ(requests_from(10, 3), (strings{k_list, "quorlumvar/session/info/4 101", "quorlumvar/session/info/4 103"}));

  // Round 4: 102 is marked dirty after the list was taken in, while a
  // detail answer is awaited: a new round starts by itself once this one
  // ends, and asks it.
  client_->hold(k_info_newer);
  updater_->refresh(client_);
  ASSERT_TRUE(settle());
  EXPECT_EQ(client_->held(), 1);
  updater_->mark_dirty("102");
  ASSERT_TRUE(settle());
  EXPECT_EQ(requests_from(13, 2), (strings{k_list, "quorlumvar/session/info/4 101"}));
  client_->release(k_info_newer);
  ASSERT_TRUE(settle());
  EXPECT_EQ(requests_from(15, 3), (strings{k_list, "quorlumvar/session/info/4 101", "quorlumvar/session/info/4 102"}));

  // Round 5: the list comes without statusSizes, so every id counts as
  // waiting and the active ones are asked; 103 is gone from the list.
  updater_->refresh(client_);
  ASSERT_TRUE(settle());
  EXPECT_EQ(requests_from(18, 3), (strings{k_list, "quorlumvar/session/info/4 101", "quorlumvar/session/info/4 102"}));
  EXPECT_EQ(node_->child("103"), "missing");

  // A rename while the server still lists the old id.
  updater_->session_renamed("101", "201");
  ASSERT_TRUE(settle());
  EXPECT_EQ(node_->child("101"), R"({"name":"a","path":"sessions.mine_","status":"active"})");
  EXPECT_EQ(node_->child_without_time("201"),
            R"({"code":"","dbid":"201","owner":"true","path":"sessions.mine","status":"waiting for client"})");

  // Round 6: the server refuses the list; the user is told and the round
  // is held for five minutes of the test clock, merging refreshes.
  vexa_testing::manual_clock clock;
  updater_->refresh(client_);
  ASSERT_TRUE(settle());
  EXPECT_EQ(requests_from(21, 1), strings{k_list});
  EXPECT_EQ(node_->calls, strings{R"(message.async {"text":"Not allowed"})"});
  updater_->refresh(client_);
  updater_->mark_dirty("102");
  ASSERT_TRUE(settle());
  clock.advance(299999);
  updater_->refresh(client_);
  ASSERT_TRUE(settle());
  EXPECT_EQ(requests().size(), 22u);
  // When the hold ends, the dirty id starts the next round by itself.
  clock.advance(1);
  EXPECT_TRUE(target_.run_until([&] { return client_->open() > 0 || requests().size() > 22; }));
  ASSERT_TRUE(settle());
  EXPECT_EQ(requests_from(22, 1), strings{k_list});
}

}  // namespace
