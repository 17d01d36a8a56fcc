#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/core/geometry.h"
#include "base/core/refc.h"

// The pixels of a shared frame, laid out for the views' textures: vertical
// strips as wide as the largest texture, each cut into square tiles of the
// same edge. One heap block holds every pixel; strips lie one after the
// other in it and a strip's tiles are consecutive bands of its rows, so a
// strip or a tile uploads as one block with its own stride. Pixels are
// 4 bytes, blue, green, red, fourth byte (QImage::Format_RGB32).

// The largest texture edge of the graphics context; the main view stores
// it before its first rendering (the first while the fix flag of OpenGL
// context use is on, else the second). Both start at 4096.
extern std::atomic<int32_t> g_image_ref_max_texture;
extern std::atomic<int32_t> g_image_ref_max_texture_dep;

namespace lumvar_qml::counters {
// Live image_ref objects ("qml_image_ref_count").
extern std::atomic<int32_t> qml_image_ref;
}  // namespace lumvar_qml::counters

// One column of the frame. rect is clipped to the frame.
struct image_strip {
  vexa_abi::Rect rect;
  int32_t stride = 0;  // rect.width * 4
  uint32_t dirty_bit = 0;
  uint8_t* pixels = nullptr;
};

// One square of a strip, clipped to the frame; shares its strip's stride.
struct image_tile {
  vexa_abi::Rect rect;
  int32_t stride = 0;
  uint64_t index = 0;  // column * rows + row
  uint32_t dirty_bit = 0;
  uint8_t* pixels = nullptr;
};

class image_ref : public vexa::refc_obj_class {
public:
  // The edge of a frame without an input owner: one strip and one tile
  // whatever its size.
  static constexpr uint64_t k_untiled = 0x20000;
  // The largest side a frame may have.
  static constexpr int32_t k_max_side = 16384;

  // A white image (every byte 0xFF) of width x height cut at tile_size
  // (k_untiled, or tile_size_for_owner()). Throws vexa::exception
  // ("image_ref") for a side outside 1..k_max_side or a tile size of 0.
  static vexa::refc_obj<image_ref> make(int32_t width, int32_t height, uint64_t tile_size);
  // The maximum texture size that the fix flag selects, at least 1.
  static uint64_t tile_size_for_owner();
  // The tile size of an owner's frame in the single-view frames: the older
  // limit whatever the flag says, at least 1.
  static uint64_t tile_size_for_single_view();

  int32_t width() const { return width_; }
  int32_t height() const { return height_; }
  uint64_t tile_size() const { return tile_size_; }
  uint64_t columns() const { return strips_.size(); }
  uint64_t rows() const { return rows_; }
  uint64_t tile_count() const { return tiles_.size(); }
  // Left to right.
  const std::vector<image_strip>& strips() const { return strips_; }
  // Column-major: index = column * rows + row.
  const std::vector<image_tile>& tiles() const { return tiles_; }
  // The bits of every strip, OR-ed together.
  uint32_t all_dirty_bits() const { return all_dirty_; }

  // The whole pixel block: columns * 128 + (width + 4) * height * 4 + 256
  // bytes, each strip preceded by 128 bytes counting 0 to 127.
  const uint8_t* block() const { return block_.get(); }
  uint64_t block_size() const { return block_size_; }

  // What the plug-in last set through its frame; the views do not act on
  // it.
  bool flag() const { return flag_.load(std::memory_order_relaxed); }
  void set_flag(bool on) { flag_.store(on, std::memory_order_relaxed); }

protected:
  image_ref(int32_t width, int32_t height, uint64_t tile_size);
  ~image_ref() override;

private:
  int32_t width_;
  int32_t height_;
  uint64_t tile_size_;
  uint64_t rows_;
  std::vector<image_strip> strips_;
  std::vector<image_tile> tiles_;
  uint32_t all_dirty_ = 0;
  uint64_t block_size_;
  std::unique_ptr<uint8_t[]> block_;
  std::atomic<bool> flag_{true};
};

// A cursor image: one strip, at most 128 x 128, with its hot spot.
class mouse_ref final : public image_ref {
public:
  static constexpr int32_t k_max_side = 128;

  // height rows of width * 4 bytes, packed, copied from pixels. Throws
  // vexa::exception ("mouse_ref") for a side outside 1..k_max_side.
  static vexa::refc_obj<mouse_ref> make(int32_t width, int32_t height, const vexa_abi::Point& hot_spot,
                                        const uint8_t* pixels);

  const vexa_abi::Point& hot_spot() const { return hot_spot_; }

private:
  mouse_ref(int32_t width, int32_t height, const vexa_abi::Point& hot_spot);
  ~mouse_ref() override = default;

  vexa_abi::Point hot_spot_;
};
