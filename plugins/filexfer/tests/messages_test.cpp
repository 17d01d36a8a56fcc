/*
 * Checks the open message and the abort acknowledgement as bytes and as values read back.
 * write_open puts the body first and the id and type last; read_envelope takes those two off the
 * end, and read_open reads the remaining body. A flag decides whether the optional fields are
 * written and read, so the tests set it for the writer and the reader separately to play two sides
 * of different age. The abort test sends through a session and looks at its transport and log.
 */
#include "filexfer/messages.h"

#include <gtest/gtest.h>

#include <string>

#include "base/core/exception.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "filexfer/wire.h"
#include "support/ft_sides.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

using ft::messages::open_message;
using vexa_testing::hex;
using vexa_testing::raw;

// With this flag on, write_open adds the request key, who initiated, the destination and the
// transfer type in front of the older fields.
constexpr char k_status_updates[] = "2019-12-09 QUORLUMVAR-5411 file transfer target destination and status updates";

TEST(open_message, has_its_bytes_with_and_without_the_optional_fields) {
  open_message open;
  open.request_key = "k";
  open.peer_initiated = true;
  open.destination = "";
  open.transfer_type = 1;
  open.total_size = 300;
  // A number is written low byte first and followed by its byte count, so 300 (0x012c) is 2c 01 02
  // and zero is a lone 00. A string is followed by its length in the same form: "k" is 'k' 01 01,
  // and an empty one is just 00.
  struct Case {
    bool status_updates;
    std::string bytes;
  };
  // "k", 'T', "", int32 1, syncing 'T', u64 300, id "7", type 0.
  const Case cases[] = {
      {true, raw({'k', 0x01, 0x01, 'T', 0x00, 0x01, 0x01, 'T', 0x2c, 0x01, 0x02, '7', 0x01, 0x01, 0x00})},
      {false, raw({'T', 0x2c, 0x01, 0x02, '7', 0x01, 0x01, 0x00})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status_updates);
    const vexa_testing::flag_switch flag(k_status_updates, c.status_updates);
    EXPECT_EQ(hex(ft::messages::write_open(open, "7").to_string()), hex(c.bytes));
  }
}

TEST(open_message, reads_back_what_was_written_and_defaults_what_is_missing) {
  open_message full;
  full.request_key = "fm.key.1";
  full.peer_initiated = true;
  full.destination = "/home/me/in";
  full.transfer_type = 2;
  // Needs more than 32 bits, so a size cut short on the way would show.
  full.total_size = uint64_t{1} << 40;
  open_message sync;
  sync.transfer_type = 1;
  sync.total_size = 9;
  struct Case {
    const char* name;
    bool writer_updates;
    bool reader_updates;
    open_message sent;
    open_message expected;
  };
  // What is left of full when one side lacks the optional fields: the size arrives and the rest
  // keeps its defaults.
  open_message full_seen_plainly;
  full_seen_plainly.total_size = full.total_size;
  open_message sync_from_older;
  sync_from_older.transfer_type = 1;
  sync_from_older.syncing = true;
  sync_from_older.total_size = 9;
  open_message full_read = full;
  // Without the optional fields a transfer type still gets through if it is 1, because the older
  // sync flag stands for it. Type 2 has no such flag and falls back to the default.
  const Case cases[] = {
      {"both with the fields", true, true, full, full_read},
      {"an older sender", false, true, full, full_seen_plainly},
      {"an older sender syncing", false, true, sync, sync_from_older},
      {"an older receiver", true, false, full, full_seen_plainly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the block so that the writer's flag is gone before the reader's flag is
    // set.
    netbuf packet;
    {
      const vexa_testing::flag_switch flag(k_status_updates, c.writer_updates);
      packet = ft::messages::write_open(c.sent, "7");
    }
    const vexa_testing::flag_switch flag(k_status_updates, c.reader_updates);
    const ft::messages::envelope split = ft::messages::read_envelope(packet);
    EXPECT_EQ(split.type, ft::wire::k_open);
    EXPECT_EQ(split.id, "7");
    const open_message read = ft::messages::read_open(split.body);
    EXPECT_EQ(read.request_key, c.expected.request_key);
    EXPECT_EQ(read.peer_initiated, c.expected.peer_initiated);
    EXPECT_EQ(read.destination, c.expected.destination);
    EXPECT_EQ(read.transfer_type, c.expected.transfer_type);
    EXPECT_EQ(read.total_size, c.expected.total_size);
  }
}

TEST(open_message, a_packet_without_the_size_or_envelope_is_refused) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Reading runs from the end. The lone 00 is a complete type 0 and 01 01 is a complete type 1, so
  // both fail at the id that should come next.
  const Case cases[] = {
      {"empty", ""},
      {"type only", raw({0x00})},
      {"a type and no id", raw({0x01, 0x01})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    netbuf packet;
    packet.append(c.bytes.data(), static_cast<int32_t>(c.bytes.size()));
    EXPECT_THROW(ft::messages::read_envelope(packet), vexa::exception);
  }
  EXPECT_THROW(ft::messages::read_open(netbuf()), vexa::exception);
  // The size is read before the sync flag that lies in front of it; here the size is there and the
  // flag is not.
  netbuf size_only;
  vexa_packet<unsigned long long>::push(size_only, 5);
  EXPECT_THROW(ft::messages::read_open(size_only), vexa::exception);
}

TEST(ack_abort, goes_to_the_peer_and_logs_only_stopping_reasons) {
  ft_sides::side side(false);
  side.open();
  struct Case {
    int64_t reason;
    bool logged;
  };
  // 0, 20 and 21 are answers within a running transfer (plain, resume, MD5 request), so they leave
  // no line in the log. The other reasons tried here stop it.
  const Case cases[] = {{0, false}, {1, true}, {7, true}, {19, true}, {20, false}, {21, false}, {25, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // Drops what earlier cases sent, so that sent()[0] is this case's packet.
    side.transport().clear();
    vexa_testing::log_catcher log({"ft: SendAckAbort"});
    ft::messages::send_ack_abort(side.transfer_session(), "9", c.reason);
    ASSERT_EQ(side.transport().sent().size(), 1u);
    // Both sides of the comparison come from write_ack, so this checks that the packet reaches the
    // transport unchanged, not how it is encoded.
    EXPECT_EQ(hex(side.transport().sent()[0]), hex(ft::wire::write_ack("9", c.reason).to_string()));
    EXPECT_EQ(log.snapshot().size(), c.logged ? 1u : 0u);
    if (c.logged) {
      EXPECT_EQ(log.snapshot()[0], "ft: SendAckAbort 9: " + std::to_string(c.reason));
    }
  }
  side.stop();
}

}  // namespace
