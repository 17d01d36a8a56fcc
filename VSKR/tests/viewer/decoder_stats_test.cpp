// The decoder's quality requests, its statistics on the test clock and the
// text forms of its keyboard modes.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "decoder_harness.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/support.h"
#include "vskr/codec/pixel_format.h"
#include "vskr/codec/stream.h"
#include "vskr/viewer/decoder.h"

namespace {

using vexa_testing::thrown_text;
using vskr::decoder;
using vskr_testing::only;

TEST(DecoderKeyboardModes, TextsBothWaysExactly) {
  const char* const texts[] = {"remote", "local", "auto"};
  for (int32_t mode = 0; mode < 3; ++mode) {
    SCOPED_TRACE(texts[mode]);
    EXPECT_EQ(decoder::keyboard_mode_to_string(static_cast<decoder::decoder_keyboard_mode>(mode)), texts[mode]);
    EXPECT_EQ(decoder::keyboard_mode_from_string(texts[mode]), mode);
  }
  for (const char* text : {"Remote", "", "auto "}) {
    SCOPED_TRACE(text);
    EXPECT_NE(thrown_text([&] { decoder::keyboard_mode_from_string(text); }).find("keyboard_mode_from_string"),
              std::string::npos);
  }
  for (int32_t mode : {-1, 3}) {
    EXPECT_NE(thrown_text([&] {
                decoder::keyboard_mode_to_string(static_cast<decoder::decoder_keyboard_mode>(mode));
              }).find("keyboard_mode_to_string"),
              std::string::npos);
  }
}

using DecoderQuality = vskr_testing::decoder_test;

TEST_F(DecoderQuality, ChosenPresetGoesWithTheFirstRequest) {
  struct Case {
    const char* id;
    vskr::pixel_format format;
    int32_t encoding;
    uint8_t quality;
    bool dual;
  };
  const Case cases[] = {
      {"", vskr::pixel_format::make(8, 8, false, false, 0, 0, 0, 0, 0, 0), vskr::encoding::zrle, 0, false},
      {"Best Quality", vskr::pixel_format::make(8, 8, false, false, 0, 0, 0, 0, 0, 0), vskr::encoding::zrle, 0, false},
      {"ZRLE_24", vskr::k_bgr32, vskr::encoding::zrle, 0, false},
      {"best_quality_VSKR", vskr::k_rgb565, vskr::encoding::jpg, 1, false},
      {"VSKR_24_lowest_lossy", vskr::k_bgr32, vskr::encoding::jpg, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    restart();
    decoder->set_pixel_format(c.id);
    connect();
    const auto messages = transport->client_messages();
    ASSERT_EQ(messages.size(), 3u);
    const auto* format = std::get_if<vskr::set_pixel_format_message>(&messages[0]);
    ASSERT_NE(format, nullptr);
    EXPECT_TRUE(vskr::pixel_format_equal(format->format, c.format));
    const auto* encodings = std::get_if<vskr::set_encodings_message>(&messages[1]);
    ASSERT_NE(encodings, nullptr);
    EXPECT_EQ(encodings->encodings, vskr::viewer_encodings(c.encoding));
    const auto* request = std::get_if<vskr::update_request>(&messages[2]);
    ASSERT_NE(request, nullptr);
    EXPECT_FALSE(request->flags.incremental);
    EXPECT_EQ(request->flags.quality, c.quality);
    EXPECT_EQ(request->flags.dual, c.dual);
  }
}

TEST_F(DecoderQuality, RequestLogsAndChangesOnlyWhatDiffers) {
  connect();
  struct Case {
    const char* id;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"ZRLE_24",
       {"pixel_req:ZRLE_24", "requesting encoding format:", "  BPP         : 32", "  color depth : 24",
        "  enc         : ZRLE"}},
      {"ZRLE_24", {"pixel_req:ZRLE_24"}},
      {"Best Quality", {"pixel_req:Best Quality", "invalid pixel format Best Quality"}},
      {"", {"pixel_req:"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    vexa_testing::log_catcher log({"vskr_decoder"});
    decoder->set_pixel_format(c.id);
    settle();
    const auto lines = log.snapshot();
    ASSERT_EQ(lines.size(), c.lines.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], "vskr_decoder: " + c.lines[i]);
  }
  // The format once, the encodings again after each valid request.
  const size_t before = transport->send_count();
  const auto messages = request_and_read(before);
  EXPECT_EQ(only<vskr::set_pixel_format_message>(messages).size(), 1u);
  ASSERT_EQ(only<vskr::set_encodings_message>(messages).size(), 1u);
  EXPECT_TRUE(only<vskr::set_encodings_message>(request_and_read(before + 1)).empty());
}

TEST_F(DecoderQuality, StatisticsCoverTheLastTwoSecondsOnTheTestClock) {
  // Frame 0 from the start, so that every update is presented and asked
  // for again at once.
  vexa_testing::flag_switch monitors("2019-09-23 LIB-1043 decoder read monitor streams", false);
  connect();
  // Aligned on a 200 ms step, so that the first update is still inside
  // the window after 1900 ms.
  pass(200 - clock.now() % 200);
  const std::string update = vskr_testing::unicode_keys_update();
  for (int i = 0; i < 20; ++i) {
    if (i) pass(100);
    deliver(update);
    settle();
  }
  std::map<std::string, int32_t> stats;
  decoder->stats(stats);
  EXPECT_EQ(stats.at("fps"), 10);
  EXPECT_EQ(stats.at("received_bytes"), static_cast<int32_t>(update.size() * 10));
  EXPECT_GT(stats.at("send_bytes"), 0);
  EXPECT_EQ(stats.at("update_times_max"), 0) << "each update arrived whole";
  EXPECT_GE(stats.at("update_waits_max"), 100) << "updates came 100 ms after their requests";
  EXPECT_EQ(stats.at("jpeg_pix"), 0);
  pass(100);
  stats.clear();
  decoder->stats(stats);
  EXPECT_EQ(stats.at("fps"), 9) << "the first update has left the window";
  pass(2000);
  stats.clear();
  decoder->stats(stats);
  EXPECT_EQ(stats.at("fps"), 0);
  EXPECT_EQ(stats.at("received_bytes"), 0);

  std::map<std::string, std::string> descriptions;
  decoder::stats_descriptions(descriptions);
  EXPECT_EQ(descriptions.size(), stats.size());
}

}  // namespace
