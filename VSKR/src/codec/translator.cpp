#include "vskr/codec/translator.h"

#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/core/exception.h"
#include "base/log/errlog.h"

namespace vskr {

namespace {

const vexa::errlog g_log("translate");

constexpr uint32_t k_cube_levels = 6;

uint16_t swap(uint16_t v) { return __builtin_bswap16(v); }
uint32_t swap(uint32_t v) { return __builtin_bswap32(v); }
uint8_t swap(uint8_t v) { return v; }

// An entry of a true-colour output table, in the output's byte order.
template <typename OutT>
OutT out_entry(uint32_t value, const pixel_format& out) {
  const auto entry = static_cast<OutT>(value);
  return out.big_endian ? swap(entry) : entry;
}

uint32_t scale(uint32_t value, const channel& from, const channel& to) {
  return static_cast<uint32_t>((uint64_t{value} * to.max + from.half) / from.max);
}

uint32_t scale_colour_map(uint16_t value, uint32_t max) {
  return static_cast<uint32_t>((uint64_t{max} * value + 32767) / 65535);
}

uint32_t cube_level(uint32_t value, const channel& from, uint32_t levels) {
  return static_cast<uint32_t>((uint64_t{value} * (levels - 1) + from.half) / from.max);
}

void require_native_endian(const pixel_format& in) {
  if (in.bpp > 8 && in.big_endian) throw vexa::exception("inPF is not native endian");
}

// Our tables are indexed by channel values and sized by the channel
// maxima, so a true-colour format that would index past them, divide by a
// zero maximum or shift by 32 and more is refused before they are built.
void require_sound_channels(const pixel_format& format, const char* which) {
  if (!format.true_colour) return;
  for (const channel& c : {format.red, format.green, format.blue}) {
    if (c.max == 0) throw vexa::exception(std::string(which) + " colour maximum is 0");
    if (c.shift >= 32) throw vexa::exception(std::string(which) + " colour shift is 32 or more");
    if ((uint64_t{c.max} << c.shift) >> format.bpp != 0)
      throw vexa::exception(std::string(which) + " colour does not fit bits per pixel");
  }
}

// --- table builders ---

template <typename OutT>
std::vector<OutT> simple_tc_to_tc(const pixel_format& in, const pixel_format& out) {
  require_native_endian(in);
  std::vector<OutT> table(size_t{1} << in.bpp);
  for (uint32_t p = 0; p < table.size(); ++p) {
    const uint32_t r = scale((p >> in.red.shift) & in.red.max, in.red, out.red);
    const uint32_t g = scale((p >> in.green.shift) & in.green.max, in.green, out.green);
    const uint32_t b = scale((p >> in.blue.shift) & in.blue.max, in.blue, out.blue);
    table[p] = out_entry<OutT>((r << out.red.shift) | (g << out.green.shift) | (b << out.blue.shift), out);
  }
  return table;
}

template <typename OutT>
std::vector<OutT> colour_map_to_tc(const ColorMap* map, const pixel_format& out) {
  std::vector<OutT> table(256);
  for (uint32_t i = 0; i < table.size(); ++i) {
    uint16_t r = 0, g = 0, b = 0;
    if (map) map->lookup(i, r, g, b);
    table[i] = out_entry<OutT>((scale_colour_map(r, out.red.max) << out.red.shift) |
                                   (scale_colour_map(g, out.green.max) << out.green.shift) |
                                   (scale_colour_map(b, out.blue.max) << out.blue.shift),
                               out);
  }
  return table;
}

// Three channel tables, red then green then blue, each of max + 1 entries.
template <typename OutT>
std::vector<OutT> rgb_tc_to_tc(const pixel_format& in, const pixel_format& out) {
  require_native_endian(in);
  std::vector<OutT> table;
  table.reserve(size_t{in.red.max} + in.green.max + in.blue.max + 3);
  const std::pair<const channel*, const channel*> pairs[] = {
      {&in.red, &out.red}, {&in.green, &out.green}, {&in.blue, &out.blue}};
  for (const auto& [from, to] : pairs) {
    for (uint32_t v = 0; v <= from->max; ++v) table.push_back(out_entry<OutT>(scale(v, *from, *to) << to->shift, out));
  }
  return table;
}

uint8_t cube_cell(const ColorCube& cube, uint32_t r, uint32_t g, uint32_t b) {
  return static_cast<uint8_t>(cube.table()[(r * cube.levels_g() + g) * cube.levels_b() + b]);
}

std::vector<uint8_t> simple_tc_to_cube(const pixel_format& in, const ColorCube& cube) {
  require_native_endian(in);
  std::vector<uint8_t> table(size_t{1} << in.bpp);
  for (uint32_t p = 0; p < table.size(); ++p) {
    table[p] = cube_cell(cube, cube_level((p >> in.red.shift) & in.red.max, in.red, cube.levels_r()),
                         cube_level((p >> in.green.shift) & in.green.max, in.green, cube.levels_g()),
                         cube_level((p >> in.blue.shift) & in.blue.max, in.blue, cube.levels_b()));
  }
  return table;
}

std::vector<uint8_t> colour_map_to_cube(const ColorMap* map, const ColorCube& cube) {
  std::vector<uint8_t> table(256);
  for (uint32_t i = 0; i < table.size(); ++i) {
    uint16_t r = 0, g = 0, b = 0;
    if (map) map->lookup(i, r, g, b);
    table[i] = cube_cell(cube, scale_colour_map(r, cube.levels_r() - 1), scale_colour_map(g, cube.levels_g() - 1),
                         scale_colour_map(b, cube.levels_b() - 1));
  }
  return table;
}

// Channel tables holding each channel's share of the cell index, then the
// cube's cells.
std::vector<uint8_t> rgb_tc_to_cube(const pixel_format& in, const ColorCube& cube) {
  require_native_endian(in);
  std::vector<uint8_t> table;
  const uint32_t ng = cube.levels_g(), nb = cube.levels_b();
  for (uint32_t v = 0; v <= in.red.max; ++v)
    table.push_back(static_cast<uint8_t>(cube_level(v, in.red, cube.levels_r()) * ng * nb));
  for (uint32_t v = 0; v <= in.green.max; ++v)
    table.push_back(static_cast<uint8_t>(cube_level(v, in.green, ng) * nb));
  for (uint32_t v = 0; v <= in.blue.max; ++v) table.push_back(static_cast<uint8_t>(cube_level(v, in.blue, nb)));
  for (uint32_t cell : cube.table()) table.push_back(static_cast<uint8_t>(cell));
  return table;
}

// --- translate functions ---

void copy_fn(const void*, const pixel_format& in, const uint8_t* src, int src_stride, const pixel_format& out,
             uint8_t* dst, int dst_stride, int width, int height) {
  const size_t row = size_t(width) * in.bytes_per_pixel();
  for (int y = 0; y < height; ++y) {
    std::memcpy(dst + size_t(y) * dst_stride * out.bytes_per_pixel(), src + size_t(y) * src_stride * in.bytes_per_pixel(),
                row);
  }
}

template <typename InT, typename OutT>
void simple_fn(const void* table_ptr, const pixel_format&, const uint8_t* src_bytes, int src_stride,
               const pixel_format&, uint8_t* dst_bytes, int dst_stride, int width, int height) {
  const auto* table = static_cast<const OutT*>(table_ptr);
  const auto* src = reinterpret_cast<const InT*>(src_bytes);
  auto* dst = reinterpret_cast<OutT*>(dst_bytes);
  for (int y = 0; y < height; ++y, src += src_stride, dst += dst_stride) {
    for (int x = 0; x < width; ++x) dst[x] = table[src[x]];
  }
}

template <typename OutT, bool to_cube>
void rgb_fn(const void* table_ptr, const pixel_format& in, const uint8_t* src_bytes, int src_stride,
            const pixel_format&, uint8_t* dst_bytes, int dst_stride, int width, int height) {
  const auto* red = static_cast<const OutT*>(table_ptr);
  const OutT* green = red + in.red.max + 1;
  const OutT* blue = green + in.green.max + 1;
  const OutT* cells = blue + in.blue.max + 1;
  const auto* src = reinterpret_cast<const uint32_t*>(src_bytes);
  auto* dst = reinterpret_cast<OutT*>(dst_bytes);
  const uint32_t rs = in.red.shift, gs = in.green.shift, bs = in.blue.shift;
  const uint32_t rm = in.red.max, gm = in.green.max, bm = in.blue.max;
  for (int y = 0; y < height; ++y, src += src_stride, dst += dst_stride) {
    for (int x = 0; x < width; ++x) {
      const uint32_t p = src[x];
      const auto value = static_cast<OutT>(red[(p >> rs) & rm] + green[(p >> gs) & gm] + blue[(p >> bs) & bm]);
      dst[x] = to_cube ? cells[value] : value;
    }
  }
}

uint16_t bgr32_to_rgb565_pixel(uint32_t p) {
  return static_cast<uint16_t>(((p >> 8) & 0xF800) | ((p >> 5) & 0x7E0) | ((p >> 3) & 0x1F));
}

void bgr32_to_rgb565_fn(const void*, const pixel_format&, const uint8_t* src_bytes, int src_stride,
                        const pixel_format&, uint8_t* dst_bytes, int dst_stride, int width, int height) {
  const auto* src = reinterpret_cast<const uint32_t*>(src_bytes);
  auto* dst = reinterpret_cast<uint16_t*>(dst_bytes);
  for (int y = 0; y < height; ++y, src += src_stride, dst += dst_stride) {
    int x = 0;
#if defined(__SSE2__)
    // Scalar pixels until the output is 16-byte aligned, then eight at a
    // time. The 16-bit results are sign-extended before the signed pack so
    // that values above 0x7FFF come through unsaturated.
    while (x < width && (reinterpret_cast<uintptr_t>(dst + x) & 15) != 0) {
      dst[x] = bgr32_to_rgb565_pixel(src[x]);
      ++x;
    }
    const __m128i red_mask = _mm_set1_epi32(0xF800);
    const __m128i green_mask = _mm_set1_epi32(0x7E0);
    const __m128i blue_mask = _mm_set1_epi32(0x1F);
    auto convert = [&](__m128i p) {
      __m128i v = _mm_or_si128(_mm_and_si128(_mm_srli_epi32(p, 8), red_mask),
                               _mm_or_si128(_mm_and_si128(_mm_srli_epi32(p, 5), green_mask),
                                            _mm_and_si128(_mm_srli_epi32(p, 3), blue_mask)));
      return _mm_srai_epi32(_mm_slli_epi32(v, 16), 16);
    };
    for (; x + 8 <= width; x += 8) {
      const __m128i a = convert(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x)));
      const __m128i b = convert(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x + 4)));
      _mm_store_si128(reinterpret_cast<__m128i*>(dst + x), _mm_packs_epi32(a, b));
    }
#endif
    for (; x < width; ++x) dst[x] = bgr32_to_rgb565_pixel(src[x]);
  }
}

template <typename InT>
translator::translate_fn simple_for_out(int out_bpp) {
  switch (out_bpp) {
    case 8: return simple_fn<InT, uint8_t>;
    case 16: return simple_fn<InT, uint16_t>;
    default: return simple_fn<InT, uint32_t>;
  }
}

translator::translate_fn simple_for(int in_bpp, int out_bpp) {
  return in_bpp == 8 ? simple_for_out<uint8_t>(out_bpp) : simple_for_out<uint16_t>(out_bpp);
}

translator::translate_fn rgb_for(int out_bpp) {
  switch (out_bpp) {
    case 8: return rgb_fn<uint8_t, false>;
    case 16: return rgb_fn<uint16_t, false>;
    default: return rgb_fn<uint32_t, false>;
  }
}

bool valid_bpp(int bpp) { return bpp == 8 || bpp == 16 || bpp == 32; }

}  // namespace

void check_true_colour(const pixel_format& format, const char* which) { require_sound_channels(format, which); }

ColorCube::ColorCube(uint32_t levels_r, uint32_t levels_g, uint32_t levels_b, std::vector<uint32_t> table)
    : levels_r_(levels_r), levels_g_(levels_g), levels_b_(levels_b), table_(std::move(table)) {}

void ColorCube::lookup(uint32_t index, uint16_t& red, uint16_t& green, uint16_t& blue) const {
  if (index >= levels_r_ * levels_g_ * levels_b_) return;
  auto level16 = [](uint32_t level, uint32_t levels) {
    return static_cast<uint16_t>((level * 65535 + (levels - 1) / 2) / (levels - 1));
  };
  blue = level16(index % levels_b_, levels_b_);
  green = level16((index / levels_b_) % levels_g_, levels_g_);
  red = level16(index / levels_b_ / levels_g_, levels_r_);
}

void translator::init(const pixel_format& in, const ColorMap* in_map, const pixel_format& out,
                      const ColorCube* cube) {
  in_ = in;
  out_ = out;
  fn_ = nullptr;
  table_ = nullptr;
  cube_ = cube;
  entries_.reset();

  if (!valid_bpp(in.bpp)) throw vexa::exception("bpp in not 8, 16 or 32");
  if (!valid_bpp(out.bpp)) throw vexa::exception("bpp out not 8, 16 or 32");
  require_sound_channels(in, "inPF");
  require_sound_channels(out, "outPF");

  auto use = [this](auto table, translate_fn fn) {
    using T = typename decltype(table)::value_type;
    table8_.clear();
    table16_.clear();
    table32_.clear();
    if constexpr (sizeof(T) == 1) {
      table8_ = std::move(table);
      table_ = table8_.data();
    } else if constexpr (sizeof(T) == 2) {
      table16_ = std::move(table);
      table_ = table16_.data();
    } else {
      table32_ = std::move(table);
      table_ = table32_.data();
    }
    fn_ = fn;
  };
  // Builds a true-colour output table in the output's pixel width.
  auto use_tc = [&](auto build, translate_fn fn) {
    switch (out.bpp) {
      case 8: use(build(uint8_t{}), fn); break;
      case 16: use(build(uint16_t{}), fn); break;
      default: use(build(uint32_t{}), fn); break;
    }
  };

  if (out.true_colour) {
    if (pixel_format_equal(in, out)) {
      fn_ = copy_fn;
    } else if (!in.true_colour) {
      if (in.bpp != 8) throw vexa::exception("inPF has colorMap but not 8bpp");
      use_tc([&](auto t) { return colour_map_to_tc<decltype(t)>(in_map, out); }, simple_for(8, out.bpp));
    } else if (in.bpp == 32) {
      use_tc([&](auto t) { return rgb_tc_to_tc<decltype(t)>(in, out); }, rgb_for(out.bpp));
      if (pixel_format_equal(out, k_rgb565) && pixel_format_equal(in, k_bgr32)) {
        g_log.log("optimizing bgr32=>bgr565");
        fn_ = bgr32_to_rgb565_fn;
      }
    } else {
      use_tc([&](auto t) { return simple_tc_to_tc<decltype(t)>(in, out); }, simple_for(in.bpp, out.bpp));
    }
    return;
  }

  if (out.bpp != 8) throw vexa::exception("outPF has color map but not 8bpp");
  if (in.true_colour) {
    std::vector<uint32_t> cells(k_cube_levels * k_cube_levels * k_cube_levels);
    for (uint32_t i = 0; i < cells.size(); ++i) cells[i] = i;
    const ColorCube local(k_cube_levels, k_cube_levels, k_cube_levels, std::move(cells));
    const ColorCube& used = cube ? *cube : local;
    if (in.bpp == 32) {
      use(rgb_tc_to_cube(in, used), rgb_fn<uint8_t, true>);
    } else {
      use(simple_tc_to_cube(in, used), simple_for(in.bpp, 8));
    }
    if (!cube) {
      entries_ = std::make_unique<colour_map_entries>();
      entries_->entries.resize(local.table().size());
      for (uint32_t i = 0; i < entries_->entries.size(); ++i) {
        auto& e = entries_->entries[i];
        local.lookup(i, e.red, e.green, e.blue);
      }
    }
    return;
  }
  if (in.bpp != 8) throw vexa::exception("inPF has colorMap but not 8bpp");
  if (cube) {
    use(colour_map_to_cube(in_map, *cube), simple_for(8, 8));
  } else {
    fn_ = copy_fn;
    set_colour_map(0, 256, in_map);
  }
}

void translator::set_colour_map(uint32_t first, uint32_t count, const ColorMap* map) {
  entries_.reset();
  if (in_.true_colour || !fn_) return;
  if (out_.true_colour) {
    switch (out_.bpp) {
      case 8: table8_ = colour_map_to_tc<uint8_t>(map, out_); table_ = table8_.data(); break;
      case 16: table16_ = colour_map_to_tc<uint16_t>(map, out_); table_ = table16_.data(); break;
      default: table32_ = colour_map_to_tc<uint32_t>(map, out_); table_ = table32_.data(); break;
    }
    return;
  }
  if (cube_) {
    table8_ = colour_map_to_cube(map, *cube_);
    table_ = table8_.data();
    return;
  }
  // A colour-mapped input has 8 bits per pixel, so its palette never holds
  // more than 256 entries, whatever depth it claims.
  const uint32_t size = in_.depth >= 0 && in_.depth < 8 ? 1u << in_.depth : 256;
  if (first >= size) return;
  if (count == 0 || count > size - first) count = size - first;
  entries_ = std::make_unique<colour_map_entries>();
  entries_->first = first;
  entries_->entries.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    auto& e = entries_->entries[i];
    if (map) map->lookup(first + i, e.red, e.green, e.blue);
  }
}

void translator::translate_rect(const uint8_t* in, int in_stride, const vexa_abi::Rect& rect, uint8_t* out,
                                int out_stride) const {
  if (!fn_ || rect.width <= 0 || rect.height <= 0) return;
  const uint8_t* start = in + ptrdiff_t(rect.y) * in_stride + ptrdiff_t(rect.x) * in_.bytes_per_pixel();
  fn_(table_, in_, start, in_stride / in_.bytes_per_pixel(), out_, out, out_stride / out_.bytes_per_pixel(),
      rect.width, rect.height);
}

void translator::translate_buffer(const uint8_t* in, int in_stride, uint8_t* out, int out_stride,
                                  int pixel_count) const {
  const int width = out_stride / out_.bytes_per_pixel();
  if (!fn_ || width <= 0) return;
  fn_(table_, in_, in, in_stride / in_.bytes_per_pixel(), out_, out, width, width, pixel_count / width);
}

}  // namespace vskr
