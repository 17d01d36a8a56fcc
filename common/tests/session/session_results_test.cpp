#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/core/object.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "common/session/session.h"
#include "grid_process.h"
#include "peer_link.h"
#include "session_pools.h"
#include "testing/config_roots.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/support.h"
#include "vexa-rpt/session-mux/message_channel.h"

namespace {

using peer_link::test_session;
using quor_lumvar::session;
using testing::ElementsAre;
using testing::IsEmpty;

constexpr char k_scenario[] = R"({"rpc": {"answer": "session"}, "msg": {"answer": "none"}})";

netbuf result_packet(const std::string& kind, const std::map<std::string, std::string>& values) {
  netbuf packet;
  vexa_packet<std::string>::push(packet, kind);
  vexa::push_string_map(packet, values);
  return packet;
}

// The lines of the log channel of the result posting.
std::vector<std::string> posting_lines(const vexa_testing::log_catcher& log) {
  std::vector<std::string> lines;
  for (const std::string& line : log.snapshot()) {
    const size_t at = line.find("flush_session_data: ");
    if (at != std::string::npos) lines.push_back(line.substr(at + 20));
  }
  return lines;
}

// What the grid was sent on "QUORMSG" and "QUORRPC", in order: the name of
// each message, "rpc N" for each server call.
std::vector<std::string> grid_traffic(const net_test::grid_process& grid) {
  static const char script[] = R"(
import json, sys
for line in sys.stdin:
    e = json.loads(line)
    if e.get("event") == "msg_received":
        print(e.get("name"))
    elif e.get("event") == "rpc_call":
        print("rpc %s" % e.get("function"))
)";
  return vexa_testing::python_lines(script, grid.record_lines());
}

// The payload bytes of each message of that name the grid received, in hex.
std::vector<std::string> grid_messages(const net_test::grid_process& grid, const std::string& name) {
  static const char script[] = R"(
import json, sys
name = sys.stdin.readline().rstrip("\n")
for line in sys.stdin:
    e = json.loads(line)
    if e.get("event") == "msg_received" and e.get("name") == name:
        print(e.get("hex"))
)";
  std::vector<std::string> input = grid.record_lines();
  input.insert(input.begin(), name);
  return vexa_testing::python_lines(script, input);
}

netbuf strings_packet(const std::vector<std::string>& texts) {
  netbuf packet;
  for (const std::string& text : texts) vexa_packet<std::string>::push(packet, text);
  return packet;
}

std::string hex_of(const netbuf& packet) {
  std::string hex = vexa_testing::hex(packet.to_string());
  hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
  return hex;
}

// A stopped desk session with two results queued, A then B, posting
// through the test's own POOL_CONNECT on the test clock.
class results_session : public testing::Test {
protected:
  void SetUp() override {
    t.config->set("session_params.sid_string", "SID-R");
    t.config->set("session_params.key_string", "KEY-R");
    t.session->m_keep_running = false;
    t.session->m_results = {packet_a, packet_b};
  }
  // The grid at connect, whose relay key the session embeds (none when
  // empty).
  void target(const std::string& connect, const std::string& relay_key) {
    std::map<std::string, std::string> parameters = {
        {"connect", connect}, {"original", connect}, {"force", "direct"}, {"noreadopt", "1"}};
    if (!relay_key.empty()) parameters["key_cs"] = relay_key;
    t.config->set_map("connect_params", parameters);
  }
  // Moves the clock by the pause and runs the attempt that it posts.
  bool next_attempt() {
    const size_t posted = pool.posted();
    session_pools::settle(clock, clock.now() + session::k_results_retry_pause_ms);
    if (pool.posted() == posted) return false;
    pool.run_all();
    return true;
  }

  vexa_testing::temp_folder home;
  vexa_testing::config_roots roots{home.file("user"), home.file("machine")};
  test_session t{session::SESSION_DESK,
                 "results_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name())};
  const netbuf packet_a = result_packet("results", {{"rating", "5"}});
  const netbuf packet_b = result_packet("desk_chat", {{"CHAT_TRANSCRIPT_PLAIN", "hello"}});
  session_pools::queued_pool pool{quor_lumvar::POOL_CONNECT};
  vexa_testing::manual_clock clock;
};

TEST_F(results_session, nothing_is_sent_or_logged_while_the_session_cannot_post) {
  struct Case {
    const char* what;
    void (*arrange)(session&, quor_lumvar::configuration_i&);
  };
  const Case cases[] = {
      {"no results", [](session& s, quor_lumvar::configuration_i&) { s.m_results.clear(); }},
      {"the session's own message channel is up",
       [](session& s, quor_lumvar::configuration_i&) {
         s.m_msg = vexa::object<vexa::rptMsg>(new vexa::rptMsg(vexa::object<vexa::rptMsgSink>(&s)));
       }},
      {"the session still runs", [](session& s, quor_lumvar::configuration_i&) { s.m_keep_running = true; }},
      {"no session id", [](session&, quor_lumvar::configuration_i& c) { c.set("session_params.sid_string", ""); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    target("127.0.0.1:1", "");
    c.arrange(*t.session, *t.config);
    const size_t queued = t.session->m_results.size();
    vexa_testing::log_catcher log;

    t.session->flush_session_data();

    EXPECT_THAT(posting_lines(log), IsEmpty());
    EXPECT_EQ(t.session->m_results.size(), queued);
    EXPECT_FALSE(next_attempt());
    t.session->m_msg = vexa::object<vexa::rptMsg>();
  }
}

TEST_F(results_session, every_result_is_sent_last_first_and_confirmed_before_it_leaves_the_queue) {
  const net_test::grid_process grid(k_scenario);
  ASSERT_NE(grid.port(), 0) << grid.errors();
  target("127.0.0.1:" + std::to_string(grid.port()), grid.relay_key());
  vexa_testing::log_catcher log;

  t.session->flush_session_data();

  EXPECT_THAT(posting_lines(log), ElementsAre("posting results 1", "done posting results: "));
  EXPECT_THAT(t.session->m_results, IsEmpty());
  EXPECT_THAT(grid_traffic(grid), ElementsAre("id", "software_type", "message", "rpc 10", "message", "rpc 10"));
  EXPECT_THAT(grid_messages(grid, "message"), ElementsAre(hex_of(packet_b), hex_of(packet_a)));
  EXPECT_THAT(grid_messages(grid, "id"), ElementsAre(hex_of(strings_packet({"SID-R", "KEY-R"}))));
  EXPECT_THAT(grid_messages(grid, "software_type"), ElementsAre(hex_of(strings_packet({"desk"}))));
  EXPECT_FALSE(t.session->m_msg) << "the posting connection is taken down again";
  EXPECT_FALSE(next_attempt());
}

TEST_F(results_session, an_unreachable_relay_is_tried_ten_times_each_after_a_pause_on_the_test_clock) {
  target("127.0.0.1:1", "");
  vexa_testing::log_catcher log;

  t.session->flush_session_data();
  EXPECT_EQ(posting_lines(log).size(), 2u);
  EXPECT_EQ(pool.posted(), 0u) << "the pause is a timer, nothing waits on the pool";
  for (int attempt = 2; attempt <= 10; ++attempt) {
    SCOPED_TRACE(attempt);
    clock.advance(session::k_results_retry_pause_ms - 1);
    EXPECT_EQ(pool.size(), 0u) << "not before the pause is over";
    ASSERT_TRUE(next_attempt());
  }
  EXPECT_FALSE(next_attempt()) << "ten attempts at most";

  const std::vector<std::string> lines = posting_lines(log);
  ASSERT_EQ(lines.size(), 20u);
  for (int attempt = 1; attempt <= 10; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(lines[2 * (attempt - 1)], "posting results " + std::to_string(attempt));
    EXPECT_EQ(lines[2 * attempt - 1].rfind("done posting results: ", 0), 0u);
    EXPECT_GT(lines[2 * attempt - 1].size(), std::string("done posting results: ").size()) << "with its error";
  }
  EXPECT_EQ(t.session->m_results.size(), 2u) << "the results stay queued";
}

TEST_F(results_session, a_failed_attempt_is_followed_by_one_that_identifies_the_session_once_more) {
  const net_test::grid_process grid(k_scenario);
  ASSERT_NE(grid.port(), 0) << grid.errors();
  target("127.0.0.1:1", "");
  vexa_testing::log_catcher log;

  t.session->flush_session_data();
  // Further calls during the pause leave the posting to the retry.
  t.session->flush_session_data();
  EXPECT_EQ(posting_lines(log).size(), 2u);
  target("127.0.0.1:" + std::to_string(grid.port()), grid.relay_key());
  ASSERT_TRUE(next_attempt());

  const std::vector<std::string> lines = posting_lines(log);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "posting results 2");
  EXPECT_EQ(lines[3], "done posting results: ");
  EXPECT_THAT(t.session->m_results, IsEmpty());
  EXPECT_THAT(grid_traffic(grid), ElementsAre("id", "software_type", "message", "rpc 10", "message", "rpc 10"));
  EXPECT_FALSE(next_attempt());
}

}  // namespace
