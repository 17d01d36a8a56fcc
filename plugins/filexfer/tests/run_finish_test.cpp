#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/net-buffers/packet.h"
#include "filexfer/sending_run.h"
#include "filexfer/transfer_impl.h"
#include "filexfer/wire.h"
#include "support/run_harness.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"

namespace {

using run_harness::harness;
using run_ptr = vexa::refc_obj<ft_impl::transfer_impl>;

// The receiving logic of a run, noted.
class recording_receiver final : public ft_impl::receiving_steps {
public:
  explicit recording_receiver(engine_standins::notes& seen) : seen_(seen) {}
  void file_header(const netbuf&) override { seen_.add("header"); }
  void data_chunk(const netbuf&) override { seen_.add("chunk"); }
  void md5_answer(const netbuf&) override { seen_.add("md5"); }
  bool blocked() override { return false; }
  void close_and_ask(std::function<void()> then) override {
    seen_.add("close and ask");
    then();
  }
  void clean_up() override { seen_.add("clean up"); }
  int64_t progress() override { return 42; }
  void choose_destination(const std::string& folder) override { seen_.add("destination " + folder); }

private:
  engine_standins::notes& seen_;
};

std::vector<std::string> with(const std::vector<std::string>& lines, const std::string& part) {
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    if (line.find(part) != std::string::npos) found.push_back(line);
  }
  return found;
}

class run_finish_test : public ::testing::Test {
protected:
  run_ptr sending_run() {
    run_ptr run = h_.make_run();
    h_.start(run, {});
    return run;
  }
  run_ptr receiving_run() {
    run_ptr run = h_.make_run();
    run->set_receiving_steps(std::make_unique<recording_receiver>(receiver_seen_));
    ft_impl::transfer_impl::start_args args;
    args.sending = false;
    args.destination = "/received";
    h_.start(run, args);
    return run;
  }
  // The sending run's list ran empty: it ends with "eot".
  run_ptr ended_sending_run() {
    run_ptr run = sending_run();
    harness::on_run(run, [&] { run->sender()->opened(netbuf()); });
    harness::deliver(run, ft::wire::write_ack(run->id(), 0));
    EXPECT_TRUE(h_.wait_state(run, "status", "done"));
    return run;
  }
  std::vector<std::string> saved_reports() {
    std::vector<std::string> reports;
    for (const auto& packet : h_.sent()) {
      if (packet.type != ft::wire::k_saved_report) continue;
      const ft::wire::saved_report report = ft::wire::read_saved_report(packet.body);
      reports.push_back(std::to_string(report.status) +
                        (report.cancelled_here ? (*report.cancelled_here ? " here" : " not here") : ""));
    }
    return reports;
  }

  engine_standins::notes receiver_seen_;
  harness h_;
};

TEST_F(run_finish_test, EndOfTransferEndsWithoutCodeOrCancel) {
  const run_ptr run = ended_sending_run();
  // Started, then ended: no file was finished, none is done before the
  // peer reports.
  std::vector<std::string> states;
  for (const std::string& line : h_.audit.lines())
    states.push_back(line.substr(0, 8) + line.substr(line.find(" state=")));
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states[0].substr(0, 22), "audit 2  state=request");
  EXPECT_EQ(states[1].substr(0, 20), "audit 1  state=start");
  EXPECT_EQ(states[2].substr(0, 20), "audit 2  state=start");
  EXPECT_EQ(states.size(), 3u);
  EXPECT_EQ(h_.state(run, "code"), "");
  EXPECT_TRUE(with(h_.audit.lines(), "state=cancel").empty());
  EXPECT_TRUE(with(h_.side().chat(), "cancelled").empty());
  EXPECT_TRUE(
      ft_sides::eventually([&] { return with(h_.root_handlers().calls(), "transfer_completed_notify").size() == 1; }));
  EXPECT_EQ(with(h_.root_handlers().calls(), "transfer_completed_notify")[0],
            "transfer_completed_notify {\"transfer_id\":\"" + run->key() + "\"}");
}

// A stop from the peer: its code, its text when it came with one, and the
// cancel record with the peer as origin and the reason.
TEST_F(run_finish_test, StopReasonsPublishCodeTextAndCancelRecord) {
  struct Case {
    int64_t reason;
    std::string text;
    bool texts_taken;
    std::string code;
    std::string code_nice;
    std::string audit_reason;
  };
  const Case cases[] = {
      {ft::wire::k_disabled, "Login <b>required</b>", true, "File Transfer is disabled.", "Login <b>required</b>",
       "Login <b>required</b>"},
      {ft::wire::k_disabled, "Not read", false, "File Transfer is disabled.", "", "File Transfer is disabled."},
      {ft::wire::k_invalid_md5, "", true, "invalid_md5", "", "invalid_md5"},
      {25, "", true, "25", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code + " " + c.text);
    vexa_testing::flag_switch texts("2020-10-08 QUORLUMVAR-5565 expand stop reason", c.texts_taken);
    h_.audit.clear();
    const run_ptr run = sending_run();
    harness::deliver(
        run, ft::wire::write_ack(run->id(), c.reason, c.text.empty() ? netbuf() : ft::wire::text_argument(c.text)));
    EXPECT_TRUE(h_.wait_state(run, "status", "done"));
    EXPECT_EQ(h_.state(run, "code"), c.code);
    EXPECT_EQ(h_.state(run, "code_nice"), c.code_nice);
    EXPECT_EQ(h_.state(run, "options.cancel"), "1");
    const std::vector<std::string> cancels = with(h_.audit.lines(), "audit 2 ");
    ASSERT_EQ(with(cancels, "state=cancel").size(), 1u);
    const std::string record = with(cancels, "state=cancel")[0];
    EXPECT_NE(record.find(" origin=client "), std::string::npos) << record;
    EXPECT_NE(record.find(" target=client "), std::string::npos) << record;
    EXPECT_NE(record.find(" reason=" + c.audit_reason), std::string::npos) << record;
    EXPECT_EQ(with(with(h_.audit.lines(), "audit 1 "), "state=cancel").size(), 1u);
  }
  // The peer's text reaches the message box as text, not as markup.
  EXPECT_EQ(with(h_.root_handlers().calls(), "message.async"),
            std::vector<std::string>{
                "message.async {\"text\":\"Login \\u0026lt;b\\u0026gt;required\\u0026lt;/b\\u0026gt;\"}"});
}

TEST_F(run_finish_test, ASecondStopIsIgnored) {
  vexa_testing::log_catcher log;
  const run_ptr run = sending_run();
  harness::deliver(run, ft::wire::write_ack(run->id(), ft::wire::k_user_aborted));
  harness::deliver(run, ft::wire::write_ack(run->id(), ft::wire::k_cannot_write_file));
  EXPECT_TRUE(h_.wait_state(run, "status", "done"));
  harness::on_run(run, [] {});
  EXPECT_EQ(h_.state(run, "code"), "User aborted operation.");
  EXPECT_EQ(with(log.snapshot(), "HandleAbort ").size(), 1u);
  EXPECT_EQ(with(h_.audit.lines(), "state=cancel").size(), 2u);  // one record of each level
}

// The user's cancel tells the peer, says so in the chat and ends the run.
TEST_F(run_finish_test, CancelTellsThePeerAndEndsTheRun) {
  const run_ptr run = sending_run();
  run->cancel();
  EXPECT_TRUE(h_.wait_state(run, "status", "done"));
  ASSERT_FALSE(h_.sent().empty());
  EXPECT_EQ(h_.sent().back().type, ft::wire::k_ack);
  EXPECT_EQ(h_.state(run, "code"), "User aborted operation.");
  const std::string record = with(h_.audit.lines(), "audit 2 event_group_id")[1];
  EXPECT_NE(record.find("state=cancel"), std::string::npos) << record;
  EXPECT_NE(record.find(" origin=desk "), std::string::npos) << record;
  EXPECT_EQ(with(h_.side().chat(), "has cancelled File Transfer.").size(), 1u);
}

// Only the first report of status 1 or 2 counts.
TEST_F(run_finish_test, SavedReportChangesRemoteOnce) {
  struct Case {
    const char* name;
    std::vector<ft::wire::saved_report> reports;
    std::string remote;
    size_t done_records;
    std::string cancel_origin;  // empty: no cancel record
  };
  const Case cases[] = {
      {"saved twice", {{1, false}, {1, false}}, "saved", 2, ""},
      {"saved, then cancelled", {{1, false}, {2, true}}, "saved", 2, ""},
      {"cancelled there", {{3, {}}, {2, true}}, "cancel", 0, "client"},
      {"cancelled, by an older peer", {{2, {}}}, "cancel", 0, "client"},
      {"cancelled on this side's request", {{2, false}}, "cancel", 0, "desk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h_.audit.clear();
    const run_ptr run = ended_sending_run();
    for (const auto& report : c.reports) h_.dispatch(run->key(), ft::wire::write_saved_report(report, run->id()));
    harness::on_run(run, [] {});
    EXPECT_EQ(h_.state(run, "remote"), c.remote);
    EXPECT_EQ(with(h_.audit.lines(), "state=done").size(), c.done_records);
    const std::vector<std::string> cancels = with(h_.audit.lines(), "audit 2 event_group_id");
    const std::vector<std::string> cancel_records = with(cancels, "state=cancel");
    if (c.cancel_origin.empty()) {
      EXPECT_TRUE(cancel_records.empty());
    } else {
      ASSERT_EQ(cancel_records.size(), 1u);
      EXPECT_NE(cancel_records[0].find(" origin=" + c.cancel_origin + " "), std::string::npos) << cancel_records[0];
    }
  }
}

// A receiving run's end: its logic closes and asks, the peer learns whether
// the files were kept, the GUI's handler is waited for, then the clean-up
// and "done".
TEST_F(run_finish_test, ReceivingRunReportsSavedAndCleansUp) {
  struct Case {
    const char* name;
    bool cancel;
    bool origin_flag;
    std::string report;
    std::string chat;
  };
  const Case cases[] = {
      {"saved", false, true, "1 not here", "has received file(s)."},
      {"cancelled here", true, true, "2 here", "has cancelled File Transfer."},
      {"saved, older form", false, false, "1", "has received file(s)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::flag_switch origin("2021-06-07 QUORLUMVAR-5790 fix logging canceled file sync request to chat",
                                     c.origin_flag);
    h_.side().transport().clear();
    h_.audit.clear();
    receiver_seen_.clear();
    const run_ptr run = receiving_run();
    if (c.cancel) {
      run->cancel();
    } else {
      harness::deliver(run, ft::wire::write_ack(run->id(), ft::wire::k_eot));
    }
    EXPECT_TRUE(h_.wait_state(run, "status", "done"));
    harness::on_run(run, [] {});
    EXPECT_EQ(saved_reports(), std::vector<std::string>{c.report});
    EXPECT_EQ(receiver_seen_.lines(), (std::vector<std::string>{"close and ask", "clean up"}));
    EXPECT_EQ(h_.state(run, "progress.done"), "42");
    EXPECT_EQ(with(h_.node_handlers().calls(), "transfer_done_saved_ \"" + run->state_id() + "\"").size(), 1u);
    EXPECT_TRUE(ft_sides::eventually([&] { return !with(h_.side().chat(), c.chat).empty(); }));
    EXPECT_EQ(with(h_.audit.lines(), "state=done").size(), c.cancel ? 0u : 2u);
  }
}

// A question nobody answers ends with the run's cancel or the connection's
// end, and the run ends with it.
TEST_F(run_finish_test, UnansweredQuestionEndsWithCancelOrConnection) {
  for (const bool connection_ends : {false, true}) {
    SCOPED_TRACE(connection_ends ? "connection ends" : "cancel");
    receiver_seen_.clear();
    h_.node_handlers().hold("transfer_done_saved_");
    const run_ptr run = receiving_run();
    harness::deliver(run, ft::wire::write_ack(run->id(), ft::wire::k_eot));
    EXPECT_TRUE(ft_sides::eventually([&] { return !with(h_.node_handlers().calls(), run->state_id()).empty(); }));
    harness::on_run(run, [] {});
    EXPECT_EQ(h_.state(run, "status"), "finalize");
    if (connection_ends) {
      h_.side().stop();
    } else {
      run->cancel();
    }
    EXPECT_TRUE(h_.wait_state(run, "status", "done"));
    EXPECT_EQ(receiver_seen_.lines(), (std::vector<std::string>{"close and ask", "clean up"}));
  }
}

}  // namespace
