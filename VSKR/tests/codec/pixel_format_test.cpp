#include "vskr/codec/pixel_format.h"

#include <gtest/gtest.h>

#include <string>

#include "base/net-buffers/netbuf.h"
#include "testing/support.h"
#include "vskr/codec/stream.h"
#include "vskr/protocol/incomplete.h"

namespace {

using vexa_testing::raw;

std::string wire_of(const vskr::pixel_format& format, bool compact) {
  netbuf out;
  vskr::stream_out_nb writer(&out);
  writer.compact = compact;
  vskr::write_pixel_format(writer, format);
  writer.commit();
  return out.to_string();
}

// The 16 bytes never follow the compact switch.
TEST(pixel_format, wire_form_both_ways) {
  struct Case {
    const char* name;
    vskr::pixel_format format;
    std::string bytes;
  };
  const Case cases[] = {
      {"RGB565", vskr::k_rgb565, raw({16, 16, 0, 1, 0, 31, 0, 63, 0, 31, 11, 5, 0, 0, 0, 0})},
      {"BGR32", vskr::k_bgr32, raw({32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0})},
      {"colour map, big-endian", vskr::pixel_format::make(8, 8, true, false, 0x1234, 1, 0, 7, 0, 200),
       raw({8, 8, 1, 0, 0x12, 0x34, 0, 1, 0, 0, 7, 0, 200, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool compact : {false, true}) {
      EXPECT_EQ(wire_of(c.format, compact), c.bytes);
      vskr::stream_in_mem in(c.bytes.data(), c.bytes.size());
      in.compact = compact;
      const vskr::pixel_format back = vskr::read_pixel_format(in);
      EXPECT_TRUE(vskr::pixel_format_equal(back, c.format));
      EXPECT_EQ(back.red.half, c.format.red.half);
      EXPECT_EQ(back.green.mask, c.format.green.mask);
      EXPECT_EQ(in.remaining(), 0u);
    }
  }
}

TEST(pixel_format, reader_takes_any_flag_byte_and_all_16_bytes) {
  const std::string bytes = raw({16, 16, 7, 0x80, 0, 31, 0, 63, 0, 31, 11, 5, 0, 9, 9, 9});
  vskr::stream_in_mem in(bytes.data(), bytes.size());
  const vskr::pixel_format format = vskr::read_pixel_format(in);
  EXPECT_TRUE(format.big_endian);
  EXPECT_TRUE(format.true_colour);
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    vskr::stream_in_mem part(bytes.data(), cut);
    EXPECT_THROW(vskr::read_pixel_format(part), vskr::incomplete);
    EXPECT_EQ(part.remaining(), cut);
  }
}

TEST(pixel_format, equality_looks_at_every_field_but_padding) {
  const vskr::pixel_format base = vskr::k_rgb565;
  EXPECT_TRUE(vskr::pixel_format_equal(base, vskr::k_rgb565));
  vskr::pixel_format changed[7] = {base, base, base, base, base, base, base};
  changed[0].bpp = 32;
  changed[1].depth = 15;
  changed[2].big_endian = true;
  changed[3].true_colour = false;
  changed[4].red = vskr::channel::make(15, 11);
  changed[5].green = vskr::channel::make(63, 6);
  changed[6].blue = vskr::channel::make(31, 1);
  for (const vskr::pixel_format& other : changed) EXPECT_FALSE(vskr::pixel_format_equal(base, other));
}

}  // namespace
