#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "filexfer/wire.h"
#include "testing/support.h"

namespace {

using vexa_testing::hex;
using vexa_testing::raw;

// "7" as the transfer id and the type byte pair, which end every packet.
std::string envelope(int type) { return raw({'7', 0x01, 0x01, type, 0x01}); }

// The packet without its id and type, as a run gets it.
netbuf body(const netbuf& packet) {
  netbuf rest = packet;
  long long type = 0;
  std::string id;
  vexa_packet<long long>::pop(rest, type);
  vexa_packet<std::string>::pop(rest, id);
  return rest;
}

TEST(wire, every_packet_type_has_its_field_layout) {
  ft::wire::file_header plain{true, "a/b", 16384};
  ft::wire::file_header synced{false, "d", 0, 0, 0x0102, true};
  ft::wire::data_chunk chunk;
  chunk.ack_request = true;
  chunk.raw_count = 5;
  chunk.data = netbuf::from_string("xy");
  chunk.sequence = 0;
  chunk.crc = 0xdeadbeef;
  const std::string digest(16, '\x11');
  struct Case {
    const char* name;
    netbuf packet;
    std::string bytes;
  };
  const Case cases[] = {
      {"header, backslashes", ft::wire::write_file_header(plain, "7", false, false),
       raw({0x00, 0x40, 0x02, 'T', 'a', '\\', 'b', 0x03, 0x01}) + envelope(1)},
      {"header, slash names", ft::wire::write_file_header(plain, "7", false, true),
       raw({0x00, 0x40, 0x02, 'T', 'a', '/', 'b', 0x03, 0x01}) + envelope(1)},
      {"sync header of a folder",
       ft::wire::write_file_header(synced, "7", true, true),
       raw({0x01, 0x01, 0x02, 0x01, 0x02, 0x00, 0x00, 'F', 'd', 0x01, 0x01}) + envelope(1)},
      {"compressed chunk", ft::wire::write_data_chunk(chunk, "7", true),
       raw({0xef, 0xbe, 0xad, 0xde, 0x04, 0x00, 'x', 'y', 0x02, 0x01, 0x05, 0x01, 'z', 0x01, 0x01, 'T'}) +
           envelope(2)},
      {"plain chunk", ft::wire::write_data_chunk(chunk, "7", false),
       raw({0xef, 0xbe, 0xad, 0xde, 0x04, 0x00, 'x', 'y', 0x02, 0x01, 'T'}) + envelope(2)},
      {"plain acknowledgement", ft::wire::write_ack("7", 0), raw({0x00}) + envelope(3)},
      {"resume at 300", ft::wire::write_ack("7", 20, ft::wire::offset_argument(300)),
       raw({0x2c, 0x01, 0x02, 0x14, 0x01}) + envelope(3)},
      {"stop with a text", ft::wire::write_ack("7", 7, ft::wire::text_argument("no")),
       raw({'n', 'o', 0x02, 0x01, 0x07, 0x01}) + envelope(3)},
      {"pause", ft::wire::write_pause("7", true),
       raw({'T', 'p', 'a', 'u', 's', 'e', 0x05, 0x01}) + envelope(4)},
      {"limit of -1", ft::wire::write_limit("7", -1),
       raw({0x01, 0x81, 'l', 'i', 'm', 'i', 't', '_', 'b', 'p', 's', 0x09, 0x01}) + envelope(4)},
      {"MD5 answer", ft::wire::write_md5_answer("7", 0, digest), raw({0x00}) + digest + raw({0x10, 0x01}) + envelope(5)},
      {"saved report with its origin", ft::wire::write_saved_report({2, false}, "7"),
       raw({'F', 0x02, 0x01, '7', 0x01, 0x01, 0x3c, 0x01})},
      {"saved report of an older peer", ft::wire::write_saved_report({1, std::nullopt}, "7"),
       raw({0x01, 0x01, '7', 0x01, 0x01, 0x3c, 0x01})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(c.packet.to_string()), hex(c.bytes));
  }
}

TEST(wire, headers_read_back_as_written) {
  struct Case {
    bool sync;
    bool slash_names;
    ft::wire::file_header header;
  };
  const Case cases[] = {
      {false, false, {true, "dir/sub dir/a\\b.txt", 50u << 20}},
      {false, true, {true, "dir/a\\b.txt", 1}},
      {true, true, {false, "empty", 0, 1700000000, 1700000001, true}},
      {true, false, {true, "x/y", (1ull << 62), -1, -2, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header.name);
    const ft::wire::file_header back =
        ft::wire::read_file_header(body(ft::wire::write_file_header(c.header, "7", c.sync, c.slash_names)), c.sync,
                                   c.slash_names);
    // Without slash names a backslash in a name cannot survive the trip.
    std::string expected = c.header.name;
    if (!c.slash_names) {
      for (char& ch : expected) ch = ch == '\\' ? '/' : ch;
    }
    EXPECT_EQ(back.name, expected);
    EXPECT_EQ(back.is_file, c.header.is_file);
    EXPECT_EQ(back.size, c.header.size);
    EXPECT_EQ(back.modified, c.sync ? c.header.modified : 0);
    EXPECT_EQ(back.changed, c.sync ? c.header.changed : 0);
    EXPECT_EQ(back.directory_mark, c.sync && c.header.directory_mark);
  }
}

TEST(wire, chunks_read_back_with_and_without_their_checks) {
  ft::wire::data_chunk chunk;
  chunk.raw_count = 3;
  chunk.data = netbuf::from_string("abc");
  chunk.sequence = 41;
  chunk.crc = 7;
  const ft::wire::data_chunk compressed = ft::wire::read_data_chunk(body(ft::wire::write_data_chunk(chunk, "7", true)), true);
  EXPECT_EQ(compressed.marker, "z");
  EXPECT_EQ(compressed.raw_count, 3);
  EXPECT_EQ(compressed.data.to_string(), "abc");
  EXPECT_EQ(compressed.sequence, 41u);
  EXPECT_EQ(compressed.crc, 7u);
  EXPECT_FALSE(compressed.ack_request);

  // An older sender's chunk: the data and the request only.
  netbuf bare;
  vexa_packet<netbuf>::push(bare, netbuf::from_string("abc"));
  vexa_packet<bool>::push(bare, true);
  const ft::wire::data_chunk old = ft::wire::read_data_chunk(bare, false);
  EXPECT_FALSE(old.marker);
  EXPECT_FALSE(old.sequence);
  EXPECT_TRUE(old.ack_request);
  EXPECT_EQ(old.data.to_string(), "abc");
}

TEST(wire, reports_and_answers_read_back) {
  const ft::wire::saved_report newer = ft::wire::read_saved_report(body(ft::wire::write_saved_report({2, true}, "7")));
  EXPECT_EQ(newer.status, 2);
  EXPECT_EQ(newer.cancelled_here, true);
  const ft::wire::saved_report older = ft::wire::read_saved_report(body(ft::wire::write_saved_report({1, {}}, "7")));
  EXPECT_EQ(older.status, 1);
  EXPECT_FALSE(older.cancelled_here);
  const std::string digest = "0123456789abcdef";
  EXPECT_EQ(ft::wire::read_md5_answer(body(ft::wire::write_md5_answer("7", 99, digest))), digest);
}

TEST(wire, short_and_ill_typed_packets_throw_the_codec_error) {
  const std::string inputs[] = {"", raw({'T'}), raw({'X', 0x01, 0x01}), raw({'a', 0x05, 0x01}),
                                raw({0x01, 0x01, 'Q'})};
  for (const std::string& input : inputs) {
    SCOPED_TRACE(hex(input));
    EXPECT_EQ(vexa_testing::thrown_text([&] { ft::wire::read_file_header(netbuf::from_string(input), true, true); }),
              "error parsing packet");
    EXPECT_EQ(vexa_testing::thrown_text([&] { ft::wire::read_data_chunk(netbuf::from_string(input), true); }),
              "error parsing packet");
  }
  // A data field that claims more bytes than the packet holds.
  EXPECT_EQ(vexa_testing::thrown_text(
                [] { ft::wire::read_data_chunk(netbuf::from_string(raw({'a', 0xff, 0xff, 0xff, 0x7f, 0x04, 'F'})), false); }),
            "error parsing packet");
}

TEST(wire, reasons_have_their_codes) {
  struct Case {
    int64_t reason;
    const char* code;
    bool control;
  };
  const Case cases[] = {{0, "ok", true},
                        {1, "Invalid message was received.", false},
                        {2, "User aborted operation.", false},
                        {3, "eot", false},
                        {4, "Unable to create file.", false},
                        {5, "Unable to read file.", false},
                        {6, "Unable to create directory.", false},
                        {7, "File Transfer is disabled.", false},
                        {8, "notransfer", false},
                        {9, "allfull", false},
                        {10, "Unable to write file.", false},
                        {11, "invalid_md5", false},
                        {12, "12", false},
                        {19, "19", false},
                        {20, "skip_file", true},
                        {21, "get_md5", true},
                        {22, "22", false},
                        {-4, "-4", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(ft::wire::reason_text(c.reason), c.code);
    EXPECT_EQ(ft::wire::is_control(c.reason), c.control);
  }
}

}  // namespace
