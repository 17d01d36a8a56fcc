#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "filexfer/packet_handling.h"
#include "filexfer/transfer_session.h"
#include "support/engine_standins.h"
#include "support/ft_sides.h"

namespace {

using engine_standins::recording_run;

// A run as the engine makes them: it holds its connection's container, and
// once finished it ignores a cancel.
class run_holding_session final : public ft::transfer_ifc {
public:
  run_holding_session(const vexa::refc_obj<ft::transfer_session>& session, bool& ended)
      : session_(session), ended_(ended) {}
  ~run_holding_session() override { ended_ = true; }
  std::string key() override { return "recv_1"; }
  void cancel() override {}
  void received(int64_t, const netbuf&) override {}
  void saved_report(const netbuf&) override {}
  bool counts_as_network() override { return true; }

private:
  const vexa::refc_obj<ft::transfer_session> session_;
  bool& ended_;
};

class transfer_session_test : public ::testing::Test {
protected:
  ft::transfer_session& open(bool client = false) {
    side_ = std::make_unique<ft_sides::side>(client);
    side_->open();
    return side_->transfer_session();
  }
  vexa::refc_obj<ft::transfer_ifc> run(const std::string& key, bool network = true, bool throws = false) {
    return vexa::refc_obj<ft::transfer_ifc>(new recording_run(standins_.seen, key, network, throws));
  }
  long long active_net() {
    long long value = -1;
    quorjson::element stored = side_->node().get("active_net");
    quorjson::simplify(&stored, value);
    return value;
  }

  engine_standins::installed standins_{{}};
  std::unique_ptr<ft_sides::side> side_;
};

TEST_F(transfer_session_test, a_run_of_the_same_key_replaces_the_first) {
  ft::transfer_session& session = open();
  const auto first = run("send_1");
  const auto second = run("send_1");
  session.add_transfer(first);
  session.add_transfer(second);
  EXPECT_EQ(session.find_transfer("send_1").raw(), second.raw());
  session.remove_transfer(second);
  EXPECT_FALSE(session.find_transfer("send_1"));
}

TEST_F(transfer_session_test, finished_keys_are_kept_only_for_a_positive_count_of_a_present_run) {
  ft::transfer_session& session = open();
  session.add_transfer(run("recv_a"));
  session.add_transfer(run("recv_b"));
  session.finish_transfer("recv_a", 0);
  session.finish_transfer("recv_gone", 3);
  session.finish_transfer("recv_b", 2);
  EXPECT_FALSE(session.find_transfer("recv_a"));
  EXPECT_FALSE(session.find_transfer("recv_b"));
  EXPECT_FALSE(session.count_down_finished("recv_a"));
  EXPECT_FALSE(session.count_down_finished("recv_gone"));
  EXPECT_TRUE(session.count_down_finished("recv_b"));
  EXPECT_TRUE(session.count_down_finished("recv_b"));
  EXPECT_FALSE(session.count_down_finished("recv_b"));
}

TEST_F(transfer_session_test, active_net_counts_network_runs_only) {
  ft::transfer_session& session = open();
  const auto network = run("send_1");
  session.add_transfer(network);
  ASSERT_TRUE(ft_sides::eventually([&] { return active_net() == 1; }));
  // A sink that swallows a finished run's packets takes its place.
  session.add_transfer(run("send_1", false));
  session.add_transfer(run("recv_2", false));
  ASSERT_TRUE(ft_sides::eventually([&] { return active_net() == 0; }));
}

// The store reads a permission as "true" for the text "true" or any true
// number, and "false" for everything else, so a 1 enables the direction.
TEST_F(transfer_session_test, a_direction_is_enabled_only_by_a_setting_that_reads_true) {
  struct Case {
    const char* name;
    quorjson::element value;
    bool disabled;
  };
  quorjson::element one;
  one.make_number() = 1;
  quorjson::element zero;
  zero.make_number() = 0;
  const Case cases[] = {
      {"the schema's default", {}, false},
      {"true", ft_sides::text("true"), false},
      {"True", ft_sides::text("True"), true},
      {"TRUE", ft_sides::text("TRUE"), true},
      {"false", ft_sides::text("false"), true},
      {"empty", ft_sides::text(""), true},
      {"text 1", ft_sides::text("1"), false},
      {"number 1", one, false},
      {"number 0", zero, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ft_sides::side side(false);
    if (!c.value.is_null()) {
      ASSERT_TRUE(side.set_setting("filexfer.send", c.value));
      ASSERT_TRUE(side.set_setting("filexfer.recv", c.value));
    }
    side.open();
    EXPECT_EQ(side.transfer_session().send_disabled, c.disabled);
    EXPECT_EQ(side.transfer_session().recv_disabled, c.disabled);
  }
}

TEST_F(transfer_session_test, role_name_follows_the_side) {
  EXPECT_EQ(open(false).role_name(), "desk");
  EXPECT_FALSE(side_->transfer_session().is_client());
  EXPECT_EQ(open(true).role_name(), "client");
  EXPECT_TRUE(side_->transfer_session().is_client());
}

TEST_F(transfer_session_test, a_chat_notice_is_a_simple_translated_line) {
  open().post_chat_notice("has received file(s).");
  EXPECT_EQ(side_->chat(), std::vector<std::string>{"header=simple text=has received file(s). translate=true"});
}

TEST_F(transfer_session_test, shutdown_cancels_every_run_in_key_order_closes_the_audit_and_silences_the_session) {
  ft::transfer_session& session = open();
  session.add_transfer(run("send_b", true, true));
  session.add_transfer(run("recv_a"));
  session.add_transfer(run("send_c", false));
  standins_.seen.clear();
  session.shutdown();
  EXPECT_EQ(standins_.seen.lines(),
            (std::vector<std::string>{"cancel recv_a", "cancel send_b", "cancel send_c", "audit close"}));
  EXPECT_FALSE(session.audit_object());
  EXPECT_FALSE(session.program_interface());

  side_->transport().clear();
  session.send_packet(netbuf::from_string("late"));
  session.post_chat_notice("late");
  EXPECT_TRUE(side_->transport().sent().empty());
  EXPECT_TRUE(side_->chat().empty());
}

// The sink of a finished run stays in the table and holds the run, which
// holds the container: unless shutdown lets go of the table, neither ends.
TEST_F(transfer_session_test, shutdown_lets_go_of_the_runs_that_hold_the_session) {
  ft::transfer_session& session = open();
  bool ended = false;
  {
    const vexa::refc_obj<ft::transfer_ifc> finished(new run_holding_session(side_->socket().transfer_session(), ended));
    session.add_transfer(vexa::refc_obj<ft::transfer_ifc>(new ft_impl::ignore_data_packets(finished)));
  }
  session.shutdown();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(session.find_transfer("recv_1"));
}

// A packet that raced the socket's stop may still open a run: nothing would
// ever cancel it, and its thread would outlive the connection.
TEST_F(transfer_session_test, a_run_registered_after_shutdown_is_cancelled_instead_of_kept) {
  ft::transfer_session& session = open();
  session.shutdown();
  standins_.seen.clear();
  session.add_transfer(run("recv_9"));
  EXPECT_EQ(standins_.seen.lines(), std::vector<std::string>{"cancel recv_9"});
  EXPECT_FALSE(session.find_transfer("recv_9"));
}

TEST_F(transfer_session_test, a_parked_group_id_is_taken_once) {
  ft::transfer_session& session = open();
  session.park_group_id("req_1", "group-7");
  EXPECT_EQ(session.take_group_id("req_1"), "group-7");
  EXPECT_EQ(session.take_group_id("req_1"), "");
  EXPECT_FALSE(session.audit_history_opened());
  session.mark_audit_history_opened();
  EXPECT_TRUE(session.audit_history_opened());
}

}  // namespace
