#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vskr/protocol/vocabulary.h"

// The monitors of a viewed desktop and the desktop size that follows from
// them.

namespace vskr {

struct desktop_regions {
  std::vector<monitor_entry> monitors;
  // A name per monitor; empty unless the sharing side sent names.
  std::vector<std::string> names;

  friend bool operator==(const desktop_regions&, const desktop_regions&) = default;
};

// The widest and tallest desktop a viewer takes. Frames are allocated at
// the desktop's size, so a sharing side must not choose it freely.
inline constexpr int32_t k_max_desktop_side = 16384;

// One selected monitor (0, 0, width, height) named "na".
desktop_regions default_regions(int32_t width, int32_t height);

// Refuses a desktop wider or taller than k_max_desktop_side with
// vexa::exception "desktop size too large"; called before anything of that
// size is allocated.
void check_desktop_size(int64_t width, int64_t height);

struct desktop_size {
  int32_t width = -1;
  int32_t height = -1;

  friend bool operator==(const desktop_size&, const desktop_size&) = default;
};

// The size of the bounding box of the selected monitors (logged as
// "desktop regions size:%1%.%2%"). Throws vexa::exception "empty monitors"
// for an empty list, "invalid desktop size" when the width or height is
// below 1 and "desktop size too large" as check_desktop_size does.
desktop_size regions_size(const desktop_regions& regions);

}  // namespace vskr
