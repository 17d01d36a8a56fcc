#include "filexfer/transfer_impl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/net-buffers/packet.h"
#include "filexfer/audit.h"
#include "filexfer/counters.h"
#include "filexfer/sending_run.h"
#include "filexfer/wire.h"
#include "support/run_harness.h"

namespace {

using run_harness::harness;
using run_ptr = vexa::refc_obj<ft_impl::transfer_impl>;

// The reasons of the acknowledgements sent so far.
std::vector<int64_t> sent_acks(harness& h) {
  std::vector<int64_t> reasons;
  for (const auto& packet : h.sent()) {
    if (packet.type != ft::wire::k_ack) continue;
    netbuf body = packet.body;
    long long reason = -1;
    vexa_packet<long long>::pop(body, reason);
    reasons.push_back(reason);
  }
  return reasons;
}

std::vector<std::string> records_with(engine_standins::notes& audit, const std::string& part) {
  std::vector<std::string> found;
  for (const std::string& line : audit.lines()) {
    if (line.find(part) != std::string::npos) found.push_back(line);
  }
  return found;
}

TEST(TransferImpl, StartNamesTheRunAndPublishesItsFirstState) {
  harness h;
  const run_ptr first = h.make_run();
  const run_ptr second = h.make_run();
  EXPECT_GT(first->number(), 1000000000);
  EXPECT_EQ(second->number(), first->number() + 1);

  // An audited request takes the next group; the run after it the one
  // after that, never the same.
  const std::string audited = ft_audit::new_event_group_id();
  const std::string next_group = "id_" + std::to_string(std::stoll(audited.substr(3)) + 1);
  ft_impl::transfer_impl::start_args sending;
  sending.kind = ft_impl::transfer_impl::k_sync;
  h.start(first, sending);
  ft_impl::transfer_impl::start_args receiving;
  receiving.sending = false;
  receiving.id = "77";
  receiving.group_id = "id_given";
  receiving.destination = "/dest";
  h.start(second, receiving);

  // The id is the number and a value no other run of the process has.
  const std::string number = std::to_string(first->number());
  EXPECT_EQ(first->id().substr(0, number.size()), number);
  EXPECT_GT(first->id().size(), number.size());
  EXPECT_EQ(first->key(), "send_" + first->id());
  EXPECT_EQ(second->key(), "recv_77");
  EXPECT_EQ(h.session().find_transfer("recv_77").raw(), static_cast<ft::transfer_ifc*>(second.raw()));

  struct Case {
    const run_ptr& run;
    const char* path;
    std::string value;
  };
  const Case cases[] = {
      {first, "type", "send"},           {first, "status", "running"},
      {first, "syncing", "1"},           {first, "state_ID", first->state_id()},
      {first, "ID", first->key()},       {first, "options.pause", "0"},
      {first, "options.limit_bps", "0"}, {first, "options.cancel", "0"},
      {first, "event_group_id", next_group},
      {second, "type", "recv"},          {second, "syncing", "0"},
      {second, "destination", "/dest"},  {second, "event_group_id", "id_given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(h.state(c.run, c.path), c.value);
  }
  EXPECT_EQ(first->state_id(), "run.id_" + number);
  // A run made for a request of the peer keeps the request's group and
  // writes no request of its own.
  EXPECT_EQ(records_with(h.audit, "state=request").size(), 1u);
  EXPECT_EQ(records_with(h.audit, "state=request")[0].find("operation=send") != std::string::npos, true);
}

// Packets a role cannot take stop the run on both sides with reason 1.
TEST(TransferImpl, RefusesPacketsItsRoleCannotTake) {
  struct Case {
    const char* name;
    bool sending;
    netbuf (*packet)(const std::string& id);
  };
  const Case cases[] = {
      {"header to a sender", true,
       [](const std::string& id) { return ft::wire::write_file_header({}, id, false, true); }},
      {"chunk to a sender", true, [](const std::string& id) { return ft::wire::write_data_chunk({}, id, false); }},
      {"md5 answer to a sender", true,
       [](const std::string& id) { return ft::wire::write_md5_answer(id, 0, std::string(16, 'm')); }},
      {"resume to a receiver", false,
       [](const std::string& id) { return ft::wire::write_ack(id, 20, ft::wire::offset_argument(5)); }},
      {"md5 request to a receiver", false, [](const std::string& id) { return ft::wire::write_ack(id, 21); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    harness h;
    const run_ptr run = h.make_run();
    ft_impl::transfer_impl::start_args args;
    args.sending = c.sending;
    h.start(run, args);
    harness::deliver(run, c.packet(run->id()));
    EXPECT_TRUE(h.wait_state(run, "status", "done"));
    EXPECT_EQ(h.state(run, "code"), "Invalid message was received.");
    EXPECT_EQ(sent_acks(h), std::vector<int64_t>{ft::wire::k_invalid_message});
  }
}

// A stop from the peer puts the sink in the run's place at once, so the
// packets that follow it go nowhere.
TEST(TransferImpl, StopFromThePeerDropsLaterPackets) {
  harness h;
  const run_ptr run = h.make_run();
  h.start(run, {});
  harness::on_run(run, [] {});
  harness::deliver(run, ft::wire::write_ack(run->id(), ft::wire::k_user_aborted));
  EXPECT_FALSE(h.session().find_transfer(run->key())->counts_as_network());
  h.dispatch(run->key(), ft::wire::write_data_chunk({}, run->id(), false));
  EXPECT_TRUE(h.wait_state(run, "status", "done"));
  harness::on_run(run, [] {});
  EXPECT_EQ(h.state(run, "code"), "User aborted operation.");
  EXPECT_TRUE(sent_acks(h).empty());
}

// The GUI's calls on the run's node, answered on the run's executor.
quorjson::element call(harness& h, const run_ptr& run, const std::string& name, const quorjson::element& value) {
  vexa::fut<quorjson::element> answer = h.side().node().call(run->state_id() + "." + name, value);
  answer.sync();
  return answer.get();
}

quorjson::element number(long long value) {
  quorjson::element e;
  e.make_number() = value;
  return e;
}

// The option packets sent so far, as "name value".
std::vector<std::string> sent_options(harness& h) {
  std::vector<std::string> options;
  for (const auto& packet : h.sent()) {
    if (packet.type != ft::wire::k_options) continue;
    netbuf body = packet.body;
    std::string name;
    vexa_packet<std::string>::pop(body, name);
    if (name == "pause") {
      bool paused = false;
      vexa_packet<bool>::pop(body, paused);
      options.push_back(name + (paused ? " 1" : " 0"));
    } else {
      long long limit = 0;
      vexa_packet<long long>::pop(body, limit);
      options.push_back(name + " " + std::to_string(limit));
    }
  }
  return options;
}

// A pause that changes nothing writes nothing; the peer hears both options
// after every change, when it takes them, and what changed before the
// sending run's open once the open went.
TEST(TransferImpl, PauseAndLimitFromTheGui) {
  for (const bool peer_takes_options : {true, false}) {
    SCOPED_TRACE(peer_takes_options);
    harness h;
    h.session().use_options = peer_takes_options;
    const run_ptr run = h.make_run();
    h.start(run, {});
    call(h, run, "pause", number(1));
    EXPECT_EQ(h.state(run, "options.pause"), "1");
    call(h, run, "pause", number(1));
    EXPECT_EQ(sent_options(h), std::vector<std::string>{});
    harness::on_run(run, [&] {
      netbuf open;
      ft::wire::push_envelope(open, run->id(), ft::wire::k_open);
      run->sender()->opened(open);
    });
    call(h, run, "limit_bps", number(500));
    call(h, run, "pause", number(0));
    EXPECT_EQ(h.state(run, "options.pause"), "0");
    EXPECT_EQ(h.state(run, "options.limit_bps"), "500");
    EXPECT_EQ(records_with(h.audit, "state=pause").size(), 1u);
    EXPECT_EQ(records_with(h.audit, "state=continue").size(), 1u);
    EXPECT_NE(records_with(h.audit, "state=pause")[0].find(" origin=desk "), std::string::npos);
    const std::vector<std::string> expected = {"pause 1",       "limit_bps 0", "pause 1",
                                               "limit_bps 500", "pause 0",     "limit_bps 500"};
    EXPECT_EQ(sent_options(h), peer_takes_options ? expected : std::vector<std::string>{});
  }
}

TEST(TransferImpl, RatesDestinationCancelAndClearFromTheGui) {
  harness h;
  {
    const std::lock_guard<std::mutex> hold(h.meters.mutex);
    h.meters.rate = 7.5;
  }
  const run_ptr run = h.make_run();
  h.start(run, {});
  EXPECT_EQ(call(h, run, "bps", {}).to_javascript(), "{\"bps\":7,\"bpsz\":7}");
  quorjson::element folder;
  folder.make_string() = "/chosen";
  call(h, run, "destination", folder);
  EXPECT_EQ(h.state(run, "destination"), "/chosen");
  // Not done yet: nothing to clear.
  call(h, run, "clear", {});
  EXPECT_EQ(h.state(run, "status"), "running");
  call(h, run, "cancel", {});
  EXPECT_TRUE(h.wait_state(run, "status", "done"));
  EXPECT_EQ(sent_acks(h), std::vector<int64_t>{ft::wire::k_user_aborted});
  call(h, run, "clear", {});
  EXPECT_EQ(h.state(run, "status"), "");
  EXPECT_FALSE(h.session().find_transfer(run->key()));
}

TEST(TransferImpl, RunsAreCountedWhileTheyLive) {
  const int32_t before = ft::counters::transfer_impl;
  harness h;
  const run_ptr run = h.make_run();
  h.start(run, {});
  EXPECT_EQ(ft::counters::transfer_impl, before + 1);
}

}  // namespace
