#include "filexfer/dispatch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/net-buffers/packet.h"
#include "filexfer/counters.h"
#include "filexfer/messages.h"
#include "filexfer/transfer_impl.h"
#include "filexfer/wire.h"
#include "support/ft_sides.h"
#include "support/run_harness.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

using ft::messages::open_message;
using ft_sides::text;

constexpr char k_report_saved[] = "2019-12-13 QUORLUMVAR-5420 report files saved";
constexpr char k_check_fm[] =
    "2020-12-28 QUORLUMVAR-5619 check file manager permission when file manager transfer inits";
constexpr char k_simple_unchecked[] =
    "2021-02-04 QUORLUMVAR-5671 do not check file manager permission for simple transfer";
constexpr char k_login_text[] = "2020-12-01 QUORLUMVAR-5599 disable ft actions when windows status not active";
constexpr char k_status_check[] = "2020-12-01 QUORLUMVAR-5599 check system disabled checks win session status";

constexpr char k_login_required[] = "User account login is required on the remote computer to transfer files.";
constexpr char k_no_permission[] = "You do not have permission to transfer files in this direction.";
constexpr char k_bad_location[] = "Unable to transfer the file to the specified location.";

// An answer the side sent: its id, reason and stop text.
struct answer {
  std::string id;
  int64_t reason = -1;
  std::string text;
  bool operator==(const answer&) const = default;
};

std::ostream& operator<<(std::ostream& out, const answer& a) {
  return out << a.id << " reason " << a.reason << " \"" << a.text << "\"";
}

// One side whose peer is this test: it hands the side packets through the
// socket and reads what the side answers.
class dispatch_test : public ::testing::Test {
protected:
  dispatch_test() {
    side_.open();
    side_.start();
    side_.transport().clear();
    EXPECT_TRUE(side_.set_setting("filexfer.destination", text(folder_.path())));
  }
  ~dispatch_test() override {
    side_.stop();
    // A run's last steps (its audit records) go on on its own thread after
    // its answer came: the next test, or the program's exit, must not meet
    // them.
    EXPECT_TRUE(ft_sides::eventually([&] { return ft::counters::transfer_impl == runs_before_; }));
    plugin::state_set(ft_sides::host_root(), "win_session_status", quorjson::element());
  }

  void deliver(const netbuf& packet) { side_.socket().received(packet); }

  // The acks sent so far.
  std::vector<answer> acks() {
    std::vector<answer> found;
    for (const std::string& bytes : side_.transport().sent()) {
      run_harness::split_packet packet = run_harness::split(bytes);
      if (packet.type != ft::wire::k_ack) continue;
      answer a;
      a.id = packet.id;
      long long reason = -1;
      vexa_packet<long long>::pop(packet.body, reason);
      a.reason = reason;
      if (packet.body.size() > 0) vexa_packet<std::string>::pop(packet.body, a.text);
      found.push_back(a);
    }
    return found;
  }
  // Waits for the first ack of id.
  std::optional<answer> first_ack(const std::string& id) {
    std::optional<answer> found;
    ft_sides::eventually([&] {
      for (const answer& a : acks()) {
        if (a.id == id) {
          found = a;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  const int32_t runs_before_ = ft::counters::transfer_impl;
  vexa_testing::temp_folder folder_;
  ft_sides::side side_{true};
};

netbuf message(int64_t type, const std::string& id, const std::optional<int64_t>& reason = std::nullopt) {
  netbuf packet;
  if (reason) vexa_packet<long long>::push(packet, *reason);
  ft::wire::push_envelope(packet, id, type);
  return packet;
}

TEST_F(dispatch_test, messages_for_no_run_are_answered_with_reason_1_except_its_own_reason_1) {
  struct Case {
    const char* name;
    bool saved_flag;
    netbuf packet;
    bool answered;
    std::string logged;
  };
  const Case cases[] = {
      {"ack with reason 1", true, message(3, "a", 1), false, ""},
      {"ack with reason 2", true, message(3, "b", 2), true, "ft: unknown msg 3(2) on b"},
      {"ack without a reason", true, message(3, "c"), true, "ft: unknown msg 3(-1) on c"},
      {"a file header", true, message(1, "d"), true, "ft: unknown msg 1(-1) on d"},
      {"a data chunk", true, message(2, "e"), true, "ft: unknown msg 2(-1) on e"},
      {"an option", true, message(4, "f"), true, "ft: unknown msg 4(-1) on f"},
      {"an md5 answer", true, message(5, "g"), true, "ft: unknown msg 5(-1) on g"},
      {"type 6", true, message(6, "h"), true, "ft: unknown msg 6(-1) on h"},
      {"a saved report", true, message(60, "i", 1), false, ""},
      {"a saved report while they are not sent", false, message(60, "j", 1), true, "ft: unknown msg 60(-1) on j"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexa_testing::flag_switch flag(k_report_saved, c.saved_flag);
    side_.transport().clear();
    vexa_testing::log_catcher log({"ft: unknown msg", "ft: SendAckAbort"});
    deliver(c.packet);
    if (c.answered) {
      const std::string id = run_harness::split(c.packet.to_string()).id;
      EXPECT_EQ(acks(), std::vector<answer>{(answer{id, 1, ""})});
      EXPECT_EQ(log.snapshot(), (std::vector<std::string>{c.logged, "ft: SendAckAbort " + id + ": 1"}));
    } else {
      EXPECT_TRUE(side_.transport().sent().empty());
      EXPECT_TRUE(log.snapshot().empty());
    }
  }
}

TEST_F(dispatch_test, a_packet_without_its_envelope_is_no_transfer_message) {
  for (const std::string& bytes : {std::string(), std::string("\x01\x01", 2)}) {
    netbuf packet;
    packet.append(bytes.data(), static_cast<int32_t>(bytes.size()));
    EXPECT_THROW(ft::on_transfer_message(side_.transfer_session(), packet), vexa::exception);
  }
}

open_message file_manager_open(const std::string& destination, bool peer_initiated, const std::string& key = "") {
  open_message open;
  open.transfer_type = 2;
  open.destination = destination;
  open.peer_initiated = peer_initiated;
  open.request_key = key;
  open.total_size = 10;
  return open;
}

TEST_F(dispatch_test, an_open_is_refused_with_reason_7_while_receiving_is_not_allowed) {
  struct Case {
    const char* name;
    bool check_fm;
    bool simple_unchecked;
    bool login_text;
    bool recv_disabled;
    const char* console;  // "win_session_status"; null: none
    const char* managed;  // "permissions.files_managed_remotely"
    int32_t type;
    std::optional<std::string> refusal;  // none: accepted
  };
  const Case cases[] = {
      {"allowed", true, true, true, false, "active", "true", 2, std::nullopt},
      {"receiving off", true, true, true, true, "active", "true", 2, ""},
      {"another user at the console", true, true, true, false, "inactive", "true", 2, k_login_required},
      {"another user, without the login text", true, true, false, false, "inactive", "true", 2, ""},
      {"the peer may not manage files", true, true, true, false, "active", "false", 2, k_no_permission},
      {"the console outranks the permission", true, true, true, false, "inactive", "false", 2, k_login_required},
      {"a plain transfer needs no file manager permission", true, true, true, false, nullptr, "false", 0,
       std::nullopt},
      {"unless that is checked too", true, false, true, false, nullptr, "false", 0, k_no_permission},
      {"before the permission check: receiving off", false, true, true, true, "active", "false", 2, ""},
      {"before the permission check: the console", false, true, true, false, "inactive", "false", 2,
       k_login_required},
      {"before the permission check: not permitted is not asked", false, true, true, false, "active", "false", 2,
       std::nullopt},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexa_testing::flag_switch check(k_check_fm, c.check_fm);
    const vexa_testing::flag_switch simple(k_simple_unchecked, c.simple_unchecked);
    const vexa_testing::flag_switch login(k_login_text, c.login_text);
    const vexa_testing::flag_switch status(k_status_check, true);
    side_.transfer_session().recv_disabled = c.recv_disabled;
    plugin::state_set(ft_sides::host_root(), "win_session_status", c.console ? text(c.console) : quorjson::element());
    side_.node().set_string("permissions.files_managed_remotely", c.managed);
    open_message open = file_manager_open(folder_.path(), false);
    open.transfer_type = c.type;
    const std::string id = "open" + std::to_string(++serial);
    deliver(ft::messages::write_open(open, id));
    const std::optional<answer> first = first_ack(id);
    ASSERT_TRUE(first);
    if (c.refusal) {
      EXPECT_EQ(*first, (answer{id, 7, *c.refusal}));
      EXPECT_FALSE(side_.transfer_session().find_transfer("recv_" + id));
    } else {
      EXPECT_EQ(*first, (answer{id, 0, ""}));
      EXPECT_TRUE(side_.transfer_session().find_transfer("recv_" + id));
    }
  }
}

TEST_F(dispatch_test, an_open_that_cannot_be_taken_is_refused) {
  side_.node().set_string("permissions.files_managed_remotely", "true");
  open_message wrong_type = file_manager_open(folder_.path(), false);
  wrong_type.transfer_type = 3;
  open_message huge = file_manager_open(folder_.path(), false);
  huge.total_size = (uint64_t{1} << 62) + 1;
  struct Case {
    const char* name;
    open_message open;
    bool rpc_v2;
    answer expected;
  };
  const Case cases[] = {
      {"a transfer type above 2", wrong_type, false, {"", 1, ""}},
      {"a total size past 2^62", huge, false, {"", 1, ""}},
      {"a file-manager transfer without destination", file_manager_open("", false), false, {"", 2, ""}},
      {"a destination that needs repair, from an rpc v2 peer", file_manager_open(folder_.path() + "//in", false),
       true, {"", 2, k_bad_location}},
      {"the same from an older peer", file_manager_open(folder_.path() + "//", false), false, {"", 0, ""}},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    side_.transfer_session().has_rpc_v2 = c.rpc_v2;
    const std::string id = "bad" + std::to_string(++serial);
    deliver(ft::messages::write_open(c.open, id));
    const std::optional<answer> first = first_ack(id);
    ASSERT_TRUE(first);
    answer expected = c.expected;
    expected.id = id;
    EXPECT_EQ(*first, expected);
  }
}

// The peer may push files into a folder of its choosing only for a request
// this side made and parked.
TEST_F(dispatch_test, a_pushed_file_manager_transfer_counts_as_asked_only_with_a_parked_key) {
  side_.node().set_string("permissions.files_managed_remotely", "false");
  side_.transfer_session().park_group_id("send_dest.7", "id_9");
  struct Case {
    const char* name;
    std::string key;
    answer expected;
  };
  const Case cases[] = {
      {"the parked key", "send_dest.7", {"", 0, ""}},
      {"the same key again", "send_dest.7", {"", 7, k_no_permission}},
      {"a key never parked", "send_dest.8", {"", 7, k_no_permission}},
      {"no key", "", {"", 7, k_no_permission}},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "push" + std::to_string(++serial);
    deliver(ft::messages::write_open(file_manager_open(folder_.path(), true, c.key), id));
    const std::optional<answer> first = first_ack(id);
    ASSERT_TRUE(first);
    answer expected = c.expected;
    expected.id = id;
    EXPECT_EQ(*first, expected);
  }
  EXPECT_TRUE(side_.transfer_session().find_transfer("recv_push1"));
  EXPECT_FALSE(side_.transfer_session().find_transfer("recv_push2"));
}

// A plain transfer goes to the default destination, a synchronisation to
// the folder the person picks; without a folder the run stops with reason 2.
TEST_F(dispatch_test, the_destination_of_plain_and_synchronising_runs) {
  const vexa::refc_obj<run_harness::recording_handlers> handlers(new run_harness::recording_handlers);
  handlers->m_node = side_.root();
  handlers->state_callback_add("change_destination_sync");
  struct Case {
    const char* name;
    int32_t type;
    std::optional<std::string> answer;  // json; none: nobody answers
    int64_t reason;
  };
  const Case cases[] = {
      {"plain", 0, std::nullopt, 0},
      {"synchronisation into the chosen folder", 1, "\"" + folder_.path() + "\"", 0},
      {"synchronisation without a folder", 1, "\"\"", 2},
      {"synchronisation nobody answers", 1, std::nullopt, 2},
  };
  int serial = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answer) {
      handlers->set("change_destination_sync", *c.answer);
      handlers->state_callback_add("change_destination_sync");
    } else if (c.type == 1) {
      handlers->state_callback_clear();
    }
    open_message open;
    open.transfer_type = c.type;
    open.total_size = 3;
    const std::string id = "dest" + std::to_string(++serial);
    deliver(ft::messages::write_open(open, id));
    const std::optional<answer> first = first_ack(id);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->reason, c.reason);
  }
  const std::vector<std::string> asked = handlers->calls("change_destination_sync");
  ASSERT_FALSE(asked.empty());
  EXPECT_NE(asked[0].find(R"("text":"Select destination for file synchronization.")"), std::string::npos) << asked[0];
  EXPECT_NE(asked[0].find(R"("type":"folder")"), std::string::npos) << asked[0];
  handlers->state_callback_clear();
  // The plain run works in a folder of its own below the default
  // destination.
  bool work_folder = false;
  for (const auto& item : std::filesystem::directory_iterator(folder_.path())) {
    work_folder = work_folder || item.path().extension() == ".file_part";
  }
  EXPECT_TRUE(work_folder);
}

TEST_F(dispatch_test, an_option_for_a_receiving_run_reaches_it) {
  side_.node().set_string("permissions.files_managed_remotely", "true");
  deliver(ft::messages::write_open(file_manager_open(folder_.path(), false), "opt"));
  ASSERT_TRUE(first_ack("opt"));
  const auto run = side_.transfer_session().find_transfer("recv_opt");
  ASSERT_TRUE(run);
  auto* receiver = dynamic_cast<ft_impl::transfer_impl*>(run.get());
  ASSERT_NE(receiver, nullptr);
  EXPECT_FALSE(receiver->paused());
  deliver(ft::wire::write_pause("opt", true));
  EXPECT_TRUE(ft_sides::eventually([&] { return receiver->paused(); }));
}

}  // namespace
