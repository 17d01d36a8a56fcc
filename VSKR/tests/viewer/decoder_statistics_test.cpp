#include "vskr/viewer/decoder_statistics.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using vskr::decoder_stat;

std::map<std::string, int32_t> read(vskr::decoder_statistics& stats, uint64_t now) {
  std::map<std::string, int32_t> values;
  stats.read(values, now);
  return values;
}

const char* const k_names[] = {"fps",          "jpeg_pix",         "jpeg_times",   "received_bytes",
                               "rect_times",   "render_times",     "render_times_max", "rle_times",
                               "send_bytes",   "update_times",     "update_times_max", "update_waits",
                               "update_waits_max", "zrle_pix",     "zrle_times"};

TEST(DecoderStatistics, ReportsFifteenNamesWithDescriptions) {
  vskr::decoder_statistics stats;
  const auto values = read(stats, 0);
  std::map<std::string, std::string> descriptions;
  vskr::decoder_statistics::describe(descriptions);
  ASSERT_EQ(values.size(), std::size(k_names));
  ASSERT_EQ(descriptions.size(), std::size(k_names));
  for (const char* name : k_names) {
    SCOPED_TRACE(name);
    ASSERT_EQ(values.count(name), 1u);
    EXPECT_EQ(values.at(name), 0);
    EXPECT_FALSE(descriptions.at(name).empty());
  }
  EXPECT_EQ(descriptions.at("fps"), "avg. of frames per second in 2s interval");
  EXPECT_EQ(descriptions.at("render_times_max"), "max ms from end of decode to start of rendering pixels on screen");
  EXPECT_EQ(descriptions.at("zrle_times"), "avg ms for zrle inflate step in 2s interval");
}

TEST(DecoderStatistics, OneUpdatePerHundredMillisecondsReadsTenFramesPerSecond) {
  vskr::decoder_statistics stats;
  // On a bucket boundary, so that the first update is still inside the window.
  const uint64_t start = 124000;
  for (uint64_t t = 0; t < 2000; t += 100) stats.add(decoder_stat::fps, 1, start + t);
  EXPECT_EQ(read(stats, start + 1999).at("fps"), 10);
}

TEST(DecoderStatistics, EachNameReadsItsStatisticAsRateAverageOrMaximum) {
  struct Case {
    decoder_stat stat;
    // What the samples 30, 10 and 5 read as; every other name reads 0.
    std::map<std::string, int32_t> values;
  };
  const Case cases[] = {
      {decoder_stat::received_bytes, {{"received_bytes", 22}}},
      {decoder_stat::send_bytes, {{"send_bytes", 22}}},
      {decoder_stat::update_waits, {{"update_waits", 15}, {"update_waits_max", 30}}},
      {decoder_stat::update_times, {{"update_times", 15}, {"update_times_max", 30}}},
      {decoder_stat::render_times, {{"render_times", 15}, {"render_times_max", 30}}},
      {decoder_stat::rect_times, {{"rect_times", 30}}},
      {decoder_stat::fps, {{"fps", 22}}},
      {decoder_stat::jpeg_pix, {{"jpeg_pix", 22}}},
      {decoder_stat::jpeg_times, {{"jpeg_times", 15}}},
      {decoder_stat::zrle_pix, {{"zrle_pix", 22}}},
      {decoder_stat::unused, {}},
      {decoder_stat::rle_times, {{"rle_times", 15}}},
      {decoder_stat::zrle_times, {{"zrle_times", 15}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.stat));
    vskr::decoder_statistics stats;
    for (uint64_t value : {30, 10, 5}) stats.add(c.stat, value, 5000 + value);
    for (const auto& [name, value] : read(stats, 5100)) {
      const auto expected = c.values.find(name);
      EXPECT_EQ(value, expected == c.values.end() ? 0 : expected->second) << name;
    }
  }
}

TEST(DecoderStatistics, UnknownNumbersChangeNothing) {
  vskr::decoder_statistics stats;
  stats.add(static_cast<decoder_stat>(13), 99, 10);
  stats.add(static_cast<decoder_stat>(-1), 99, 10);
  for (const auto& [name, value] : read(stats, 10)) EXPECT_EQ(value, 0) << name;
}

TEST(DecoderStatistics, ReadingAfterTwoSecondsDropsOldSamples) {
  vskr::decoder_statistics stats;
  stats.add(decoder_stat::update_waits, 40, 0);
  EXPECT_EQ(read(stats, 1999).at("update_waits"), 40);
  EXPECT_EQ(read(stats, 2200).at("update_waits"), 0);
  EXPECT_EQ(read(stats, 2200).at("update_waits_max"), 0);
}

}  // namespace
