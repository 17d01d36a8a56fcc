#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pelnor/video_codec.h"
#include "pelnor/video_format.h"
#include "talk/video_codec_table.h"
#include "talk/video_format_rows.h"

// The built-in video formats: their order and keys, the encoders their
// names make, and the look-up by id.

namespace {

TEST(video_codec_table, four_formats_in_order_with_one_in_use_and_the_keys_each_lacks) {
  const talk::video_format_list rows = talk::default_video_formats();
  ASSERT_EQ(rows.size(), 4u);
  struct Case {
    const char* id;
    const char* kind;  // the encoder the row's codec name makes
    std::vector<const char*> absent;
    const char* using_mark;
  };
  const Case cases[] = {
      {"1", "vp8", {"iconic", "ShowPriority", "settings"}, "1"},
      {"2", "jpeg", {"Quality"}, "0"},
      {"3", "jpeg", {"Quality"}, "0"},
      {"4", "jpeg", {}, "0"},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const Case& c = cases[i];
    const talk::video_codec_row& row = rows[i];
    SCOPED_TRACE(c.id);
    EXPECT_EQ(talk::row_text(row, "id"), c.id);
    EXPECT_EQ(talk::row_text(row, "Using"), c.using_mark);
    for (const char* key : c.absent) EXPECT_EQ(row.count(key), 0u) << key;
    for (const char* key : {"Description", "Short", "VideoSize", "CodecName", "CodecFormat"}) {
      EXPECT_FALSE(talk::row_text(row, key).empty()) << key;
    }
    // Every built-in row holds under the rules a peer's rows are read by,
    // and its codec name makes the encoder it stands for.
    const talk::format_choice choice = talk::check_format_row(row);
    const auto encoder = Pelnor::VideoCodec::createEncoder(
        talk::row_text(row, "CodecName"),
        Pelnor::makeFormat(choice.format.size.width, choice.format.size.height, Pelnor::fourcc("YU12")),
        {static_cast<uint32_t>(choice.format.first), choice.format.second}, false);
    ASSERT_TRUE(encoder);
    EXPECT_EQ(encoder->name, c.kind);
  }
  EXPECT_EQ(talk::default_video_formats(), rows) << "a new, equal list on every call";
}

TEST(video_codec_table, a_format_is_found_by_its_id_as_text) {
  const talk::video_format_list rows = talk::default_video_formats();
  struct Case {
    const char* id;
    const char* codec_format;  // of the row found, or null for none
  };
  const Case cases[] = {
      {"1", "320,240/160/10"}, {"3", "160,120/20/1"}, {"4", "160,120/20/5"},
      {"0", nullptr},          {"", nullptr},          {"02", nullptr}, {" 2", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const talk::video_codec_row* found = talk::find_format_by_id(rows, c.id);
    if (!c.codec_format) {
      EXPECT_EQ(found, nullptr);
      continue;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(talk::row_text(*found, "CodecFormat"), c.codec_format);
  }
  // The first of two rows with one id.
  const talk::video_format_list twice = {{{"id", "7"}, {"CodecName", "a"}}, {{"id", "7"}, {"CodecName", "b"}}};
  EXPECT_EQ(talk::row_text(*talk::find_format_by_id(twice, "7"), "CodecName"), "a");
}

}  // namespace
