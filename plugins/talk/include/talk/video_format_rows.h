#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "talk/video_codec_table.h"

// Strict readers of the sizes and codec parameters in a format row. Rows
// come from the peer, so every number is checked before an encoder,
// decoder or frame is made from it: digits only, no sign, nothing after
// the last number, and each value within the limits below.

namespace talk {

// Picture sizes, for the encoder's frame and for the play size alike.
constexpr int32_t k_min_video_width = 16;
constexpr int32_t k_max_video_width = 1920;
constexpr int32_t k_min_video_height = 16;
constexpr int32_t k_max_video_height = 1080;
// VP8: the target bit rate in kbit/s and the key-frame interval in frames.
constexpr int32_t k_min_vp8_bit_rate = 16;
constexpr int32_t k_max_vp8_bit_rate = 4000;
constexpr int32_t k_min_vp8_key_interval = 1;
constexpr int32_t k_max_vp8_key_interval = 300;
// JPEG: the compression quality and the seconds between two snapshots.
constexpr int32_t k_min_jpeg_quality = 1;
constexpr int32_t k_max_jpeg_quality = 100;
constexpr int32_t k_min_jpeg_interval = 1;
constexpr int32_t k_max_jpeg_interval = 60;

enum class video_codec_kind {
  unknown,  // no codec of this bundle: an encoder probe fails
  vp8,      // "vp8" or "vp8-libvpx"
  jpeg,     // a name beginning "libjpeg"
};

// Which codec a "CodecName" selects, as the codec factory reads it.
video_codec_kind codec_kind_of(const std::string& codec_name);

struct video_size {
  int32_t width = 0;
  int32_t height = 0;
};

// "CodecFormat": the encoder's frame size and its two parameters.
struct codec_format {
  video_size size;
  int32_t first = 0;   // VP8 bit rate, JPEG quality
  int32_t second = 0;  // VP8 key-frame interval, JPEG snapshot interval
};

// "width,height" within the size limits; none for anything else (no comma,
// more than one, a sign, blanks, a value out of range).
std::optional<video_size> parse_video_size(const std::string& text);

// A player's start: play_size becomes the size text when it holds; else
// "invalid play size (%1% - %2%)" is logged with the play size as it
// stands, which is kept, and the player must not start.
bool take_play_size(const std::string& text, video_size& play_size);

// "width,height/first/second" with the size limits and the parameter
// limits of kind; for an unknown codec only the form and the size are
// checked, as no encoder will be made. None for anything else.
std::optional<codec_format> parse_codec_format(const std::string& text, video_codec_kind kind);

// What a row asks a stream to use, every value checked.
struct format_choice {
  video_codec_kind kind = video_codec_kind::unknown;
  codec_format format;
  video_size play_size;
};

// The row's "CodecName", "CodecFormat" and "VideoSize" read strictly.
// Throws vexa::exception naming the first text that does not hold
// ("unknown codec name: ", "invalid codec format: ", "invalid video size: ").
format_choice check_format_row(const video_codec_row& row);

}  // namespace talk
