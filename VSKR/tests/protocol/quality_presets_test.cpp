/*
 * Pins the table of quality presets: the order and settings of its entries, the lookup by id, and
 * the JSON list built from it. The expected rows stand in table order, so one index serves for
 * both tables and for the offered list. That list stops after fifteen entries, while
 * find_quality_preset also finds the two that follow.
 */
#include "vskr/protocol/quality_presets.h"

#include <gtest/gtest.h>

#include <string>

#include "vskr/codec/pixel_format.h"
#include "vskr/protocol/vocabulary.h"

namespace {

// 8 bits per pixel through the sharing side's colour map.
constexpr vskr::pixel_format k_colour_mapped = vskr::pixel_format::make(8, 8, false, false, 0, 0, 0, 0, 0, 0);
// Two bits a colour, red at bit 4, green at bit 2 and blue at bit 0, so the largest pixel value is
// 0x3F in an 8-bit pixel.
constexpr vskr::pixel_format k_rgb222 = vskr::pixel_format::make(8, 6, false, true, 3, 3, 3, 4, 2, 0);
// One bit a colour, red at bit 2, which leaves eight possible pixel values.
constexpr vskr::pixel_format k_rgb111 = vskr::pixel_format::make(8, 6, false, true, 1, 1, 1, 2, 1, 0);

TEST(QualityPresets, EachIdAsksForItsEncodingFormatAndJpegSettings) {
  struct Case {
    const char* id;
    int32_t encoding;
    vskr::pixel_format format;
    uint32_t level;
    bool dual;
  };
  const Case cases[] = {
      {"best_quality", vskr::encoding::jpg, vskr::k_rgb565, 1, false},
      {"high_speed", vskr::encoding::zrle, k_colour_mapped, 0, false},
      {"ZRLE_24", vskr::encoding::zrle, vskr::k_bgr32, 0, false},
      {"ZRLE_16", vskr::encoding::zrle, vskr::k_rgb565, 0, false},
      {"ZRLE_8", vskr::encoding::zrle, k_colour_mapped, 0, false},
      {"ZRLE_6", vskr::encoding::zrle, k_rgb222, 0, false},
      {"ZRLE_3", vskr::encoding::zrle, k_rgb111, 0, false},
      {"VSKR_24_low", vskr::encoding::jpg, vskr::k_bgr32, 1, false},
      {"VSKR_24_lowest", vskr::encoding::jpg, vskr::k_bgr32, 2, false},
      {"VSKR_24_low_lossy", vskr::encoding::jpg, vskr::k_bgr32, 1, true},
      {"VSKR_24_lowest_lossy", vskr::encoding::jpg, vskr::k_bgr32, 2, true},
      {"VSKR_16_low", vskr::encoding::jpg, vskr::k_rgb565, 1, false},
      {"VSKR_16_lowest", vskr::encoding::jpg, vskr::k_rgb565, 2, false},
      {"VSKR_16_low_lossy", vskr::encoding::jpg, vskr::k_rgb565, 1, true},
      {"VSKR_16_lowest_lossy", vskr::encoding::jpg, vskr::k_rgb565, 2, true},
      {"best_quality_ZRLE", vskr::encoding::zrle, vskr::k_rgb565, 0, false},
      {"best_quality_VSKR", vskr::encoding::jpg, vskr::k_rgb565, 1, false},
  };
  // Stops the test on a mismatch, because the loop indexes quality_presets() with positions of
  // this table.
  ASSERT_EQ(vskr::quality_presets().size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.id);
    const vskr::quality_preset* preset = vskr::find_quality_preset(c.id);
    ASSERT_NE(preset, nullptr);
    // Compares addresses: the lookup gives the table's own entry, and the entry stands at the
    // expected position.
    EXPECT_EQ(preset, &vskr::quality_presets()[i]);
    EXPECT_EQ(preset->encoding, c.encoding);
    EXPECT_TRUE(vskr::pixel_format_equal(preset->format(), c.format));
    EXPECT_FALSE(preset->format().big_endian);
    // The ZRLE rows expect level 0 and the JPG rows 1 or 2; the flag is set just for the ids
    // ending in "_lossy".
    EXPECT_EQ(preset->preset_level(), c.level);
    EXPECT_EQ(preset->preset_flag(), c.dual);
  }
}

TEST(QualityPresets, OnlyExactIdsAreFound) {
  // Covers an empty id, the display text, wrong case and a trailing space: the comparison neither
  // trims nor folds case.
  for (const char* id : {"", "Best Quality", "zrle_24", "ZRLE_24 ", "best_quality_vskr"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(vskr::find_quality_preset(id), nullptr);
  }
}

TEST(QualityList, OffersTheFirstFifteenPresetsInOrder) {
  quorjson::element list;
  // Starts from a string to show that quality_list replaces whatever kind of value the element
  // held.
  list.make_string() = "replaced";
  vskr::quality_list(list);
  quorjson::element again = list;
  // Filling an already filled element must not append, which would leave 30 entries.
  vskr::quality_list(again);

  const auto* entries = list.c_array();
  ASSERT_NE(entries, nullptr);
  ASSERT_EQ(entries->size(), 15u);
  EXPECT_TRUE(again.equal(list)) << "a filled list is emptied first";
  EXPECT_EQ(entries->front().to_javascript(), R"({"id":"best_quality","text":"Best Quality"})");
  EXPECT_EQ(entries->back().to_javascript(),
            R"x({"id":"VSKR_16_lowest_lossy","text":"High Color (64k Colors, VSKR Dual 15%)"})x");
  for (size_t i = 0; i < entries->size(); ++i) {
    EXPECT_EQ((*entries)[i].c_get("id")->to_stdstring(), vskr::quality_presets()[i].id);
  }
}

}  // namespace
