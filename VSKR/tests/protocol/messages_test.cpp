/*
 * Feeds hand-written bytes to the message, handshake and rectangle-header readers and compares
 * what they return, throw, answer or log with literal values. Input comes from a stream_in_mem
 * over a string, and replies go into an out_bytes, whose bytes() hands them back. Whether integers
 * are compact is a setting of the stream, so a test that writes and then reads back sets it on
 * both ends. Refusals are compared by their text through thrown_text, while input that merely ends
 * too soon is expected as vskr::incomplete.
 */
#include "vskr/protocol/messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/net-buffers/netbuf.h"
#include "testing/log_catcher.h"
#include "testing/support.h"
#include "vskr/codec/stream.h"
#include "vskr/protocol/handshake.h"
#include "vskr/protocol/rect_header.h"

namespace {

using vexa_testing::hex;
using vexa_testing::raw;

// Collects what a writer puts out.
struct out_bytes {
  // Declared before out, because members are initialised in this order and out takes the address
  // of target.
  netbuf target;
  vskr::stream_out_nb out{&target};

  // The string is taken from target, so out has to commit what was written to it first.
  std::string bytes() {
    out.commit();
    return target.to_string();
  }
};

TEST(RequestFlags, EachBitHasItsField) {
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
  // Bits 2 to 4 form one number: 0xF5 gives (0xF5 >> 2) & 7 = 5.
  for (int byte = 0; byte < 256; ++byte) {
    const vskr::request_flags flags = vskr::request_flags::from_byte(static_cast<uint8_t>(byte));
    EXPECT_EQ(flags.to_byte(), byte);
    EXPECT_EQ(flags.incremental, (byte & 0x01) != 0);
    EXPECT_EQ(flags.full, (byte & 0x02) != 0);
    EXPECT_EQ(flags.quality, (byte >> 2) & 7);
    EXPECT_EQ(flags.dual, (byte & 0x20) != 0);
    EXPECT_EQ(flags.not_focused, (byte & 0x40) != 0);
    EXPECT_EQ(flags.clipboard_inactive, (byte & 0x80) != 0);
  }
}

TEST(S16Positions, CompactAndPlainFormsDecode) {
  struct Case {
    uint32_t field;
    bool compact;
    int32_t position;
  };
  // The compact form keeps the sign in bit 0 and the magnitude above it: 3 becomes 2 * 3 = 6 and
  // -3 becomes 2 * 3 + 1 = 7. The plain form is 16-bit two's complement, where -3 is 0xFFFD.
  const Case cases[] = {
      {7, true, -3}, {6, true, 3}, {0, true, 0}, {65537, true, -32768}, {65534, true, 32767},
      {0xFFFD, false, -3}, {3, false, 3}, {0x8000, false, -32768}, {0x7FFF, false, 32767},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.position);
    EXPECT_EQ(vskr::s16_position(c.field, c.compact), c.position);
    EXPECT_EQ(vskr::s16_field(c.position, c.compact), c.field);
  }
}

TEST(MessageErrors, RefusedWithTheirTexts) {
  struct Case {
    const char* name;
    std::string wire;
    std::function<void(vskr::stream_in&)> read;
    std::string error;
  };
  auto server = [](vskr::stream_in& in) { vskr::read_server_message(in, true); };
  auto client = [](vskr::stream_in& in) { vskr::read_client_message(in); };
  auto compact_header = [](vskr::stream_in& in) {
    in.compact = true;
    vskr::read_rect_header(in);
  };
  auto viewer_version = [](vskr::stream_in& in) {
    out_bytes answer;
    vskr::viewer_read_version(in, answer.out);
  };
  // Rows about a length end right after it, so the refusal has to come before the reader waits for
  // the text; 0x001FF801 is 2,095,105. In the rectangle rows C1 00 00 is the compact form of
  // 65536. The rows for x and y give a complete header, because its last field, the encoding,
  // decides whether a position that large is allowed.
  const Case cases[] = {
      {"viewer: version 3.6", "RFB 003.006\n", viewer_version, "unsupported protocol"},
      {"viewer: version 2.9", "RFB 002.009\n", viewer_version, "unsupported protocol"},
      {"viewer: no version text", "XYZ 003.008\n", viewer_version, "invalid init string"},
      {"sharing side: no version text", "RFX 003.008\n",
       [](vskr::stream_in& in) {
         out_bytes answer;
         vskr::server_read_version(in, answer.out);
       },
       "invalid protocol string"},
      {"no security types", raw({0x00}),
       [](vskr::stream_in& in) {
         out_bytes answer;
         vskr::viewer_read_security_types(in, answer.out);
       },
       "no auth scheme"},
      {"only type 2", raw({0x01, 0x02}),
       [](vskr::stream_in& in) {
         out_bytes answer;
         vskr::viewer_read_security_types(in, answer.out);
       },
       "unsupported auth scheme"},
      {"failed security result", raw({0x00, 0x00, 0x00, 0x01}),
       [](vskr::stream_in& in) {
         out_bytes answer;
         vskr::viewer_read_security_result(in, answer.out);
       },
       "invalid authResult"},
      {"server message 4", raw({0x04}), server, "unknown message"},
      {"viewer message 1", raw({0x01}), client, "unsupported message type"},
      {"viewer message 7", raw({0x07}), client, "unsupported message type"},
      {"server cut text above the length limit", raw({0x03, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x01}), server,
       "clipboard text too large"},
      {"server cut text one above 2,095,104 bytes", raw({0x03, 0x00, 0x00, 0x00, 0x00, 0x1F, 0xF8, 0x01}), server,
       "clipboard text too large"},
      {"viewer cut text one above 2,095,104 bytes", raw({0x06, 0x00, 0x00, 0x00, 0x00, 0x1F, 0xF8, 0x01}), client,
       "clipboard text too large"},
      {"server name above the length limit",
       raw({0, 1, 0, 1, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}),
       [](vskr::stream_in& in) { vskr::viewer_read_server_init(in); }, "string too long"},
      {"compact width above 65535", raw({0x00, 0x00, 0xC1, 0x00, 0x00, 0x01, 0x00}), compact_header,
       "rectangle field out of range"},
      {"compact height above 65535", raw({0x00, 0x00, 0x01, 0xE0, 0xFF, 0xFF, 0xFF, 0xFF, 0x00}), compact_header,
       "rectangle field out of range"},
      {"compact x above 65535 of a Raw rectangle", raw({0xC1, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00}), compact_header,
       "rectangle field out of range"},
      {"compact y above 65535 of a CopyRect", raw({0x00, 0xC1, 0x00, 0x00, 0x01, 0x01, 0x01}), compact_header,
       "rectangle field out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vskr::stream_in_mem in(c.wire.data(), c.wire.size());
    EXPECT_EQ(vexa_testing::thrown_text([&] { c.read(in); }), c.error);
  }
}

// The sharing side tells the viewer why before it gives up.
// The longest cut text a sender can make, Latin-1 turned UTF-8, is waited
// for and read whole.
TEST(CutText, TextAtTheLimitIsReadWhole) {
  // The header below spells this length out as 00 1F F8 00, which is 2,095,104, so it has to
  // change together with clipboard_inflate_limit.
  const std::string text(vskr::clipboard_inflate_limit, 'x');
  const std::string wire = raw({0x03, 0x01, 0x00, 0x00, 0x00, 0x1F, 0xF8, 0x00}) + text;
  // One byte short: a length exactly at the limit is no refusal, so the reader asks for more input
  // instead of throwing an error text.
  vskr::stream_in_mem part(wire.data(), wire.size() - 1);
  EXPECT_THROW(vskr::read_server_message(part, false), vskr::incomplete);
  vskr::stream_in_mem whole(wire.data(), wire.size());
  const auto message = vskr::read_server_message(whole, false);
  const auto* record = std::get_if<vskr::clipboard_record>(&message);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->flags, 1);
  EXPECT_EQ(record->text.size(), text.size());
  EXPECT_EQ(whole.remaining(), 0u);
}

TEST(Handshake, WrongSecurityTypeIsAnsweredWithTheReason) {
  const std::string wire = raw({0x02});
  vskr::stream_in_mem in(wire.data(), wire.size());
  out_bytes answer;
  EXPECT_EQ(vexa_testing::thrown_text([&] { vskr::server_read_security_type(in, answer.out); }),
            "invalid authentication string");
  // The answer is a result of 1, the length 28 and 28 characters of text. That text is not the one
  // the exception carries, so both are checked.
  EXPECT_EQ(hex(answer.bytes()), hex(raw({0, 0, 0, 1, 0, 0, 0, 28}) + "invalid authentication type!"));
}

TEST(Handshake, SecurityNoneSucceeds) {
  const std::string wire = raw({0x01});
  vskr::stream_in_mem in(wire.data(), wire.size());
  out_bytes answer;
  vskr::server_read_security_type(in, answer.out);
  EXPECT_EQ(hex(answer.bytes()), hex(raw({0, 0, 0, 0})));
}

TEST(Handshake, DesktopNameIsDomainBackslashHost) {
  // The name is split at the first dot: "desk" is the host and "example.org" the domain. Without a
  // dot, or with nothing after it, the domain is empty but the backslash stays.
  EXPECT_EQ(vskr::desktop_name_of("desk.example.org"), "example.org\\desk");
  EXPECT_EQ(vskr::desktop_name_of("desk"), "\\desk");
  EXPECT_EQ(vskr::desktop_name_of("desk."), "\\desk");
}

// x and y of the signed-position rectangles may exceed 65535 in compact
// form: -32768 needs 65537.
TEST(RectHeader, SignedPositionsMayExceedSixteenBits) {
  // These three encodings carry signed positions, so read_rect_header accepts 65537 here, although
  // it refuses 65536 as the x of a Raw rectangle.
  for (const int32_t encoding : {-239, -238, -207}) {
    SCOPED_TRACE(encoding);
    out_bytes written;
    written.out.compact = true;
    vskr::write_s16_rect_header(written.out, -32768, -32768, 1, 1, encoding);
    // Kept in a variable so that the bytes outlive the stream that gets a pointer to them.
    const std::string bytes = written.bytes();
    vskr::stream_in_mem in(bytes.data(), bytes.size());
    in.compact = true;
    const vskr::rect_header header = vskr::read_rect_header(in);
    EXPECT_EQ(vskr::s16_position(header.x, true), -32768);
    EXPECT_EQ(vskr::s16_position(header.y, true), -32768);
  }
}

TEST(RectHeader, InsideTheDesktopInSixtyFourBits) {
  struct Case {
    vskr::rect_header header;
    bool inside;
  };
  // The last two rows would pass in 32-bit arithmetic: 0xFFFFFFFF + 2 wraps to 1, which is below
  // 1920. In 64 bits the sum is 4,294,967,297 and the rectangle is outside.
  const Case cases[] = {
      {{0, 0, 1920, 1080, 0}, true},
      {{1, 0, 1920, 1080, 0}, false},
      {{0, 1, 1920, 1080, 0}, false},
      {{1919, 1079, 1, 1, 0}, true},
      {{0xFFFFFFFF, 0, 2, 1, 0}, false},
      {{0, 0xFFFFFFFF, 1, 2, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header.x);
    EXPECT_EQ(vskr::rect_inside(c.header, 1920, 1080), c.inside);
  }
}

TEST(Handshake, LogsTheVersions) {
  // Has to exist before the version is read, or the record would be missed.
  vexa_testing::log_catcher log({"vskr_handshake"});
  const std::string wire = "RFB 004.001\n";
  vskr::stream_in_mem in(wire.data(), wire.size());
  out_bytes answer;
  vskr::viewer_read_version(in, answer.out);
  ASSERT_EQ(log.snapshot().size(), 1u);
  // The peer announced 4.1, but the log shows the version it is treated as, 3.9.
  EXPECT_NE(log.snapshot()[0].find("Server Protocol 3.9"), std::string::npos) << log.snapshot()[0];
}

}  // namespace
