/*
 * Encodes I420 pictures to VP8 and decodes VP8 to 4-byte pixels through libvpx. The constructors
 * check their arguments, set up a libvpx context and mark it as made, which the destructors look
 * at before destroying it. In the encoder one frame counter drives both the key-frame schedule and
 * the timestamps, so encode must see the pictures in order. The decoder passes each picture libvpx
 * returns to writePixels, which works out chroma terms once for two rows and adds them to the
 * luma. Failures are thrown as vexa::exception.
 */
#include "pelnor/vpx_codec.h"

#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/core/exception.h"
#include "codec/vp8_pixels.h"
#include "convert/wide.h"

namespace Pelnor::VPX {

namespace {

// Pictures beyond this are refused before libvpx allocates for them.
constexpr unsigned k_max_side = 4096;

// Must run before another libvpx call on the same context, since the text appended is that of the
// context's latest error.
[[noreturn]] void fail(vpx_codec_ctx_t* context, const char* message) {
  if (!context || !message) throw vexa::exception("libvpxerror");
  throw vexa::exception(std::string(message) + ": " + vpx_codec_error(context));
}

constexpr uint32_t k_bgr4 = fourcc("BGR4"), k_rgb4 = fourcc("RGB4");

}  // namespace

struct VideoEncoder::state {
  vpx_codec_iface_t* interface = vpx_codec_vp8_cx();
  vpx_codec_enc_cfg_t configuration{};
  vpx_codec_ctx_t context{};
  bool context_made = false;
  vpx_img_fmt_t image_format = VPX_IMG_FMT_I420;
  std::string codec_text;
  int32_t frame_counter = 0;
  int32_t key_frame_interval = 0;
};

// The order matters: the arguments are checked first, then libvpx's defaults are loaded and
// overridden, then the context is made, and only then can the controls be set on it.
VideoEncoder::VideoEncoder(const std::string& name, const CodecParameters& given, const VideoFormat& given_format)
    : Pelnor::VideoEncoder(name) {
  format = given_format;
  parameters = given;
  // Both codes stand for the same plane order, Y then U then V, so image_format can stay I420 for
  // either.
  if (format.fourcc != fourcc("I420") && format.fourcc != fourcc("YU12")) {
    throw vexa::exception("Unsupported output format for encoder! Only I420 or YV12 supported!");
  }
  // The interval divides the frame counter: 0 cannot, and a negative one
  // means its magnitude.
  if (parameters.interval == 0 || parameters.interval == INT32_MIN) {
    throw vexa::exception("Unsupported key frame interval for encoder!");
  }
  if (format.width <= 0 || format.height <= 0 || static_cast<unsigned>(format.width) > k_max_side ||
      static_cast<unsigned>(format.height) > k_max_side) {
    throw vexa::exception("Unsupported picture size for encoder!");
  }
  state_ = std::make_unique<state>();
  // The magnitude of INT32_MIN does not fit in an int32_t, so abs relies on the check above; -30
  // and 30 both give 30.
  state_->key_frame_interval = std::abs(parameters.interval);
  vpx_codec_enc_cfg_t& c = state_->configuration;
  const vpx_codec_err_t got = vpx_codec_enc_config_default(state_->interface, &c, 0);
  if (got != VPX_CODEC_OK) throw vexa::exception(std::string("Failed to get config: ") + vpx_codec_err_to_string(got));
  // libvpx takes this in kilobits per second, so quality is a bitrate here, not a percentage as
  // for JPEG.
  c.rc_target_bitrate = parameters.quality;
  c.g_timebase.num = 1;
  // One tick is 100 ns. The 1000000 ticks that encode gives each picture are therefore 0.1 s, and
  // rate control reckons with ten pictures a second whatever the real pace.
  c.g_timebase.den = 10000000;
  c.g_w = static_cast<unsigned>(format.width);
  c.g_h = static_cast<unsigned>(format.height);
  c.rc_end_usage = VPX_VBR;
  c.g_pass = VPX_RC_ONE_PASS;
  // Without look-ahead libvpx holds no pictures back, so encode can collect a picture's packet
  // right after handing it in.
  c.g_lag_in_frames = 0;
  c.rc_min_quantizer = 20;
  c.rc_max_quantizer = 50;
  // A threshold above zero lets libvpx drop pictures to keep to the bitrate; encode then finds no
  // packet.
  c.rc_dropframe_thresh = 1;
  // The three buffer sizes are in milliseconds of data at the target bitrate.
  c.rc_buf_sz = 1000;
  c.rc_buf_initial_sz = 1000;
  c.rc_buf_optimal_sz = 1000;
  c.g_error_resilient = 1;
  // libvpx places no key frames on a schedule of its own; encode asks for them with a flag.
  c.kf_mode = VPX_KF_DISABLED;
  c.kf_min_dist = 0;
  c.kf_max_dist = 999999;
  c.g_threads = 1;
  if (vpx_codec_enc_init(&state_->context, state_->interface, &c, 0) != VPX_CODEC_OK) {
    // The message "initalize" is the product's own.
    fail(&state_->context, "Failed to initalize encoder");
  }
  state_->context_made = true;
  vpx_codec_control(&state_->context, VP8E_SET_CPUUSED, 5);
  vpx_codec_control(&state_->context, VP8E_SET_STATIC_THRESHOLD, 1200);
  // Alternate reference frames would add packets that show no picture.
  vpx_codec_control(&state_->context, VP8E_SET_ENABLEAUTOALTREF, 0);
  state_->codec_text = formatCodecInfo({this->name, format});
}

VideoEncoder::~VideoEncoder() {
  if (state_ && state_->context_made) vpx_codec_destroy(&state_->context);
}

int32_t VideoEncoder::frameCounter() const { return state_->frame_counter; }

void VideoEncoder::encode(const VideoFrameRef& input, VideoFrameRef& output) {
  state& s = *state_;
  if (!input) {
    // Missing pictures move the counter on to the next key-frame place and
    // stop there.
    if (s.frame_counter % s.key_frame_interval != 0) ++s.frame_counter;
    output.reset();
    return;
  }
  if (input->format != format) throw vexa::exception("Input image in wrong format");
  const FrameBytes bytes = frameBytes(*input);
  const uint64_t w = static_cast<uint64_t>(format.width), h = static_cast<uint64_t>(format.height);
  // Chroma sides round up: a 5 x 3 picture needs 15 + 2 * 3 * 2 = 27 bytes.
  if (bytes.length < w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2)) throw vexa::exception("Input image in wrong format");
  vpx_image_t image;
  // The wrapped image points into the input's bytes and owns nothing, so there is nothing to free,
  // but the input must stay alive through the encode call.
  if (!vpx_img_wrap(&image, s.image_format, format.width, format.height, 1, const_cast<uint8_t*>(bytes.data))) {
    throw vexa::exception("Failed to allocate image");
  }
  // The counter starts at 0 and missing pictures do not move it from there, so the first real
  // picture is a key frame.
  const bool forced = s.frame_counter % s.key_frame_interval == 0;
  // The cast comes before the multiplication because a 32-bit product would overflow from counter
  // 2148 on.
  if (vpx_codec_encode(&s.context, &image, static_cast<vpx_codec_pts_t>(s.frame_counter) * 1000000, 1000000,
                       forced ? VPX_EFLAG_FORCE_KF : 0, VPX_DL_REALTIME) != VPX_CODEC_OK) {
    fail(&s.context, "Failed to encode frame");
  }
  // Counted only after success: when a forced key frame fails, the next picture is forced again.
  ++s.frame_counter;
  vpx_codec_iter_t iter = nullptr;
  bool first_packet = true;
  while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(&s.context, &iter)) {
    if (packet->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    VideoFrame& out = *output.get();
    // Each packet replaces the one before; when libvpx dropped the picture the loop body never
    // runs and output stays as the caller gave it.
    out.data.clear();
    out.data.append(static_cast<const char*>(packet->data.frame.buf), static_cast<int>(packet->data.frame.sz));
    out.description = s.codec_text;
    if ((packet->data.frame.flags & VPX_FRAME_IS_KEY) || (forced && first_packet)) out.flags |= VideoFrame::k_key_frame;
    first_packet = false;
  }
}

struct VideoDecoder::state {
  vpx_codec_iface_t* interface = vpx_codec_vp8_dx();
  vpx_codec_ctx_t context{};
  bool context_made = false;
};

VideoDecoder::VideoDecoder(uint32_t code) : Pelnor::VideoDecoder("vp8") {
  // "ARGB" and "ABGR" would decode and write nothing; nobody asks for them.
  if (code != k_bgr4 && code != k_rgb4) throw vexa::exception("Unsupported output format for decoder!");
  format.fourcc = code;
  format.updateBitsPerPixel();
  state_ = std::make_unique<state>();
  if (vpx_codec_dec_init(&state_->context, state_->interface, nullptr, 0) != VPX_CODEC_OK) {
    fail(&state_->context, "Failed to initialize decoder");
  }
  state_->context_made = true;
  vp8_postproc_cfg_t postproc{VP8_DEBLOCK | VP8_DEMACROBLOCK | VP8_ADDNOISE, 5, 1};
  vpx_codec_control(&state_->context, VP8_SET_POSTPROC, &postproc);
}

VideoDecoder::~VideoDecoder() {
  if (state_ && state_->context_made) vpx_codec_destroy(&state_->context);
}

void VideoDecoder::decode(const VideoFrameRef& input, VideoFrameRef& output) {
  const FrameBytes bytes = frameBytes(*input.get());
  // An empty frame changes neither the output nor the decoder.
  if (bytes.length < 1) return;
  const unsigned length = static_cast<unsigned>(bytes.length);
  vpx_codec_stream_info_t info{};
  // libvpx checks this size before it fills the structure in.
  info.sz = sizeof info;
  // Only VP8 key frames carry the picture size. Data that cannot be peeked goes on to the decode
  // call, which reports the error.
  if (vpx_codec_peek_stream_info(state_->interface, bytes.data, length, &info) == VPX_CODEC_OK && info.is_kf &&
      (info.w > k_max_side || info.h > k_max_side)) {
    throw vexa::exception("Failed to decode frame: picture larger than 4096 x 4096");
  }
  if (vpx_codec_decode(&state_->context, bytes.data, length, nullptr, 0) != VPX_CODEC_OK) {
    fail(&state_->context, "Failed to decode frame");
  }
  vpx_codec_iter_t iter = nullptr;
  const bool bgr = format.fourcc == k_bgr4;
  while (vpx_image_t* image = vpx_codec_get_frame(&state_->context, &iter)) {
    VideoFrame& out = *output.get();
    const unsigned w = image->d_w, h = image->d_h;
    out.data.clear();
    // A 4096 x 4096 picture takes 67108864 bytes, which still fits the int.
    writePixels(*image, bgr, reinterpret_cast<uint8_t*>(out.data.allocate_back(static_cast<int>(w * h * 4))));
    out.format = makeFormat(static_cast<int32_t>(w), static_cast<int32_t>(h), format.fourcc);
  }
}

namespace {

// The analogue YUV-to-RGB coefficients on the samples as they are, with
// each sum truncated toward zero and clamped. Luma is a whole number, so a
// sum's integer part is the luma plus the floor of its chroma terms, and
// those floors are what these fixed-point products give for every sample
// (the codec tests compare every pixel with the double formula for every
// sample triple).
inline int16_t red_term(int v) { return static_cast<int16_t>((74697 * (v - 128)) >> 16); }
// The products are added before the one shift, as flooring each would lose a unit: u = v = 129
// gives -1022625 >> 20 = -1, while two separate floors give -2.
inline int16_t green_term(int u, int v) {
  return static_cast<int16_t>((-413823 * (u - 128) - 608802 * (v - 128)) >> 20);
}
// Ranges from -261 at u = 0 to 258 at u = 255, so the terms need more than a byte.
inline int16_t blue_term(int u) { return static_cast<int16_t>((133173 * (u - 128)) >> 16); }

// An unclamped sum would spill into the other bytes of the pixel word.
inline uint32_t clamped(int v) { return static_cast<uint32_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// One row of pixels from its luma and each pixel's chroma terms, a pixel
// as one little-endian word: a plain loop over arrays, which the compiler
// turns into vector code.
PELNOR_INLINE void write_row(const uint8_t* __restrict luma, const int16_t* __restrict r_terms,
                             const int16_t* __restrict g_terms, const int16_t* __restrict b_terms, unsigned width,
                             unsigned r_shift, unsigned b_shift, uint8_t* __restrict dst) {
  for (unsigned x = 0; x < width; ++x) {
    const int Y = luma[x];
    const uint32_t pixel = clamped(Y + r_terms[x]) << r_shift | clamped(Y + g_terms[x]) << 8 |
                           clamped(Y + b_terms[x]) << b_shift | 0xFF000000u;
    // memcpy because dst need not be aligned for a 32-bit store.
    std::memcpy(dst + static_cast<size_t>(x) * 4, &pixel, 4);
  }
}

// Each pixel's chroma terms of one chroma row: a chroma sample serves the
// two pixel columns it covers.
void write_terms(const uint8_t* __restrict ur, const uint8_t* __restrict vr, unsigned width,
                 int16_t* __restrict r_terms, int16_t* __restrict g_terms, int16_t* __restrict b_terms) {
  // A width of 5 reads chroma samples 0, 0, 1, 1, 2, so an odd last column has a sample of its
  // own.
  for (unsigned x = 0; x < width; ++x) {
    const int u = ur[x / 2], v = vr[x / 2];
    r_terms[x] = red_term(v);
    g_terms[x] = green_term(u, v);
    b_terms[x] = blue_term(u);
  }
}

void write_row_base(const uint8_t* luma, const int16_t* r_terms, const int16_t* g_terms, const int16_t* b_terms,
                    unsigned width, unsigned r_shift, unsigned b_shift, uint8_t* dst) {
  write_row(luma, r_terms, g_terms, b_terms, width, r_shift, b_shift, dst);
}
// Shares its body with write_row_base, so a change to write_row reaches both; the signatures must
// stay the same for writePixels to choose between them.
PELNOR_WIDE void write_row_wide(const uint8_t* luma, const int16_t* r_terms, const int16_t* g_terms,
                                const int16_t* b_terms, unsigned width, unsigned r_shift, unsigned b_shift,
                                uint8_t* dst) {
  write_row(luma, r_terms, g_terms, b_terms, width, r_shift, b_shift, dst);
}

}  // namespace

// dst must have room for d_w * d_h * 4 bytes; the rows are written without padding.
void writePixels(const vpx_image_t& image, bool bgr, uint8_t* dst) {
  static_assert(std::endian::native == std::endian::little, "pixels are written as little-endian words");
  const unsigned width = image.d_w;
  // With bgr the word is 0xFFRRGGBB, which little-endian memory holds as B, G, R, 255.
  const unsigned r_shift = bgr ? 16 : 0, b_shift = bgr ? 0 : 16;
  const auto row_writer = wide::on() ? write_row_wide : write_row_base;
  // A chroma row's terms serve its two pixel rows.
  std::vector<int16_t> terms(static_cast<size_t>(width) * 3);
  int16_t* r_terms = terms.data();
  int16_t* g_terms = r_terms + width;
  int16_t* b_terms = g_terms + width;
  for (unsigned y = 0; y < image.d_h; ++y) {
    // Odd rows reuse the terms of the even row above, so rows must be visited in ascending order.
    if (y % 2 == 0) {
      // The row number is made signed before it meets the stride, because unsigned arithmetic
      // would wrap on a negative stride.
      const uint8_t* ur = image.planes[1] + static_cast<ptrdiff_t>(y / 2) * image.stride[1];
      const uint8_t* vr = image.planes[2] + static_cast<ptrdiff_t>(y / 2) * image.stride[2];
      write_terms(ur, vr, width, r_terms, g_terms, b_terms);
    }
    const uint8_t* yr = image.planes[0] + static_cast<ptrdiff_t>(y) * image.stride[0];
    row_writer(yr, r_terms, g_terms, b_terms, width, r_shift, b_shift, dst);
    dst += static_cast<size_t>(width) * 4;
  }
}

}  // namespace Pelnor::VPX
