#include "vskr/codec/jpeg_codec.h"

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <vector>

#include <jpeglib.h>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/net-buffers/netbuf.h"
#include "common/plugin-host/image_frame_abi.h"
#include "vskr/codec/mem_buf.h"
#include "vskr/codec/rect_encodings.h"
#include "vskr/codec/stream.h"

namespace vskr {

namespace {

const vexa::errlog g_log("jpeg");
const vexa::errlog g_debug_log("jpeg_dbg");

// libjpeg is C: its fatal errors come back through longjmp to the call that
// set the jump, which then throws, so that no C++ exception crosses its
// frames.
struct error_manager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

void error_exit(j_common_ptr info) {
  std::longjmp(reinterpret_cast<error_manager*>(info->err)->jump, 1);
}

void output_message(j_common_ptr info) {
  char text[JMSG_LENGTH_MAX];
  (*info->err->format_message)(info, text);
  g_debug_log.log(text);
}

void init_errors(error_manager& errors) {
  jpeg_std_error(&errors.base);
  errors.base.error_exit = error_exit;
  errors.base.output_message = output_message;
}

// A level's quality and index into the sampling table, in pairs.
constexpr int k_levels[8][2] = {{95, 0}, {60, 1}, {15, 1}, {15, 1}, {5, 1}, {1, 1}, {1, 1}, {1, 1}};
// Luma sampling h x v: 4:4:4, 4:2:0 and 4:2:2, which no level selects.
constexpr int k_sampling[3][2] = {{1, 1}, {2, 2}, {2, 1}};

// --- marker scan ---

class marker_reader {
public:
  explicit marker_reader(std::span<const uint8_t> data) : data_(data) {}

  uint8_t byte() {
    if (pos_ >= data_.size()) throw vexa::exception("Premature EOF in JPEG file");
    return data_[pos_++];
  }
  uint32_t u16() {
    const uint32_t high = byte();
    return (high << 8) | byte();
  }
  void skip(size_t n) {
    if (n > data_.size() - pos_) throw vexa::exception("Premature EOF in JPEG file");
    pos_ += n;
  }
  uint32_t pos() const { return static_cast<uint32_t>(pos_); }

private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

bool is_sof(uint8_t marker) {
  return (marker >= 0xC0 && marker <= 0xCF) && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// --- encoder destination: areas of 8192 bytes at the back of a netbuf ---

constexpr int k_area = 8192;

struct destination {
  jpeg_destination_mgr base;
  netbuf* out;
};

void init_destination(j_compress_ptr info) {
  auto* d = reinterpret_cast<destination*>(info->dest);
  d->base.next_output_byte = reinterpret_cast<JOCTET*>(d->out->allocate_back(k_area));
  d->base.free_in_buffer = k_area;
}

boolean empty_output_buffer(j_compress_ptr info) {
  init_destination(info);
  return TRUE;
}

void term_destination(j_compress_ptr info) {
  auto* d = reinterpret_cast<destination*>(info->dest);
  d->out->erase_back(static_cast<int>(d->base.free_in_buffer));
  d->base.free_in_buffer = 0;
}

// --- decoder source: header, tables, then data, never more ---

struct source {
  jpeg_source_mgr base;
  std::span<const uint8_t> parts[3];
  int next = 0;
};

void init_source(j_decompress_ptr) {}

boolean fill_input_buffer(j_decompress_ptr info) {
  auto* s = reinterpret_cast<source*>(info->src);
  while (s->next < 3 && s->parts[s->next].empty()) ++s->next;
  // Past the declared bytes the image is broken; libjpeg would make up an
  // end marker and draw grey.
  if (s->next == 3) (*info->err->error_exit)(reinterpret_cast<j_common_ptr>(info));
  s->base.next_input_byte = s->parts[s->next].data();
  s->base.bytes_in_buffer = s->parts[s->next].size();
  ++s->next;
  return TRUE;
}

void skip_input_data(j_decompress_ptr info, long count) {
  auto* s = reinterpret_cast<source*>(info->src);
  while (count > 0) {
    if (s->base.bytes_in_buffer == 0) fill_input_buffer(info);
    const size_t step = std::min(static_cast<size_t>(count), s->base.bytes_in_buffer);
    s->base.next_input_byte += step;
    s->base.bytes_in_buffer -= step;
    count -= static_cast<long>(step);
  }
}

void term_source(j_decompress_ptr) {}

}  // namespace

jpeg_level jpeg_level_for(unsigned level, int viewer_bpp) {
  const unsigned index = (level * 2) % 16 / 2;
  int quality = k_levels[index][0];
  if (viewer_bpp == 16) quality -= quality * 5 / 10;
  const int* sampling = k_sampling[k_levels[index][1]];
  return {quality, sampling[0], sampling[1]};
}

jpeg_offsets scan_jpeg_markers(std::span<const uint8_t> data) {
  marker_reader in(data);
  jpeg_offsets found;
  if (in.byte() != 0xFF) throw vexa::exception("Not a JPEG file");
  if (in.byte() != 0xD8) throw vexa::exception("Expected SOI marker first");
  for (;;) {
    int garbage = 0;
    uint8_t c = in.byte();
    while (c != 0xFF) {
      ++garbage;
      c = in.byte();
    }
    if (garbage > 0) g_debug_log.log("Warning: garbage data found in JPEG file");
    uint32_t marker_pos = in.pos() - 1;
    do {
      marker_pos = in.pos() - 1;
      c = in.byte();
    } while (c == 0xFF);
    if (is_sof(c)) {
      found.size = in.pos() + 3;
      const uint32_t length = in.u16();
      in.skip(5);
      const uint32_t components = in.byte();
      if (length != 8 + 3 * components) throw vexa::exception("Bogus SOF marker length");
      in.skip(3 * components);
    } else if (c == 0xDA) {
      found.scan = marker_pos;
      return found;
    } else if (c == 0xD9) {
      return found;
    } else {
      if (c == 0xC4 && found.table == 0) found.table = marker_pos;
      const uint32_t length = in.u16();
      if (length < 2) throw vexa::exception("Erroneous JPEG marker length");
      in.skip(length - 2);
    }
  }
}

struct jpeg_encoder::state {
  jpeg_compress_struct info{};
  error_manager errors{};
  destination dest{};
};

jpeg_encoder::jpeg_encoder() : state_(std::make_unique<state>()) {
  init_errors(state_->errors);
  state_->info.err = &state_->errors.base;
  jpeg_create_compress(&state_->info);
  state_->dest.base.init_destination = init_destination;
  state_->dest.base.empty_output_buffer = empty_output_buffer;
  state_->dest.base.term_destination = term_destination;
  state_->info.dest = &state_->dest.base;
}

jpeg_encoder::~jpeg_encoder() { jpeg_destroy_compress(&state_->info); }

namespace {

J_COLOR_SPACE input_colour_space(const pixel_format& format) {
  if (format.red.shift == 0 && format.green.shift == 8 && format.blue.shift == 16) return JCS_EXT_RGBX;
  if (format.red.shift != 16 || format.green.shift != 8 || format.blue.shift != 0) g_log.log("unknown input format");
  return JCS_EXT_BGRX;
}

// The libjpeg calls of one encode; false after a libjpeg failure. No C++
// object lives in this frame, so the jump back skips no destructor.
bool compress(jpeg_compress_struct* info, error_manager* errors, const uint8_t* first_row, int stride, int quality,
              int h_sampling, int v_sampling, bool optimise) {
  if (setjmp(errors->jump)) return false;
  jpeg_set_defaults(info);
  jpeg_set_quality(info, quality, TRUE);
  jpeg_set_colorspace(info, JCS_YCbCr);
  info->dct_method = JDCT_IFAST;
  info->comp_info[0].h_samp_factor = h_sampling;
  info->comp_info[0].v_samp_factor = v_sampling;
  for (int c = 1; c < 3; ++c) info->comp_info[c].h_samp_factor = info->comp_info[c].v_samp_factor = 1;
  info->optimize_coding = optimise ? TRUE : FALSE;
  jpeg_start_compress(info, FALSE);
  JSAMPROW rows[64];
  while (info->next_scanline < info->image_height) {
    const JDIMENSION band = std::min<JDIMENSION>(64, info->image_height - info->next_scanline);
    for (JDIMENSION i = 0; i < band; ++i) {
      rows[i] = const_cast<JSAMPROW>(first_row + ptrdiff_t(info->next_scanline + i) * stride);
    }
    jpeg_write_scanlines(info, rows, band);
  }
  jpeg_finish_compress(info);
  return true;
}

}  // namespace

void jpeg_encoder::encode(const uint8_t* pixels, int stride, const vexa_abi::Rect& rect, int quality, int h_sampling,
                          int v_sampling, bool optimise, const pixel_format& format, netbuf& out) {
  if (format.bpp != 32) throw vexa::exception("JPEG input not 32 bits per pixel");
  jpeg_compress_struct* info = &state_->info;
  const bool empty = rect.width < 0 || rect.height < 0;
  info->image_width = empty ? 0 : static_cast<JDIMENSION>(rect.width);
  info->image_height = empty ? 0 : static_cast<JDIMENSION>(rect.height);
  info->input_components = 4;
  info->in_color_space = input_colour_space(format);
  const int before = out.size();
  state_->dest.out = &out;
  const uint8_t* first_row = pixels + ptrdiff_t(rect.x) * 4 + ptrdiff_t(rect.y) * stride;
  if (!compress(info, &state_->errors, first_row, stride, quality, h_sampling, v_sampling, optimise)) {
    jpeg_abort_compress(info);
    out.erase_back(out.size() - before);
    throw vexa::exception("JPEG encode failure");
  }
}

struct jpeg_decoder::state {
  jpeg_decompress_struct info{};
  error_manager errors{};
  source src{};
  std::vector<uint8_t> rows;
  // The stored parts: first and second header, first and second tables.
  mem_buf parts[4];
  // Where the image size sits in the header; 0 until one has come.
  uint32_t offset = 0;
};

jpeg_decoder::jpeg_decoder() : state_(std::make_unique<state>()) {
  init_errors(state_->errors);
  state_->info.err = &state_->errors.base;
  jpeg_create_decompress(&state_->info);
  state_->src.base.init_source = init_source;
  state_->src.base.fill_input_buffer = fill_input_buffer;
  state_->src.base.skip_input_data = skip_input_data;
  state_->src.base.resync_to_restart = jpeg_resync_to_restart;
  state_->src.base.term_source = term_source;
  state_->info.src = &state_->src.base;
}

jpeg_decoder::~jpeg_decoder() { jpeg_destroy_decompress(&state_->info); }

namespace {

enum class decode_step { failed, wrong_size, started };

[[noreturn]] void abort_and_throw(jpeg_decompress_struct* info, const char* text) {
  jpeg_abort_decompress(info);
  throw vexa::exception(text);
}

// The libjpeg calls up to the first scanline, as compress above.
decode_step start(jpeg_decompress_struct* info, error_manager* errors, JDIMENSION width, JDIMENSION height) {
  if (setjmp(errors->jump)) return decode_step::failed;
  jpeg_read_header(info, TRUE);
  // The fast integer transform, which the sharing side compresses with; the
  // exact one takes a third to a half more time.
  info->dct_method = JDCT_IFAST;
  // Checked before the start as well, so that a header of a huge image
  // never makes libjpeg allocate for it.
  if (info->image_width != width || info->image_height != height) return decode_step::wrong_size;
  info->out_color_space = JCS_EXT_BGRX;
  jpeg_start_decompress(info);
  if (info->output_width != width || info->output_height != height) return decode_step::wrong_size;
  return decode_step::started;
}

bool read_rows(jpeg_decompress_struct* info, error_manager* errors, uint8_t* buffer, int stride, int band) {
  if (setjmp(errors->jump)) return false;
  JSAMPROW rows[16];
  for (int i = 0; i < band; ++i) rows[i] = buffer + ptrdiff_t(i) * stride;
  for (int done = 0; done < band;) {
    done += int(jpeg_read_scanlines(info, rows + done, JDIMENSION(band - done)));
  }
  return true;
}

bool finish(jpeg_decompress_struct* info, error_manager* errors) {
  if (setjmp(errors->jump)) return false;
  jpeg_finish_decompress(info);
  return true;
}

// A U32 length and that many bytes into part, once all of them are there.
void read_part(stream_in& in, mem_buf& part, const vexa_abi::Rect& rect, int bpp) {
  const uint32_t length = read_u32(in);
  check_rect_payload(length, rect, bpp);
  in.need(length);
  part.resize(length);
  if (length > 0) std::memcpy(part.data(), in.pos, length);
  in.pos += length;
}

// The part a code selects: 0 and 3 the first as stored, 2 a new first, 1 a
// new second.
mem_buf& select_part(stream_in& in, unsigned code, mem_buf& first, mem_buf& second, const vexa_abi::Rect& rect,
                     int bpp) {
  if (code == 1) {
    read_part(in, second, rect, bpp);
    return second;
  }
  if (code == 2) read_part(in, first, rect, bpp);
  return first;
}

// Room for the height and the width, 16 bits each, past the marker's start.
bool offset_fits(uint32_t offset, const mem_buf& header) { return offset >= 2 && uint64_t{offset} + 4 <= header.size(); }

void put_u16(uint8_t* p, int value) {
  p[0] = uint8_t(value >> 8);
  p[1] = uint8_t(value);
}

}  // namespace

void jpeg_decoder::read(stream_in& in, const vexa_abi::Rect& rect, int bpp, vexa_abi::image_frame_ifc& frame) {
  state& s = *state_;
  const uint8_t flags = read_u8(in);
  const unsigned header_code = flags & 3;
  mem_buf& header = select_part(in, header_code, s.parts[0], s.parts[1], rect, bpp);
  if (header_code != 0) {
    const uint32_t offset = read_u32(in);
    if (!offset_fits(offset, header)) throw vexa::exception("JPEG decode failed - invalid header offset");
    s.offset = offset;
  } else if (s.offset == 0) {
    g_log.log("decode failed - missing header");
    throw vexa::exception("decode failed - missing header");
  } else if (!offset_fits(s.offset, header)) {
    // The kept offset may have come with the other stored header.
    throw vexa::exception("JPEG decode failed - invalid header offset");
  }
  mem_buf& tables = select_part(in, (flags >> 2) & 3, s.parts[2], s.parts[3], rect, bpp);
  const uint32_t length = read_u32(in);
  check_rect_payload(length, rect, bpp);
  in.need(length);
  // One stored header serves rectangles of every size; a negative side
  // makes the rectangle 0 x 0.
  const bool empty = rect.width < 0 || rect.height < 0;
  put_u16(header.data() + s.offset, empty ? 0 : rect.height);
  put_u16(header.data() + s.offset + 2, empty ? 0 : rect.width);
  decode({header.data(), header.size()}, {tables.data(), tables.size()}, {in.pos, length}, rect,
         [&](const vexa_abi::Rect& band, const uint8_t* pixels, int stride) { frame.write(band, pixels, stride); });
  in.pos += length;
}

void jpeg_decoder::decode(std::span<const uint8_t> header, std::span<const uint8_t> tables,
                          std::span<const uint8_t> data, const vexa_abi::Rect& rect, const band_fn& write) {
  jpeg_decompress_struct* info = &state_->info;
  source& src = state_->src;
  src.parts[0] = header;
  src.parts[1] = tables;
  src.parts[2] = data;
  src.next = 0;
  src.base.next_input_byte = nullptr;
  src.base.bytes_in_buffer = 0;
  const bool empty = rect.width < 0 || rect.height < 0;
  const int width = empty ? 0 : rect.width;
  const int height = empty ? 0 : rect.height;

  switch (start(info, &state_->errors, JDIMENSION(width), JDIMENSION(height))) {
    case decode_step::failed: abort_and_throw(info, "JPEG decode failed");
    case decode_step::wrong_size: abort_and_throw(info, "JPEG decode failed - invalid rectangle dimensions");
    case decode_step::started: break;
  }
  const int stride = width * 4;
  if (state_->rows.size() < size_t(stride) * 16) state_->rows.resize(size_t(stride) * 16);
  try {
    for (int done = 0; done < height;) {
      const int band = std::min(16, height - done);
      if (!read_rows(info, &state_->errors, state_->rows.data(), stride, band)) abort_and_throw(info, "JPEG decode failed");
      write({rect.x, rect.y + done, width, band}, state_->rows.data(), stride);
      done += band;
    }
  } catch (...) {
    jpeg_abort_decompress(info);
    throw;
  }
  if (!finish(info, &state_->errors)) abort_and_throw(info, "JPEG decode failed");
}

}  // namespace vskr
