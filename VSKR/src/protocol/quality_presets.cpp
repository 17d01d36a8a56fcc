#include "vskr/protocol/quality_presets.h"

#include "vskr/protocol/vocabulary.h"

namespace vskr {
namespace {

// Columns: id, text, encoding, bpp, depth, true colour, blue/green/red
// maximum, blue/green/red shift, JPEG level, JPEG dual.
constexpr quality_preset k_presets[] = {
    {"best_quality", "Best Quality", encoding::jpg, 16, 16, 1, 31, 63, 31, 0, 5, 11, 1, 0},
    {"high_speed", "High Speed", encoding::zrle, 8, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"ZRLE_24", "Full Color (32-bit Color, ZRLE)", encoding::zrle, 32, 24, 1, 255, 255, 255, 0, 8, 16, 0, 0},
    {"ZRLE_16", "High Color (64k Colors, ZRLE)", encoding::zrle, 16, 16, 1, 31, 63, 31, 0, 5, 11, 0, 0},
    {"ZRLE_8", "Medium Color (256 Colors, ZRLE)", encoding::zrle, 8, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"ZRLE_6", "Low Color (64 Colors, ZRLE)", encoding::zrle, 8, 6, 1, 3, 3, 3, 0, 2, 4, 0, 0},
    {"ZRLE_3", "Very Low Color (8 Colors, ZRLE)", encoding::zrle, 8, 6, 1, 1, 1, 1, 0, 1, 2, 0, 0},
    {"VSKR_24_low", "Full Color (32-bit Color, VSKR Triple 60%)", encoding::jpg, 32, 24, 1, 255, 255, 255, 0, 8, 16, 1,
     0},
    {"VSKR_24_lowest", "Full Color (32-bit Color, VSKR Triple 15%)", encoding::jpg, 32, 24, 1, 255, 255, 255, 0, 8, 16,
     2, 0},
    {"VSKR_24_low_lossy", "Full Color (32-bit Color, VSKR Dual 60%)", encoding::jpg, 32, 24, 1, 255, 255, 255, 0, 8, 16,
     1, 1},
    {"VSKR_24_lowest_lossy", "Full Color (32-bit Color, VSKR Dual 15%)", encoding::jpg, 32, 24, 1, 255, 255, 255, 0, 8,
     16, 2, 1},
    {"VSKR_16_low", "High Color (64k Colors, VSKR Triple 60%)", encoding::jpg, 16, 16, 1, 31, 63, 31, 0, 5, 11, 1, 0},
    {"VSKR_16_lowest", "High Color (64k Colors, VSKR Triple 15%)", encoding::jpg, 16, 16, 1, 31, 63, 31, 0, 5, 11, 2, 0},
    {"VSKR_16_low_lossy", "High Color (64k Colors, VSKR Dual 60%)", encoding::jpg, 16, 16, 1, 31, 63, 31, 0, 5, 11, 1,
     1},
    {"VSKR_16_lowest_lossy", "High Color (64k Colors, VSKR Dual 15%)", encoding::jpg, 16, 16, 1, 31, 63, 31, 0, 5, 11,
     2, 1},
    {"best_quality_ZRLE", nullptr, encoding::zrle, 16, 16, 1, 31, 63, 31, 0, 5, 11, 0, 0},
    {"best_quality_VSKR", nullptr, encoding::jpg, 16, 16, 1, 31, 63, 31, 0, 5, 11, 1, 0},
};

}  // namespace

pixel_format quality_preset::format() const {
  return pixel_format::make(bpp, depth, false, true_colour != 0, static_cast<uint32_t>(red_max),
                            static_cast<uint32_t>(green_max), static_cast<uint32_t>(blue_max),
                            static_cast<uint32_t>(red_shift), static_cast<uint32_t>(green_shift),
                            static_cast<uint32_t>(blue_shift));
}

bool quality_preset::preset_flag() const { return encoding == encoding::jpg && dual != 0; }

uint32_t quality_preset::preset_level() const {
  return encoding == encoding::jpg ? static_cast<uint32_t>(level) : 0;
}

std::span<const quality_preset> quality_presets() { return k_presets; }

const quality_preset* find_quality_preset(const std::string& id) {
  for (const quality_preset& preset : k_presets) {
    if (id == preset.id) return &preset;
  }
  return nullptr;
}

void quality_list(quorjson::element& list) {
  auto& entries = list.make_array();
  entries.clear();
  for (const quality_preset& preset : k_presets) {
    if (!preset.text) continue;
    quorjson::element entry;
    entry["id"].make_string() = preset.id;
    entry["text"].make_string() = preset.text;
    entries.push_back(std::move(entry));
  }
}

}  // namespace vskr
