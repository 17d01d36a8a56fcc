/*
 * Lays out a frame's pixels in one heap block, cut into vertical strips that each follow a lead of
 * 128 bytes. A strip holds its rows back to back, four bytes a pixel, and is cut again into tiles
 * that point into the same memory, so a write through a strip shows in its tiles. A strip and its
 * tiles share one dirty bit, which lets writers report changes by strip. Cursors reuse the layout
 * and are filled once from the caller's pixels.
 */
#include "qml_lumvar/video/image_ref.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "base/core/exception.h"
#include "flags/item.h"

std::atomic<int32_t> g_image_ref_max_texture{4096};
std::atomic<int32_t> g_image_ref_max_texture_dep{4096};

namespace lumvar_qml::counters {
std::atomic<int32_t> qml_image_ref{0};
}  // namespace lumvar_qml::counters

namespace {

const flag::item g_fix_opengl_context("2021-11-24 QUORLUMVAR-4991 fix opengl context usage", false);

// Bytes before each strip's rows, and after the last strip.
constexpr uint64_t k_strip_lead = 128;
constexpr uint64_t k_block_tail = 256;

uint64_t ceil_div(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// A limit of 0 or below becomes 1, since the constructor rejects a tile size of 0 and a negative
// value would turn huge in the cast.
uint64_t at_least_one(const std::atomic<int32_t>& size) {
  return static_cast<uint64_t>(std::max(size.load(std::memory_order_relaxed), 1));
}

}  // namespace

uint64_t image_ref::tile_size_for_owner() {
  return at_least_one(g_fix_opengl_context.enabled() ? g_image_ref_max_texture : g_image_ref_max_texture_dep);
}

uint64_t image_ref::tile_size_for_single_view() { return at_least_one(g_image_ref_max_texture_dep); }

vexa::refc_obj<image_ref> image_ref::make(int32_t width, int32_t height, uint64_t tile_size) {
  return vexa::refc_obj<image_ref>(new image_ref(width, height, tile_size));
}

image_ref::image_ref(int32_t width, int32_t height, uint64_t tile_size)
    : width_(width), height_(height), tile_size_(tile_size) {
  if (width < 1 || height < 1 || width > k_max_side || height > k_max_side || tile_size == 0)
    throw vexa::exception::function("image_ref");
  const uint64_t w = static_cast<uint64_t>(width);
  const uint64_t h = static_cast<uint64_t>(height);
  const uint64_t columns = ceil_div(w, tile_size);
  rows_ = ceil_div(h, tile_size);
  // The strips' rows add up to w * h * 4 bytes; the other four pixels per row are slack on top of
  // the leads and the tail.
  block_size_ = columns * k_strip_lead + (w + 4) * h * 4 + k_block_tail;
  block_.reset(new uint8_t[block_size_]);
  std::memset(block_.get(), 0xFF, block_size_);

  strips_.resize(columns);
  tiles_.resize(columns * rows_);
  uint8_t* at = block_.get();
  for (uint64_t c = 0; c < columns; ++c) {
    for (uint64_t i = 0; i < k_strip_lead; ++i) at[i] = static_cast<uint8_t>(i);
    at += k_strip_lead;
    const uint64_t x = c * tile_size;
    const uint64_t strip_width = std::min(tile_size, w - x);
    // Tiles are numbered down each column, and the bit is that of the strip's first tile. With two
    // rows, strips 0, 1 and 16 get bits 0, 2 and 0 again, so one bit can stand for several strips.
    const uint32_t bit = 1u << ((c * rows_) % 32);
    all_dirty_ |= bit;
    image_strip& strip = strips_[c];
    strip.rect = {static_cast<int32_t>(x), 0, static_cast<int32_t>(strip_width), height};
    strip.stride = static_cast<int32_t>(strip_width * 4);
    strip.dirty_bit = bit;
    strip.pixels = at;
    for (uint64_t r = 0; r < rows_; ++r) {
      const uint64_t y = r * tile_size;
      const uint64_t tile_height = std::min(tile_size, h - y);
      image_tile& tile = tiles_[c * rows_ + r];
      tile.rect = {strip.rect.x, static_cast<int32_t>(y), strip.rect.width, static_cast<int32_t>(tile_height)};
      tile.stride = strip.stride;
      tile.index = c * rows_ + r;
      tile.dirty_bit = bit;
      tile.pixels = at + y * strip_width * 4;
    }
    at += strip_width * h * 4;
  }
  // Counted last: when the constructor throws, the destructor that takes the count back does not
  // run.
  lumvar_qml::counters::qml_image_ref.fetch_add(1, std::memory_order_relaxed);
}

image_ref::~image_ref() { lumvar_qml::counters::qml_image_ref.fetch_sub(1, std::memory_order_relaxed); }

vexa::refc_obj<mouse_ref> mouse_ref::make(int32_t width, int32_t height, const vexa_abi::Point& hot_spot,
                                          const uint8_t* pixels) {
  if (width < 1 || height < 1 || width > k_max_side || height > k_max_side || !pixels)
    throw vexa::exception::function("mouse_ref");
  vexa::refc_obj<mouse_ref> cursor(new mouse_ref(width, height, hot_spot));
  const image_strip& strip = cursor->strips().front();
  // The caller's rows must be packed without padding, width * 4 bytes each, and the cursor must
  // lie in one strip.
  std::memcpy(strip.pixels, pixels, static_cast<size_t>(strip.stride) * height);
  return cursor;
}

mouse_ref::mouse_ref(int32_t width, int32_t height, const vexa_abi::Point& hot_spot)
    : image_ref(width, height, k_untiled), hot_spot_(hot_spot) {}
