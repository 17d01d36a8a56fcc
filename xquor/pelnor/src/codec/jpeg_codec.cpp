#include "pelnor/jpeg_codec.h"

// jpeglib.h needs size_t and FILE declared first.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <string>

#include <jpeglib.h>

#include "base/core/exception.h"
#include "base/threads/time.h"
#include "pelnor/pixels.h"

namespace Pelnor::JPEG {

namespace {

constexpr int k_width = 320, k_height = 240;
constexpr size_t k_output_step = 131072;
// Pictures beyond this are refused after the header, before any allocation.
constexpr JDIMENSION k_max_side = 4096;
constexpr const char* k_decode_error = "/pelnor/libjpeg_codec/decode:Error decoding frame";
constexpr const char* k_create_error = "/pelnor/libjpeg_codec/decoder:Error creating decompressor";

inline size_t row_stride(size_t width) { return (3 * width + 3) & ~size_t(3); }

// libjpeg is C: its fatal errors come back by longjmp to the call that set
// the jump, which then throws, so that no C++ exception crosses its frames.
struct error_manager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

void jump_back(j_common_ptr info) { std::longjmp(reinterpret_cast<error_manager*>(info->err)->jump, 1); }
// Warnings (a corrupt stretch libjpeg steps over) are not logged per frame.
void keep_quiet(j_common_ptr) {}

void install_errors(error_manager& errors) {
  jpeg_std_error(&errors.base);
  errors.base.error_exit = jump_back;
  errors.base.output_message = keep_quiet;
}

}  // namespace

// --- encoder ---

struct VideoEncoder::state {
  jpeg_compress_struct compressor{};
  error_manager errors{};
  jpeg_destination_mgr destination{};
  int64_t last_snapshot = 0;
  netbuf output;
  bool bottom_up = false;
  std::string codec_text;
  int32_t snapshot_seconds = 1;

  static state& of(j_compress_ptr info) { return *static_cast<state*>(info->client_data); }
  void view(size_t used) {
    const char* data;
    int length;
    output.whole(data, length);
    destination.next_output_byte = reinterpret_cast<JOCTET*>(const_cast<char*>(data)) + used;
    destination.free_in_buffer = static_cast<size_t>(length) - used;
  }
  const JOCTET* start() const {
    const char* data;
    int length;
    output.whole(data, length);
    return reinterpret_cast<const JOCTET*>(data);
  }
};

VideoEncoder::VideoEncoder(const CodecParameters& given, bool bottom_up) : Pelnor::VideoEncoder("jpeg") {
  format = makeFormat(k_width, k_height, fourcc("RGB3"));
  parameters = given;
  // The snapshot interval is the negated member: a positive n one picture
  // per n seconds, 0 one per second.
  if (parameters.interval > 0) {
    parameters.interval = -parameters.interval;
  } else if (parameters.interval == 0) {
    parameters.interval = -1;
  }
  state_ = std::make_unique<state>();
  state& s = *state_;
  s.bottom_up = bottom_up;
  s.snapshot_seconds = parameters.interval == INT32_MIN ? INT32_MAX : -parameters.interval;
  install_errors(s.errors);
  s.compressor.err = &s.errors.base;
  s.compressor.client_data = &s;
  if (setjmp(s.errors.jump)) {
    jpeg_destroy_compress(&s.compressor);
    throw vexa::exception("/pelnor/libjpeg_codec/encoder:Error creating compressor");
  }
  jpeg_create_compress(&s.compressor);
  s.destination.init_destination = [](j_compress_ptr info) {
    state& st = state::of(info);
    if (st.output.empty()) st.output.allocate_back(static_cast<int>(k_output_step));
    st.view(0);
  };
  s.destination.empty_output_buffer = [](j_compress_ptr info) -> boolean {
    state& st = state::of(info);
    if (st.output.empty()) return FALSE;
    const size_t used = static_cast<size_t>(st.destination.next_output_byte - st.start());
    if (static_cast<size_t>(st.output.size()) - used < k_output_step) {
      st.output.allocate_back(static_cast<int>(k_output_step));
    }
    st.view(used);
    return TRUE;
  };
  s.destination.term_destination = [](j_compress_ptr) {};
  s.compressor.dest = &s.destination;
  s.compressor.image_width = k_width;
  s.compressor.image_height = k_height;
  s.compressor.input_components = 3;
  s.compressor.in_color_space = JCS_RGB;
  jpeg_set_defaults(&s.compressor);
  jpeg_set_quality(&s.compressor, static_cast<int>(parameters.quality > 100 ? 100 : parameters.quality), TRUE);
  s.codec_text = formatCodecInfo({name, format}) + "/" + formatRate(parameters);
}

VideoEncoder::~VideoEncoder() { jpeg_destroy_compress(&state_->compressor); }

namespace {

// Runs the compression of rows into the state's buffer; false when libjpeg
// failed (the picture is then abandoned and the compressor usable again).
// Kept apart from anything with a destructor, which longjmp would skip.
bool compress_rows(jpeg_compress_struct* c, error_manager* errors, const uint8_t* pixels, bool bottom_up) {
  if (setjmp(errors->jump)) {
    jpeg_abort_compress(c);
    return false;
  }
  jpeg_start_compress(c, TRUE);
  const size_t stride = row_stride(k_width);
  while (c->next_scanline < c->image_height) {
    const JDIMENSION row = bottom_up ? c->image_height - 1 - c->next_scanline : c->next_scanline;
    JSAMPROW rows[1] = {const_cast<JSAMPROW>(pixels + row * stride)};
    jpeg_write_scanlines(c, rows, 1);
  }
  jpeg_finish_compress(c);
  return true;
}

}  // namespace

void VideoEncoder::encode(const VideoFrameRef& input, VideoFrameRef& output) {
  if (!input) {
    output.reset();
    return;
  }
  state& s = *state_;
  VideoFrame& out = *output.get();
  out.format = format;
  out.description = s.codec_text;
  const int64_t now = vexa::relative_time_t();
  if (now < s.last_snapshot + s.snapshot_seconds) {
    if (now < s.last_snapshot - s.snapshot_seconds) s.last_snapshot = now;  // the clock went back
    out.data.clear();
    return;
  }
  s.last_snapshot = now;
  VideoFrameRef picture = input;
  if (input->format != format) {
    picture = convertFrame(input, fourcc("RGB3"));
    if (picture) picture = scaleFrame(picture, k_width, k_height);
  }
  const FrameBytes bytes = picture ? frameBytes(*picture) : FrameBytes{};
  if (bytes.length < row_stride(k_width) * k_height) {
    out.data.clear();
    return;
  }
  // Each picture gets a buffer of its own, so the bytes handed out are
  // never overwritten by the next one.
  s.output = netbuf();
  if (!compress_rows(&s.compressor, &s.errors, bytes.data, s.bottom_up)) {
    s.output = netbuf();
    out.data.clear();
    throw vexa::exception("/pelnor/libjpeg_codec/encode:Error encoding frame");
  }
  const int n = s.output.size() - static_cast<int>(s.destination.free_in_buffer);
  out.data.clear();
  if (n > 0) {
    s.output.erase_back(static_cast<int>(s.destination.free_in_buffer));
    out.data.append_move(s.output);
  }
}

// --- decoder ---

struct VideoDecoder::state {
  jpeg_decompress_struct decompressor{};
  error_manager errors{};
  jpeg_source_mgr source{};
  // A frame of several pieces, made one run of bytes.
  std::string joined;
  // Set when libjpeg asked for more than the frame holds.
  bool ended_early = false;
  uint8_t* pixels = nullptr;
  uint64_t pixels_size = 0;
  bool bottom_up = false;

  static state& of(j_decompress_ptr info) { return *static_cast<state*>(info->client_data); }

  // A decompressor of its own for each picture: libjpeg keeps the tables of
  // one picture for the next, so a damaged picture that lacks some would
  // decode with whatever the one before it left. False when libjpeg could
  // not make one.
  bool create() {
    decompressor = {};
    decompressor.err = &errors.base;
    decompressor.client_data = this;
    if (setjmp(errors.jump)) {
      jpeg_destroy_decompress(&decompressor);
      return false;
    }
    jpeg_create_decompress(&decompressor);
    decompressor.src = &source;
    return true;
  }

  // Hands libjpeg the whole frame as one run of bytes. libjpeg reads
  // damaged data differently depending on how much of it is at hand (its
  // fast path needs a long run), so a frame split into pieces would decode
  // to other pixels than the same bytes in one piece.
  void take(const netbuf& frame) {
    const char* run = nullptr;
    int length = 0;
    bool pieces = false;
    for (netbuf::iterator position(frame); position.valid(); position.next()) {
      const char* data;
      int size;
      position.get(data, size);
      if (size <= 0) continue;
      if (run) {
        pieces = true;
        break;
      }
      run = data;
      length = size;
    }
    if (pieces) {
      joined = frame.to_string();
      run = joined.data();
      length = static_cast<int>(joined.size());
    }
    source.next_input_byte = reinterpret_cast<const JOCTET*>(run);
    source.bytes_in_buffer = static_cast<size_t>(length);
  }
};

namespace {

// What the source hands libjpeg once the frame's data has run out: an
// end-of-image marker, as libjpeg's own sources do, so that a short picture
// ends instead of waiting for rows; the decode then fails.
const JOCTET k_end_of_image[2] = {0xFF, JPEG_EOI};

struct decoded_size {
  JDIMENSION width = 0, height = 0;
  uint64_t size = 0;
};

enum class outcome { decoded, failed, too_large };

// The libjpeg part of a decode, kept apart from anything with a destructor,
// which longjmp would skip. After a failure the object is aborted, so the
// next picture starts clean.
template <class State>
outcome decompress(State* s, decoded_size* out) {
  jpeg_decompress_struct* d = &s->decompressor;
  if (setjmp(s->errors.jump)) {
    jpeg_abort_decompress(d);
    return outcome::failed;
  }
  jpeg_read_header(d, TRUE);
  if (d->image_width == 0 || d->image_height == 0 || d->image_width > k_max_side || d->image_height > k_max_side) {
    jpeg_abort_decompress(d);
    return outcome::too_large;
  }
  d->out_color_space = JCS_RGB;
  jpeg_start_decompress(d);
  if (d->output_components != 3) {
    jpeg_abort_decompress(d);
    return outcome::failed;
  }
  const uint64_t stride = row_stride(d->output_width);
  out->width = d->output_width;
  out->height = d->output_height;
  out->size = stride * d->output_height;
  if (s->pixels_size < out->size) {
    std::free(s->pixels);
    s->pixels_size = 0;
    s->pixels = static_cast<uint8_t*>(std::malloc(out->size));
    if (!s->pixels) {
      jpeg_abort_decompress(d);
      return outcome::failed;
    }
    s->pixels_size = out->size;
  }
  while (d->output_scanline < d->output_height) {
    const JDIMENSION row = s->bottom_up ? d->output_height - 1 - d->output_scanline : d->output_scanline;
    JSAMPROW rows[1] = {s->pixels + row * stride};
    jpeg_read_scanlines(d, rows, 1);
  }
  jpeg_finish_decompress(d);
  if (s->ended_early) return outcome::failed;
  return outcome::decoded;
}

}  // namespace

VideoDecoder::VideoDecoder(const VideoFormat& target, bool bottom_up) : Pelnor::VideoDecoder("jpeg") {
  format = target;
  state_ = std::make_unique<state>();
  state& s = *state_;
  s.bottom_up = bottom_up;
  install_errors(s.errors);
  if (!s.create()) throw vexa::exception(k_create_error);
  s.source.init_source = [](j_decompress_ptr) {};
  s.source.fill_input_buffer = [](j_decompress_ptr info) -> boolean {
    // The whole frame was at hand from the start.
    state& st = state::of(info);
    st.ended_early = true;
    st.source.next_input_byte = k_end_of_image;
    st.source.bytes_in_buffer = sizeof k_end_of_image;
    return TRUE;
  };
  s.source.skip_input_data = [](j_decompress_ptr info, long count) {
    state& st = state::of(info);
    if (count <= 0) return;
    // A skip past the end leaves nothing; the next read ends the picture.
    const size_t skipped = std::min(static_cast<size_t>(count), st.source.bytes_in_buffer);
    st.source.next_input_byte += skipped;
    st.source.bytes_in_buffer -= skipped;
  };
  s.source.resync_to_restart = jpeg_resync_to_restart;
  s.source.term_source = [](j_decompress_ptr) {};
}

VideoDecoder::~VideoDecoder() {
  jpeg_destroy_decompress(&state_->decompressor);
  std::free(state_->pixels);
}

void VideoDecoder::decode(const VideoFrameRef& input, VideoFrameRef& output) {
  state& s = *state_;
  jpeg_destroy_decompress(&s.decompressor);
  if (!s.create()) throw vexa::exception(k_create_error);
  s.take(input.get()->data);
  s.ended_early = false;
  decoded_size got;
  const outcome result = decompress(&s, &got);
  s.joined.clear();
  if (result != outcome::decoded) throw vexa::exception(k_decode_error);

  VideoFrame& out = *output.get();
  const int32_t W = static_cast<int32_t>(got.width), H = static_cast<int32_t>(got.height);
  const bool same_size = format.width == 0 || format.height == 0 || (format.width == W && format.height == H);
  if (format.fourcc == fourcc("RGB3") && same_size) {
    // The rows keep their padding to 4 bytes.
    out.data.clear();
    std::memcpy(out.data.allocate_back(static_cast<int>(got.size)), s.pixels, got.size);
    out.format = makeFormat(W, H, fourcc("RGB3"));
  } else {
    // Padded rows are packed first: scaling and converting take packed rows.
    const size_t packed_stride = 3 * size_t(got.width), stride = row_stride(got.width);
    VideoFrameRef picture(new VideoFrame);
    picture->format = makeFormat(W, H, fourcc("RGB3"));
    uint8_t* dst = reinterpret_cast<uint8_t*>(picture->data.allocate_back(static_cast<int>(packed_stride * got.height)));
    for (JDIMENSION y = 0; y < got.height; ++y) std::memcpy(dst + y * packed_stride, s.pixels + y * stride, packed_stride);
    if (!same_size) picture = scaleFrame(picture, static_cast<uint32_t>(format.width), static_cast<uint32_t>(format.height));
    if (picture) picture = convertFrame(picture, format.fourcc);
    if (picture) {
      out.data = picture->data;
      out.format = picture->format;
      out.format.bitsPerPixel = format.bitsPerPixel;
      out.format.fourcc = format.fourcc;
    } else {
      out.data.clear();
    }
  }
  out.description.clear();
}

}  // namespace Pelnor::JPEG
