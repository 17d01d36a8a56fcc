#include "vskr/codec/rect_encoder.h"

#include <span>
#include <utility>

#include "base/threads/time.h"
#include "vskr/protocol/rect_header.h"
#include "vskr/protocol/vocabulary.h"

namespace vskr {
namespace {

// Rectangles of more pixels than this get Huffman tables of their own.
constexpr int64_t k_big_jpeg = 640;

uint64_t pixel_count(const vexa_abi::Rect& rect) {
  if (rect.width < 0 || rect.height < 0) return 0;
  return uint64_t(rect.width) * uint64_t(rect.height);
}

uint64_t tick() { return uint64_t(vexa::relative_time()); }

void write_part(stream_out& out, std::span<const uint8_t> part) {
  write_u32(out, uint32_t(part.size()));
  out.put(part.data(), part.size());
}

}  // namespace

rect_encoder::rect_encoder(stream_out& out) : out_(out) {}

rect_encoder::~rect_encoder() = default;

bool rect_encoder::zrle_encode(const rect_context& context, vexa_abi::Rect& rect, netbuf& tiles,
                               size_t give_up_above) {
  const int32_t budget = zrle_budget(context.byte_limit, out_.written() - update_start);
  return zrle_encode_tiles(client_format, context.source, budget, rect, tiles, give_up_above);
}

void rect_encoder::write_zrle_rect(rect_context& context, const vexa_abi::Rect& rect, int64_t start,
                                   const netbuf& tiles) {
  const uint64_t now = tick();
  stats_.zrle_pixels.add(pixel_count(rect), now);
  stats_.tile_ms.add(uint64_t(std::max<int64_t>(int64_t(now) - start, 0)), now);
  stats_.tile_bytes.add(uint64_t(tiles.size()), now);

  netbuf deflated;
  compress_netbuf(ensure(deflate_), tiles, deflated);
  const uint64_t done = tick();
  stats_.deflate_ms.add(done - now, done);
  stats_.deflated_bytes.add(uint64_t(deflated.size()), done);

  if (deflated.size() == 0) {
    write_rect_header(out_, rect_header{});
  } else {
    write_rect_header(out_, rect_header{uint32_t(rect.x), uint32_t(rect.y), uint32_t(rect.width),
                                        uint32_t(rect.height), encoding::zrle});
    write_u32(out_, uint32_t(deflated.size()));
    write_netbuf(out_, deflated);
    context.update.lossless_sent.add_rect(rect);
  }
  ++rects_written;
}

bool rect_encoder::encode_rect(rect_context& context, const vexa_abi::Rect& rect, int32_t preferred) {
  if (preferred == encoding::jpg) return write_jpeg_rect(context, rect);
  return encode_zrle_rect(context, rect);
}

bool rect_encoder::encode_zrle_rect(rect_context& context, vexa_abi::Rect rect,
                                    std::optional<vexa_abi::Point> position) {
  const int64_t start = vexa::relative_time();
  netbuf tiles;
  const bool result = zrle_encode(context, rect, tiles);
  if (position) {
    rect.x = position->x;
    rect.y = position->y;
  }
  write_zrle_rect(context, rect, start, tiles);
  return result;
}

bool rect_encoder::encode_buffer_rect(rect_context& context, const translator& translate, const uint8_t* buffer,
                                      const vexa_abi::Rect& rect) {
  rect_context buffer_context;
  buffer_context.source = zrle_source{&translate, buffer, rect.width * 4, 0, 0};
  std::swap(buffer_context.update, context.update);
  encode_zrle_rect(buffer_context, vexa_abi::Rect{0, 0, rect.width, rect.height}, vexa_abi::Point{rect.x, rect.y});
  std::swap(buffer_context.update, context.update);
  return true;
}

bool rect_encoder::write_jpeg_rect(rect_context& context, const vexa_abi::Rect& rect) {
  // Frames of fewer than 32 bits per pixel are no JPEG input.
  if (context.jpeg_level == 0 || desktop_format.bpp < 32 || client_format.bpp < 16) {
    return encode_zrle_rect(context, rect);
  }
  if (!jpeg_) jpeg_ = std::make_unique<jpeg_encoder>();
  const bool big = !rect.is_empty() && int64_t(rect.width) * rect.height > k_big_jpeg;
  const jpeg_level level = jpeg_level_for(context.jpeg_level, client_format.bpp);

  const int64_t start = vexa::relative_time();
  netbuf image;
  jpeg_->encode(context.source.pixels, context.source.stride,
                vexa_abi::Rect{rect.x + context.source.offset_x, rect.y + context.source.offset_y, rect.width,
                               rect.height},
                level.quality, level.h_sampling, level.v_sampling, big, desktop_format, image);
  const char* bytes = nullptr;
  int length = 0;
  image.whole(bytes, length);
  const std::span<const uint8_t> stream(reinterpret_cast<const uint8_t*>(bytes), size_t(length));
  const jpeg_offsets offsets = scan_jpeg_markers(stream);
  const std::span<const uint8_t> header = stream.subspan(0, offsets.table);
  const std::span<const uint8_t> tables = stream.subspan(offsets.table, offsets.scan - offsets.table);
  const std::span<const uint8_t> data = stream.subspan(offsets.scan);
  const uint64_t elapsed = uint64_t(vexa::relative_time() - start);

  const int64_t key = int64_t(level.v_sampling) << 16 | int64_t(level.h_sampling) << 8 | level.quality;
  const uint8_t header_code = key != jpeg_key_ ? 2 : 0;
  const uint8_t tables_code = big ? 1 : !standard_tables_sent_ ? 2 : 0;
  const int64_t sent = int64_t(data.size()) + (header_code != 0 ? int64_t(header.size()) : 0) +
                       (tables_code != 0 ? int64_t(tables.size()) : 0);
  if (try_zrle(context, rect, 2 * sent)) return true;

  const uint64_t now = tick();
  stats_.jpeg_ms.add(elapsed, now);
  stats_.jpeg_pixels.add(pixel_count(rect), now);
  jpeg_key_ = key;
  if (!big) standard_tables_sent_ = true;

  write_rect_header(out_, rect_header{uint32_t(rect.x), uint32_t(rect.y), uint32_t(rect.width),
                                      uint32_t(rect.height), encoding::jpg});
  write_u8(out_, uint8_t(header_code | tables_code << 2));
  if (header_code != 0) {
    write_part(out_, header);
    write_u32(out_, offsets.size);
  }
  if (tables_code != 0) write_part(out_, tables);
  write_part(out_, data);
  (context.lossless ? context.update.lossless_sent : context.update.lossy_sent).add_rect(rect);
  ++rects_written;
  return true;
}

bool rect_encoder::try_zrle(rect_context& context, const vexa_abi::Rect& rect, int64_t limit) {
  const int64_t start = vexa::relative_time();
  vexa_abi::Rect coded = rect;
  netbuf tiles;
  // Tile data past twice the limit can only lose, so the trial stops there.
  const size_t most = limit < 0 ? 0 : size_t(limit) * 2 + 1;
  if (!zrle_encode(context, coded, tiles, most) || tiles.size() == 0 || tiles.size() / 2 > limit) return false;
  write_zrle_rect(context, coded, start, tiles);
  return true;
}

void rect_encoder::clear_encoders() {
  if (deflate_) deflate_->reset();
}

}  // namespace vskr
