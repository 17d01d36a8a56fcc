#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/core/geometry.h"
#include "vskr/codec/pixel_format.h"

namespace vskr {

// A palette: 16-bit channel values of each entry.
class ColorMap {
public:
  virtual ~ColorMap() = default;
  virtual void lookup(uint32_t index, uint16_t& red, uint16_t& green, uint16_t& blue) const = 0;
};

// A colour cube over a palette: cell (r, g, b) of levels_r x levels_g x
// levels_b levels holds the palette index in table[(r * levels_g + g) *
// levels_b + b]. As a ColorMap it answers the colour of cell `index`.
class ColorCube : public ColorMap {
public:
  ColorCube(uint32_t levels_r, uint32_t levels_g, uint32_t levels_b, std::vector<uint32_t> table);

  // Leaves the channels untouched for an index past the last cell.
  void lookup(uint32_t index, uint16_t& red, uint16_t& green, uint16_t& blue) const override;

  uint32_t levels_r() const { return levels_r_; }
  uint32_t levels_g() const { return levels_g_; }
  uint32_t levels_b() const { return levels_b_; }
  const std::vector<uint32_t>& table() const { return table_; }

private:
  uint32_t levels_r_;
  uint32_t levels_g_;
  uint32_t levels_b_;
  std::vector<uint32_t> table_;
};

// Palette entries that the sharing side owes the viewer in a
// SetColourMapEntries message.
struct colour_map_entries {
  struct rgb {
    uint16_t red = 0;
    uint16_t green = 0;
    uint16_t blue = 0;
    friend bool operator==(const rgb&, const rgb&) = default;
  };
  uint32_t first = 0;
  std::vector<rgb> entries;
};

// Converts rectangles of pixels from one pixel format into another through
// lookup tables built once per pair of formats. Used by one thread at a time.
class translator {
public:
  using translate_fn = void (*)(const void* table, const pixel_format& in, const uint8_t* in_pixels,
                                int in_stride, const pixel_format& out, uint8_t* out_pixels, int out_stride,
                                int width, int height);

  translator() = default;
  translator(const translator&) = delete;
  translator& operator=(const translator&) = delete;

  // Sets up the conversion from `in` (whose palette is in_map when it is
  // colour-mapped) to `out`. A colour-mapped `out` maps through `cube` when
  // given, else through a 6 x 6 x 6 cube whose palette becomes the owed
  // colour map entries. Throws vexa::exception when the pair cannot be
  // translated; the translator then translates nothing. The caller keeps
  // in_map and cube alive while the translator uses them.
  void init(const pixel_format& in, const ColorMap* in_map, const pixel_format& out, const ColorCube* cube);

  // The input palette changed at entries first .. first + count - 1 (count
  // 0: up to the end of the input's depth).
  void set_colour_map(uint32_t first, uint32_t count, const ColorMap* map);

  // Translates `rect` of the input into the start of the output. Strides are
  // in bytes; the caller keeps both areas inside their buffers.
  void translate_rect(const uint8_t* in, int in_stride, const vexa_abi::Rect& rect, uint8_t* out,
                      int out_stride) const;
  // Translates pixel_count pixels laid out in rows as wide as out_stride.
  void translate_buffer(const uint8_t* in, int in_stride, uint8_t* out, int out_stride, int pixel_count) const;

  const pixel_format& in_format() const { return in_; }
  const pixel_format& out_format() const { return out_; }
  // The palette owed to the viewer, or null when none is owed.
  const colour_map_entries* entries() const { return entries_.get(); }

private:
  pixel_format in_ = k_bgr32;
  pixel_format out_ = k_bgr32;
  // The table of the current pair, in the output pixel's width; only one
  // of the three is in use.
  std::vector<uint8_t> table8_;
  std::vector<uint16_t> table16_;
  std::vector<uint32_t> table32_;
  const void* table_ = nullptr;
  translate_fn fn_ = nullptr;
  const ColorCube* cube_ = nullptr;
  std::unique_ptr<colour_map_entries> entries_;
};

// Refuses a true-colour format whose channels would index past a table
// sized by their maxima, divide by a zero maximum or shift by 32 and more:
// vexa::exception "<which> colour maximum is 0", "<which> colour shift is 32
// or more" or "<which> colour does not fit bits per pixel". A colour-mapped
// format passes.
void check_true_colour(const pixel_format& format, const char* which);

}  // namespace vskr
