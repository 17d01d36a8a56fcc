#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/core/geometry.h"
#include "base/net-buffers/netbuf.h"
#include "vskr/codec/pixel_format.h"
#include "vskr/codec/translator.h"

// The sharing side's ZRLE tile coder: cuts a rectangle of the grabbed frame
// into 64 x 64 tiles, codes each in the cheapest tile form by the sizes it
// estimates, and stops at a tile row once a byte budget is spent. The
// output is the tile data before deflate.

namespace vskr {

// Where a client pixel's CPIXEL sits in the pixel's memory.
struct cpixel_layout {
  int pixel_bytes = 4;
  int cpixel_bytes = 3;
  // Offset of the CPIXEL's first byte within the pixel.
  int first = 0;
};
// None for a bits-per-pixel other than 8, 16 or 32.
std::optional<cpixel_layout> zrle_cpixel_layout(const pixel_format& client);

// The bytes of a ZRLE rectangle's tile data at most: 4 MiB.
inline constexpr int32_t zrle_max_budget = 4194304;

// The frame the tiles are read from: the translator turns the frame's
// pixels into the client format; a rectangle (x, y) of desktop coordinates
// sits at (x + offset_x, y + offset_y) of the frame.
struct zrle_source {
  const translator* translate = nullptr;
  const uint8_t* pixels = nullptr;
  int32_t stride = 0;
  int32_t offset_x = 0;
  int32_t offset_y = 0;
};

// The budget of one rectangle: with a byte limit above 0, the limit less
// what the update has written already (at least 1), else the whole 4 MiB.
int32_t zrle_budget(int32_t byte_limit, uint64_t written_in_update);

// Appends the tile data of rect to tiles. Each tile's bytes charge half
// their number to the budget; once it is below 0 after a row of tiles, rect
// is cut to end with that row and the answer is whether rows were left over.
// Otherwise true. False, with nothing written, for a client format ZRLE
// cannot carry. Throws vexa::exception "ZRLE: not enough space for first
// line?" when one row of tiles may not fit in 4 MiB. A trial that only
// wants small tile data gives give_up_above: once the tile data grows past
// it, coding stops and the answer is false, the data being incomplete.
bool zrle_encode_tiles(const pixel_format& client, const zrle_source& source, int32_t budget, vexa_abi::Rect& rect,
                       netbuf& tiles, size_t give_up_above = SIZE_MAX);

}  // namespace vskr
