// The audit sink of a session: numbering, the level, what reaches the
// server from which side, the copy into the recording, the log line, and
// the acknowledgements and resends of the records the server keeps.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "common/session/audit_sink.h"
#include "common/session/session.h"
#include "message_session.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "vexa-rpt/relay-mux/rpt_mux.h"

namespace {

using quor_lumvar::session;

constexpr char k_audit_to_server[] = "2020-10-29 QUORLUMVAR-5569 add support for sending audit logs to zpx";
constexpr char k_improve_locks[] = "2020-11-24 QUORLUMVAR-5593 improve locks in audit interface";
constexpr char k_filter_empty[] = "2020-11-03 QUORLUMVAR-5572 filter out empty fields from audit log map";
constexpr char k_in_recording[] = "2020-11-03 QUORLUMVAR-5574 capture audit log in session recording";

// One record as the server reads it.
struct record {
  unsigned int number = 0;
  long long level = 0;
  std::string category, action;
  std::map<std::string, std::string> fields;
  // What follows the record in the recording copy, read from its end.
  std::vector<std::string> tail;
};

// Values come off the end of the packet, so the tail strings go first and each is put in front of
// the previous one: popping "desk", "audit", "_" yields "_", "audit", "desk". The record follows
// with its number first, which means the number lies last in the bytes. The order and types of
// these pops must match what the sink writes; the level, for one, is read as a long long although
// write() takes an int32_t.
record decode(const std::string& bytes, size_t tail_strings = 0) {
  netbuf packet = netbuf::from_string(bytes);
  record r;
  for (size_t i = 0; i < tail_strings; ++i) {
    std::string text;
    vexa_packet<std::string>::pop(packet, text);
    r.tail.insert(r.tail.begin(), text);
  }
  vexa_packet<unsigned int>::pop(packet, r.number);
  vexa_packet<long long>::pop(packet, r.level);
  vexa_packet<std::string>::pop(packet, r.category);
  vexa_packet<std::string>::pop(packet, r.action);
  vexa::pop_string_map(packet, r.fields);
  // Left-over bytes mean that the layout or tail_strings is wrong. An ASSERT would not compile
  // here, as the function returns a value.
  EXPECT_TRUE(packet.empty());
  return r;
}

netbuf number_packet(unsigned int number) {
  netbuf packet;
  vexa_packet<unsigned int>::push(packet, number);
  return packet;
}

class audit_test : public testing::Test {
protected:
  explicit audit_test(session::session_type side = session::SESSION_DESK)
      : on_session_(side, "audit_" + std::to_string(++count_)) {}

  quor_lumvar::session_program_ifc_imp& program() { return on_session_.program(); }
  plugin_abi::audit_ifc& sink() { return *program().audit(); }

  // Writes one record through the interface the plug-ins see; the number
  // the out-callback received.
  std::string write(int32_t level, const std::string& category, const std::string& action,
                    const std::vector<std::pair<std::string, std::string>>& fields) {
    // All texts are collected before any view is made, because the views hold pointers to the
    // strings and a growing vector would move them. Names and values alternate, so two fields give
    // four views, while the count passed to write() is that of the pairs, 2.
    std::vector<std::string> texts;
    for (const auto& [name, value] : fields) {
      texts.push_back(name);
      texts.push_back(value);
    }
    std::vector<xapi_view<std::string>> views;
    for (const std::string& text : texts) views.push_back({xapi_in<std::string>::local(), &text});
    // Stays "none" if the callback does not run, which no test can mistake for a number such as
    // "0".
    std::string number = "none";
    // The lambda captures nothing and reaches the local string through the user pointer. The
    // number has to arrive before write() returns, since it is read right afterwards.
    sink().write(level, xapi_in<std::string>::local(), &category, xapi_in<std::string>::local(), &action,
                 fields.size(), views.data(),
                 {[](void* user, void* value) { *static_cast<std::string*>(user) = netbuf(value, true).to_string(); },
                  &number});
    return number;
  }
  void ack(unsigned int number) {
    netbuf packet = number_packet(number);
    program().audit_records().confirm(packet);
  }
  // Numbers in the order in which the records were sent, not sorted, so a test can check order as
  // well as content.
  std::vector<unsigned int> numbers_sent() {
    std::vector<unsigned int> numbers;
    for (const std::string& bytes : on_session_.records("audit")) numbers.push_back(decode(bytes).number);
    return numbers;
  }

  // Shared by the fixtures and the extra programs that some tests create, so each gets a name with
  // a different number.
  static inline int count_ = 0;
  message_session::program_on_session on_session_;
};

// Runs the same helpers on the client side of a session.
class audit_client_test : public audit_test {
protected:
  audit_client_test() : audit_test(session::SESSION_CLIENT) {}
};

TEST_F(audit_test, the_level_is_clamped_to_0_to_2_and_only_a_clamped_value_is_logged) {
  // The line depends on the given value and not on a change of the stored one: after 7 has stored
  // 2, giving 5 stores 2 again and is still logged. The limits 0 and 2 themselves pass without a
  // line.
  const struct Case {
    int32_t given, stored;
    bool logged;
  } cases[] = {{7, 2, true}, {5, 2, true}, {-3, 0, true}, {1, 1, false}, {2, 2, false}, {0, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    vexa_testing::log_catcher log({program().log_id()});
    program().set_audit_level(c.given);
    EXPECT_EQ(sink().level(), c.stored);
    const std::string line = program().log_id() + "audit: fixed audit level: " + std::to_string(c.given) + " => " +
                             std::to_string(c.stored);
    EXPECT_EQ(std::count(log.lines.begin(), log.lines.end(), line), c.logged ? 1 : 0);
    // The count above looks for the exact text; this one makes sure that no other line came with
    // it.
    EXPECT_EQ(log.lines.size(), c.logged ? 1u : 0u);
  }
}

TEST_F(audit_test, records_are_numbered_from_0_and_reach_the_server_while_their_level_is_within_the_sinks) {
  program().set_audit_level(1);
  EXPECT_EQ(write(1, "files", "sent", {{"name", "a.txt"}}), "0");
  // Level 2 is above the sink's 1, so this record is not sent, yet it uses up number 1. The server
  // therefore sees 0 and then 2, and a gap in the numbers does not by itself mean a lost record.
  EXPECT_EQ(write(2, "files", "deleted", {}), "1");
  EXPECT_EQ(write(0, "control", "started", {{"who", "desk"}}), "2");

  const std::vector<std::string> sent = on_session_.records("audit");
  ASSERT_EQ(sent.size(), 2u);
  const record first = decode(sent[0]);
  EXPECT_EQ(first.number, 0u);
  EXPECT_EQ(first.level, 1);
  EXPECT_EQ(first.category, "files");
  EXPECT_EQ(first.action, "sent");
  EXPECT_EQ(first.fields, (std::map<std::string, std::string>{{"name", "a.txt"}}));
  EXPECT_EQ(decode(sent[1]).number, 2u);
  // The record that was held back by its level is not waiting for an acknowledgement either.
  EXPECT_EQ(program().audit_records().pending(), 2u);
}

TEST_F(audit_test, nothing_is_sent_at_level_0_or_without_the_server_flag) {
  const struct Case {
    const char* what;
    bool flag;
    int32_t level;
  } cases[] = {{"level 0", true, 0}, {"flag off", false, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const vexa_testing::flag_switch to_server(k_audit_to_server, c.flag);
    program().set_audit_level(c.level);
    on_session_.forget_sent();
    // Compared with the value before the write, so the check does not depend on what earlier cases
    // left behind.
    const size_t pending = program().audit_records().pending();
    write(0, "files", "sent", {});
    EXPECT_TRUE(on_session_.records("audit").empty());
    EXPECT_EQ(program().audit_records().pending(), pending);
  }
}

TEST_F(audit_test, empty_values_are_dropped_only_while_the_filter_is_on_and_empty_names_always) {
  program().set_audit_level(2);
  const struct Case {
    bool filter;
    std::map<std::string, std::string> fields;
    std::string log_end;
  } cases[] = {
      {true, {{"a", "1"}}, "audit: files: sent, {\"a\": \"1\", }"},
      {false, {{"a", "1"}, {"b", ""}}, "audit: files: sent, {\"a\": \"1\", \"b\": \"\", }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    // The program already exists when the flag is switched, so the filter has to be looked up at
    // each write.
    const vexa_testing::flag_switch filter(k_filter_empty, c.filter);
    on_session_.forget_sent();
    vexa_testing::log_catcher log({program().log_id()});
    write(0, "files", "sent", {{"a", "1"}, {"b", ""}, {"", "nameless"}});
    const std::vector<std::string> sent = on_session_.records("audit");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(decode(sent[0]).fields, c.fields);
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines.back(), program().log_id() + c.log_end);
  }
}

TEST_F(audit_test, a_later_field_of_the_same_name_replaces_the_earlier_value) {
  program().set_audit_level(2);
  write(0, "files", "sent", {{"a", "1"}, {"a", "2"}});
  const std::vector<std::string> sent = on_session_.records("audit");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(decode(sent[0]).fields, (std::map<std::string, std::string>{{"a", "2"}}));
}

// The recording copy ends with "_", "audit" and the side, both with the
// head made at creation and without it; it is made only with its flag.
TEST_F(audit_test, every_record_is_copied_into_the_recording_with_the_side_behind_it) {
  const struct Case {
    bool improved_locks, in_recording;
    size_t copies;
  } cases[] = {{true, true, 1}, {false, true, 1}, {true, false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.improved_locks << c.in_recording);
    // Both flags are set before the program is created, because part of the copy may be prepared
    // at that moment; the shared fixture program would be too old for this.
    const vexa_testing::flag_switch locks(k_improve_locks, c.improved_locks);
    const vexa_testing::flag_switch recording(k_in_recording, c.in_recording);
    message_session::program_on_session fresh(session::SESSION_DESK, "audit_copy_" + std::to_string(++count_));
    plugin_abi::audit_ifc& made = *fresh.program().audit();
    std::string category = "files", action = "sent";
    // No fields and an empty callback: the record is still written, and its number is handed to no
    // one.
    made.write(0, xapi_in<std::string>::local(), &category, xapi_in<std::string>::local(), &action, 0, nullptr, {});
    const std::vector<std::string> copies = fresh.invoked("rec.data");
    ASSERT_EQ(copies.size(), c.copies);
    // Without a copy there is no copies[0] to decode.
    if (c.copies == 0) continue;
    const record copy = decode(copies[0], 3);
    EXPECT_EQ(copy.tail, (std::vector<std::string>{"_", "audit", "desk"}));
    EXPECT_EQ(copy.category, "files");
  }
}

TEST_F(audit_client_test, the_joining_side_numbers_logs_and_records_but_sends_nothing) {
  // At level 2 a desk would send both records, so it is the side that keeps them back here.
  program().set_audit_level(2);
  vexa_testing::log_catcher log({program().log_id()});
  EXPECT_EQ(write(0, "files", "sent", {{"a", "1"}}), "0");
  EXPECT_EQ(write(0, "files", "sent", {}), "1");
  EXPECT_TRUE(on_session_.records("audit").empty());
  // Nothing was sent, so nothing waits for an acknowledgement that would not come.
  EXPECT_EQ(program().audit_records().pending(), 0u);
  const std::vector<std::string> copies = on_session_.invoked("rec.data");
  ASSERT_EQ(copies.size(), 2u);
  EXPECT_EQ(decode(copies[1], 3).tail, (std::vector<std::string>{"_", "audit", "client"}));
  EXPECT_EQ(log.lines.front(), program().log_id() + "audit: files: sent, {\"a\": \"1\", }");
}

// Writes records 0 to 3 and acknowledges 1, which leaves 0, 2 and 3 to be resent. It runs once for
// each message layout: with the improved locks a payload holds the record alone, without them the
// record's number precedes it.
TEST_F(audit_test, an_acknowledgement_removes_its_record_and_the_rest_is_resent_in_number_order) {
  const struct Case {
    bool improved_locks;
    bool number_before_record;
  } cases[] = {{true, false}, {false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.improved_locks);
    const vexa_testing::flag_switch locks(k_improve_locks, c.improved_locks);
    message_session::program_on_session fresh(session::SESSION_DESK, "audit_resend_" + std::to_string(++count_));
    fresh.program().set_audit_level(2);
    plugin_abi::audit_ifc& made = *fresh.program().audit();
    std::string category = "files", action = "sent";
    for (int i = 0; i < 4; ++i) {
      made.write(0, xapi_in<std::string>::local(), &category, xapi_in<std::string>::local(), &action, 0, nullptr, {});
    }
    netbuf ack = number_packet(1);
    fresh.program().audit_records().confirm(ack);
    EXPECT_EQ(fresh.program().audit_records().pending(), 3u);
    // Clears the four first sendings, so that the loop below sees resent messages and nothing
    // else.
    fresh.forget_sent();

    fresh.program().audit_records().resend();

    std::vector<unsigned int> numbers, leading;
    // Not const, because the pops consume the payload. The record is popped before the number
    // since reading starts at the end.
    for (message_session::message& m : fresh.sent()) {
      ASSERT_EQ(m.name, "audit");
      netbuf bytes;
      vexa_packet<netbuf>::pop(m.payload, bytes);
      numbers.push_back(decode(bytes.to_string()).number);
      if (c.number_before_record) {
        unsigned int number = 0;
        vexa_packet<unsigned int>::pop(m.payload, number);
        leading.push_back(number);
      }
      // With the improved locks this also proves that no separate number was sent.
      EXPECT_TRUE(m.payload.empty());
    }
    EXPECT_EQ(numbers, (std::vector<unsigned int>{0, 2, 3}));
    if (c.number_before_record) {
      EXPECT_EQ(leading, numbers);
    }
    // Resending does not take a record off the pending list; each one leaves it when its own
    // acknowledgement arrives, here bringing the count from 3 down to 0.
    for (unsigned int n : {0u, 2u, 3u}) {
      netbuf done = number_packet(n);
      fresh.program().audit_records().confirm(done);
    }
    EXPECT_EQ(fresh.program().audit_records().pending(), 0u);
  }
}

TEST_F(audit_test, records_that_could_not_be_sent_are_kept_and_go_with_the_resend) {
  program().set_audit_level(2);
  // With the channel gone the write still returns its number and the record is kept as pending.
  // After the channel is back, resend() delivers it, and the final check expects it exactly once.
  on_session_.drop_channel();
  EXPECT_EQ(write(0, "files", "sent", {}), "0");
  EXPECT_EQ(program().audit_records().pending(), 1u);
  on_session_.restore_channel();
  program().audit_records().resend();
  EXPECT_EQ(numbers_sent(), std::vector<unsigned int>{0});
}

TEST_F(audit_test, an_unreadable_acknowledgement_is_logged_and_removes_nothing) {
  program().set_audit_level(2);
  write(0, "files", "sent", {});
  vexa_testing::log_catcher log({program().log_id()});
  // No number can be read from this packet, so confirm() must report that and leave record 0
  // pending.
  netbuf garbage = netbuf::from_string("\x09");
  program().audit_records().confirm(garbage);
  EXPECT_EQ(program().audit_records().pending(), 1u);
  ASSERT_EQ(log.lines.size(), 1u);
  // rfind with position 0 tests for a prefix; the rest of the line is left open and printed if the
  // check fails.
  EXPECT_EQ(log.lines[0].rfind(program().log_id() + "audit: failed to confirm: ", 0), 0u) << log.lines[0];
}

// A cleared program with records still unacknowledged says so when it ends.
TEST_F(audit_test, a_program_that_ends_with_unacknowledged_records_logs_it) {
  const struct Case {
    bool acknowledged;
  } cases[] = {{true}, {false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.acknowledged);
    // Takes no log id, unlike the catchers above, and stands outside the inner block because the
    // line is written while the program is being destroyed. The block ends the program before the
    // lines are searched.
    vexa_testing::log_catcher log;
    {
      message_session::program_on_session fresh(session::SESSION_DESK, "audit_end_" + std::to_string(++count_));
      fresh.program().set_audit_level(2);
      plugin_abi::audit_ifc& made = *fresh.program().audit();
      std::string category = "files", action = "sent";
      made.write(0, xapi_in<std::string>::local(), &category, xapi_in<std::string>::local(), &action, 0, nullptr, {});
      // With its one record acknowledged the program ends with nothing pending and must stay
      // silent; otherwise the line has to appear.
      if (c.acknowledged) {
        netbuf ack = number_packet(0);
        fresh.program().audit_records().confirm(ack);
      }
    }
    const bool logged = std::any_of(log.lines.begin(), log.lines.end(), [](const std::string& line) {
      return line.find("quorlumvar: BUG: audit not flushed!") != std::string::npos;
    });
    EXPECT_EQ(logged, !c.acknowledged);
  }
}

}  // namespace
