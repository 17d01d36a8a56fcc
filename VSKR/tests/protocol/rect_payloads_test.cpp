/*
 * Checks how rectangle payloads and the flags carried in rectangle headers are decoded, refused
 * and logged. The header is built directly by header_of, so a test's stream holds just the payload
 * that follows it. Size and index checks are expected to work from the header or an announced
 * length alone, before the bytes they speak of have arrived.
 */
#include "vskr/protocol/rect_payloads.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

using vexa_testing::raw;

// These fields are often not geometry. For encoding 123 x is the target buffer and y the source,
// and for -143 x holds option bits and height the driver kind.
vskr::rect_header header_of(uint32_t x, uint32_t y, uint32_t width, uint32_t height, int32_t encoding) {
  return {x, y, width, height, encoding};
}

// Refusals come before the reader waits for bytes that a peer announced,
// so each case gives only the bytes up to the refused field.
TEST(RectPayloads, BadPayloadsAreRefusedWithTheirTexts) {
  struct Case {
    const char* name;
    std::string wire;
    bool compact;
    std::function<void(vskr::stream_in&)> read;
    std::string error;
  };
  // An empty wire proves that the header alone leads to the refusal. The pixels of the 2017x2017
  // cursor would fit in 16 MiB by themselves; it is the added mask that exceeds it. E0 01 00 00 01
  // announces 16,777,217 bytes. The last two rows deliver their full announced length, so the
  // fault lies in the packet's content and the error is a parse error, not a wait for more input.
  const Case cases[] = {
      {"back buffer target 2", "", false,
       [](vskr::stream_in& in) { vskr::read_back_buffer(in, header_of(2, 0, 0, 1, 123)); },
       "unsupported backbuffer idx"},
      {"back buffer source 2", "", false,
       [](vskr::stream_in& in) { vskr::read_back_buffer(in, header_of(0, 2, 0, 1, 123)); },
       "unsupported backbuffer idx"},
      {"back buffer item wider than 65535", raw({0x00, 0x00, 0xC1, 0x00, 0x00, 0x01}), true,
       [](vskr::stream_in& in) { vskr::read_back_buffer(in, header_of(0, 1, 1, 0, 123)); },
       "rectangle field out of range"},
      {"cursor of 65535x65535 at 32 bits", "", false,
       [](vskr::stream_in& in) { vskr::read_cursor(in, header_of(0, 0, 65535, 65535, -239), 4); },
       "cursor too large"},
      {"cursor of 2017x2017 at 32 bits, just over the limit", "", false,
       [](vskr::stream_in& in) { vskr::read_cursor(in, header_of(0, 0, 2017, 2017, -239), 4); },
       "cursor too large"},
      {"monitor streams above the length limit", raw({0xE0, 0x01, 0x00, 0x00, 0x01}), true,
       [](vskr::stream_in& in) { vskr::read_monitor_streams(in, true); }, "monitor streams too long"},
      {"monitor streams announcing an entry they lack", raw({0x00, 0x00, 0x00, 0x02, 0x01, 0x01}), false,
       [](vskr::stream_in& in) { vskr::read_monitor_streams(in, true); }, "error parsing packet"},
      {"monitor streams of one broken byte", raw({0x00, 0x00, 0x00, 0x01, 0x09}), false,
       [](vskr::stream_in& in) { vskr::read_monitor_streams(in, false); }, "error parsing packet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vskr::stream_in_mem in(c.wire.data(), c.wire.size());
    // Set before the read, since it decides how the reader takes the integers in the payload.
    in.compact = c.compact;
    EXPECT_EQ(vexa_testing::thrown_text([&] { c.read(in); }), c.error);
  }
}

TEST(RectPayloads, BackBufferIndexIsLogged) {
  vexa_testing::log_catcher log({"vskr_protocol"});
  // No bytes at all: the index 3 stands in the y of the header, so it is refused without a read.
  vskr::stream_in_mem in(nullptr, 0);
  EXPECT_THROW(vskr::read_back_buffer(in, header_of(0, 3, 0, 0, 123)), vexa::exception);
  ASSERT_EQ(log.snapshot().size(), 1u);
  // The index appears in the log record, while the exception text checked above names no number.
  EXPECT_NE(log.snapshot()[0].find("unsupported backbuffer idx: 3"), std::string::npos) << log.snapshot()[0];
}

// The largest cursor within the limit is read once all of it is there.
TEST(RectPayloads, CursorAtTheLimitIsRead) {
  // 2016 x 2016 at 4 bytes and 252 mask bytes a row: 16,257,024 + 508,032
  // bytes, under 16 MiB; 2017 x 2017 is 16,273,156 + 510,301, over it.
  const vskr::rect_header header = header_of(0, 0, 2016, 2016, -239);
  // The filler is 1 and not 0, so that the mask has bits set and the shape counts as visible.
  const std::string payload(2016u * 2016u * 4u + 252u * 2016u, '\x01');
  vskr::stream_in_mem cut(payload.data(), payload.size() - 1);
  EXPECT_THROW(vskr::read_cursor(cut, header, 4), vskr::incomplete);
  vskr::stream_in_mem whole(payload.data(), payload.size());
  const vskr::cursor_shape shape = vskr::read_cursor(whole, header, 4);
  EXPECT_EQ(shape.pixels.size(), 2016u * 2016u * 4u);
  EXPECT_EQ(shape.mask.size(), 252u * 2016u);
  EXPECT_TRUE(shape.visible());
}

TEST(RectPayloads, UpdateOptionsAsTheViewerActsOnThem) {
  struct Case {
    uint32_t options;
    uint32_t kind;
    vskr::update_options expected;
  };
  using vskr::black_screen_change;
  // The first value is the x of the header: 0x02 sets the first field, 0x04 turns the black screen
  // on, 0x08 off, and 0x0C, which has both, means on. 0x10 makes the kind count, but just from 1
  // to 8; kind 5 without that bit is ignored. 0x20 sets the last field, and the bits in 0xFFC0
  // have no effect.
  const Case cases[] = {
      {0x00, 0, {false, black_screen_change::none, std::nullopt, false}},
      {0x02, 0, {true, black_screen_change::none, std::nullopt, false}},
      {0x04, 0, {false, black_screen_change::on, std::nullopt, false}},
      {0x08, 0, {false, black_screen_change::off, std::nullopt, false}},
      {0x0C, 0, {false, black_screen_change::on, std::nullopt, false}},
      {0x10, 1, {false, black_screen_change::none, 1u, false}},
      {0x10, 8, {false, black_screen_change::none, 8u, false}},
      {0x10, 0, {false, black_screen_change::none, std::nullopt, false}},
      {0x10, 9, {false, black_screen_change::none, std::nullopt, false}},
      {0x00, 5, {false, black_screen_change::none, std::nullopt, false}},
      {0x20, 0, {false, black_screen_change::none, std::nullopt, true}},
      {0xFFC0, 0, {false, black_screen_change::none, std::nullopt, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "options " << c.options << " kind " << c.kind);
    // The y of 0xFFFF must not influence the result.
    EXPECT_EQ(vskr::decode_update_options(header_of(c.options, 0xFFFF, 0, c.kind, -143)), c.expected);
  }
}

TEST(RectPayloads, UnicodeKeysTakeBitZeroOfXAndY) {
  struct Case {
    vskr::rect_header header;
    vskr::unicode_keys expected;
  };
  // Bit 0 alone counts for the two switches: x = 2 reads as false and y = 3 as true. The width is
  // handed on as a number, and -191 decodes like -159.
  const Case cases[] = {
      {header_of(0, 0, 0, 0, -159), {false, false, 0}},
      {header_of(1, 0, 0, 0, -159), {true, false, 0}},
      {header_of(2, 3, 2, 0, -159), {false, true, 2}},
      {header_of(3, 1, 3, 0, -191), {true, true, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.header.x << "," << c.header.y << "," << c.header.width);
    EXPECT_EQ(vskr::decode_unicode_keys(c.header), c.expected);
  }
}

}  // namespace
