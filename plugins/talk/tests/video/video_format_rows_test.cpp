/*
 * Checks how text from format rows becomes a codec kind, a video size and a pair of codec numbers,
 * mostly with tables of accepted and refused text. The codec name gives the kind, and the kind
 * decides which ranges parse_codec_format applies to its two numbers. check_format_row brings
 * name, codec format and play size together and throws on a row that does not hold. The parsers
 * report a refusal as an empty optional, while take_play_size returns false and leaves the
 * caller's size alone.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "talk/video_codec_table.h"
#include "talk/video_format_rows.h"
#include "testing/log_catcher.h"

// The strict readers of the sizes and codec parameters that format rows
// carry, the peer's included.

namespace {

// A shared beginning is not enough to be taken as VP8: "vp8" and "vp8-libvpx" are, while
// "vp8-other" and "vp80" come out as unknown. An unmatched or empty name is a result here, not an
// error.
TEST(video_format_rows, codec_names_select_the_codec_as_the_factory_does) {
  struct Case {
    const char* name;
    talk::video_codec_kind kind;
  };
  const Case cases[] = {
      {"vp8-libvpx", talk::video_codec_kind::vp8},     {"vp8", talk::video_codec_kind::vp8},
      {"vp8-other", talk::video_codec_kind::unknown},  {"vp80", talk::video_codec_kind::unknown},
      {"libjpeg-normal", talk::video_codec_kind::jpeg}, {"libjpeg", talk::video_codec_kind::jpeg},
      {"h264", talk::video_codec_kind::unknown},       {"", talk::video_codec_kind::unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(talk::codec_kind_of(c.name), c.kind);
  }
}

// Both ends of the limits are included: widths run from 16 to 1920 and heights from 16 to 1080.
// Signs, blanks, hex and long zero padding are refused even where the number would fit. 4294967616
// is 2^32 + 320, so a reader that wrapped at 32 bits would wrongly see a width of 320.
TEST(video_format_rows, a_video_size_is_two_numbers_within_the_limits) {
  struct Case {
    const char* text;
    int32_t width;  // 0: refused
    int32_t height;
  };
  const Case cases[] = {
      {"320,240", 320, 240},
      {"16,16", 16, 16},
      {"1920,1080", 1920, 1080},
      {"15,240", 0, 0},
      {"320,15", 0, 0},
      {"1921,1080", 0, 0},
      {"1920,1081", 0, 0},
      {"320,0", 0, 0},
      {"320", 0, 0},
      {"", 0, 0},
      {"320,240,1", 0, 0},
      {"320,", 0, 0},
      {",240", 0, 0},
      {"-320,240", 0, 0},
      {"+320,240", 0, 0},
      {" 320,240", 0, 0},
      {"320,240 ", 0, 0},
      {"320x240", 0, 0},
      {"0x140,240", 0, 0},
      {"4294967616,240", 0, 0},
      {"0000000320,240", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<talk::video_size> size = talk::parse_video_size(c.text);
    if (c.width == 0) {
      EXPECT_FALSE(size.has_value());
      continue;
    }
    // An ASSERT, because the lines below dereference the optional.
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ(size->width, c.width);
    EXPECT_EQ(size->height, c.height);
  }
}

// A player's play size, as starts follow one another: a text that does
// not hold keeps the size as it stands and names it in the log.
TEST(video_format_rows, a_player_takes_its_play_size_only_from_a_size_that_holds) {
  struct Step {
    const char* text;
    bool taken;
    int32_t width;  // the play size after the step
    int32_t height;
    const char* logged;  // null: nothing
  };
  // The order of the steps matters. The log line carries the size that is kept, not the refused
  // text: "320,240,1" logs 160 - 120, because the step before it took "160,120".
  const Step steps[] = {
      {"", false, -1, -1, "video_handler: invalid play size (-1 - -1)"},
      {"320240", false, -1, -1, "video_handler: invalid play size (-1 - -1)"},
      {"160,120", true, 160, 120, nullptr},
      {"320,240,1", false, 160, 120, "video_handler: invalid play size (160 - 120)"},
      {"320,0", false, 160, 120, "video_handler: invalid play size (160 - 120)"},
      {"320,240", true, 320, 240, nullptr},
  };
  // Declared outside the loop so that each step starts from the size the previous one left; -1, -1
  // stands until a first size is taken.
  talk::video_size play{-1, -1};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.text);
    // A new catcher for each step keeps the lines of earlier steps out of the snapshot.
    vexa_testing::log_catcher log({"video_handler: "});
    EXPECT_EQ(talk::take_play_size(s.text, play), s.taken);
    EXPECT_EQ(play.width, s.width);
    EXPECT_EQ(play.height, s.height);
    EXPECT_EQ(log.snapshot(), s.logged ? std::vector<std::string>{s.logged} : std::vector<std::string>{});
  }
}

// For VP8 the first number runs from 16 to 4000 and the second from 1 to 300; for JPEG they run
// from 1 to 100 and from 1 to 60. An unknown codec has no such ranges, so "160,120/999999/0"
// holds, but its size is still checked and "15,120/70/1" is refused.
TEST(video_format_rows, codec_parameters_hold_only_within_their_codecs_ranges) {
  using kind = talk::video_codec_kind;
  struct Case {
    const char* text;
    kind codec;
    bool holds;
  };
  const Case cases[] = {
      {"320,240/160/10", kind::vp8, true},
      {"320,240/16/1", kind::vp8, true},
      {"320,240/4000/300", kind::vp8, true},
      {"320,240/15/10", kind::vp8, false},
      {"320,240/4001/10", kind::vp8, false},
      {"320,240/160/0", kind::vp8, false},
      {"320,240/160/301", kind::vp8, false},
      {"160,120/70/1", kind::jpeg, true},
      {"160,120/1/60", kind::jpeg, true},
      {"160,120/100/5", kind::jpeg, true},
      {"160,120/0/1", kind::jpeg, false},
      {"160,120/101/1", kind::jpeg, false},
      {"160,120/70/0", kind::jpeg, false},
      {"160,120/70/61", kind::jpeg, false},
      {"160,120/70/-1", kind::jpeg, false},
      {"160,120/160/10", kind::unknown, true},
      {"160,120/999999/0", kind::unknown, true},
      {"15,120/70/1", kind::unknown, false},
      {"160,0/70/1", kind::jpeg, false},
      {"160,120/70", kind::jpeg, false},
      {"160,120/70/1/2", kind::jpeg, false},
      {"160,120//1", kind::jpeg, false},
      {"160;120/70/1", kind::jpeg, false},
      {"160,120/70/1x", kind::jpeg, false},
      {"", kind::vp8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(talk::parse_codec_format(c.text, c.codec).has_value(), c.holds);
  }
  // Four different numbers, so that a swap of any two fields would show.
  const talk::codec_format read = *talk::parse_codec_format("352,288/200/30", kind::vp8);
  EXPECT_EQ(read.size.width, 352);
  EXPECT_EQ(read.size.height, 288);
  EXPECT_EQ(read.first, 200);
  EXPECT_EQ(read.second, 30);
}

TEST(video_format_rows, a_row_names_its_first_text_that_does_not_hold) {
  struct Case {
    const char* name;
    talk::video_codec_row row;
    const char* error;  // null: the row holds
  };
  const Case cases[] = {
      {"a built-in row", talk::default_video_formats()[1], nullptr},
      {"an unknown codec", {{"CodecName", "h264"}, {"CodecFormat", "320,240/160/10"}, {"VideoSize", "320,240"}},
       "unknown codec name: h264"},
      {"no codec format", {{"CodecName", "vp8"}, {"VideoSize", "320,240"}}, "invalid codec format: "},
      {"a JPEG quality out of range",
       {{"CodecName", "libjpeg"}, {"CodecFormat", "160,120/700/1"}, {"VideoSize", "160,120"}},
       "invalid codec format: 160,120/700/1"},
      {"a play size without a comma",
       {{"CodecName", "vp8"}, {"CodecFormat", "320,240/160/10"}, {"VideoSize", "320240"}},
       "invalid video size: 320240"},
      {"a play height of 0", {{"CodecName", "vp8"}, {"CodecFormat", "320,240/160/10"}, {"VideoSize", "320,0"}},
       "invalid video size: 320,0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // Only the built-in row gets past this call, so the fixed values below are those of its
      // "160,120/70/1". If a bad row were accepted, the null check on its error text would fail.
      const talk::format_choice choice = talk::check_format_row(c.row);
      EXPECT_EQ(c.error, nullptr);
      EXPECT_EQ(choice.kind, talk::video_codec_kind::jpeg);
      EXPECT_EQ(choice.play_size.width, 160);
      EXPECT_EQ(choice.format.first, 70);
    } catch (const vexa::exception& e) {
      // Fails when the row that should hold throws, and prints the reason; it also keeps the null
      // pointer out of the comparison below.
      ASSERT_NE(c.error, nullptr) << e.description();
      EXPECT_EQ(e.description(), c.error);
    }
  }
}

}  // namespace
