#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/json/json.h"
#include "vskr/codec/pixel_format.h"

// The view qualities a viewer can ask the sharing side for: each names the
// rectangle encoding, the pixel format and, for JPG, the JPEG quality level
// and dual mode that every update request then carries.

namespace vskr {

struct quality_preset {
  const char* id;
  // What the user is shown; null for the presets that are only requested by
  // id and never offered.
  const char* text;
  int32_t encoding;
  int32_t bpp;
  int32_t depth;
  int32_t true_colour;
  int32_t blue_max;
  int32_t green_max;
  int32_t red_max;
  int32_t blue_shift;
  int32_t green_shift;
  int32_t red_shift;
  int32_t level;
  int32_t dual;

  // Little-endian, with this row's depth, flags, maxima and shifts.
  pixel_format format() const;
  // The JPEG dual flag and quality level that update requests carry: the
  // row's own for a JPG row, 0 for every other encoding.
  bool preset_flag() const;
  uint32_t preset_level() const;
};

// All presets in their fixed order, the offered ones first.
std::span<const quality_preset> quality_presets();

// The preset whose id is exactly id (display texts do not match), or null.
const quality_preset* find_quality_preset(const std::string& id);

// Empties list and fills it with one {"id", "text"} object per offered
// preset, in table order.
void quality_list(quorjson::element& list);

}  // namespace vskr
