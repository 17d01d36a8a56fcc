/*
 * Reads the texts of a video format row, sizes like "width,height" and formats like
 * "width,height/first/second", into range-checked numbers. The parsers split a text with pieces,
 * read the parts with number and hold them against the limits of the codec kind; a text that does
 * not fit gives an empty optional, not an exception. check_format_row runs these steps over a
 * whole row and turns the first failure into an exception.
 */
#include "talk/video_format_rows.h"

#include <vector>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"

namespace talk {

namespace {

// Nine digits fit an int32_t, and every limit is far below that.
constexpr size_t k_max_digits = 9;

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Digits alone count: a sign, a space or an empty text gives nullopt, while leading zeros pass, so
// "007" reads as 7.
std::optional<int32_t> number(const std::string& text) {
  if (text.empty() || text.size() > k_max_digits) return std::nullopt;
  int32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // For "42" value goes 0, 4, 42; nine digits reach at most 999999999, so this cannot overflow.
    value = value * 10 + (c - '0');
  }
  return value;
}

std::vector<std::string> pieces(const std::string& text, char separator) {
  // Starting with one empty piece makes n separators give n + 1 pieces: "640," becomes "640" and
  // "", and number then refuses the empty one.
  std::vector<std::string> out(1);
  for (const char c : text) {
    if (c == separator) {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

bool within(int32_t value, int32_t low, int32_t high) { return value >= low && value <= high; }

}  // namespace

video_codec_kind codec_kind_of(const std::string& codec_name) {
  if (codec_name == "vp8" || codec_name == "vp8-libvpx") return video_codec_kind::vp8;
  if (starts_with(codec_name, "libjpeg")) return video_codec_kind::jpeg;
  return video_codec_kind::unknown;
}

std::optional<video_size> parse_video_size(const std::string& text) {
  const std::vector<std::string> parts = pieces(text, ',');
  if (parts.size() != 2) return std::nullopt;
  const std::optional<int32_t> width = number(parts[0]);
  const std::optional<int32_t> height = number(parts[1]);
  if (!width || !height) return std::nullopt;
  if (!within(*width, k_min_video_width, k_max_video_width)) return std::nullopt;
  if (!within(*height, k_min_video_height, k_max_video_height)) return std::nullopt;
  return video_size{*width, *height};
}

// play_size is written only after the whole text has parsed, so a bad text leaves the old size in
// force.
bool take_play_size(const std::string& text, video_size& play_size) {
  static const vexa::errlog log("video_handler");
  const std::optional<video_size> read = parse_video_size(text);
  if (!read) {
    log.log(vexa::fmt("invalid play size (%1% - %2%)")
                .add(std::to_string(play_size.width))
                .add(std::to_string(play_size.height))
                .str());
    return false;
  }
  play_size = *read;
  return true;
}

// The slash is split before the comma: "320,240/500/30" gives the size text "320,240", first 500
// and second 30, and kind decides which limits those two must meet.
std::optional<codec_format> parse_codec_format(const std::string& text, video_codec_kind kind) {
  const std::vector<std::string> parts = pieces(text, '/');
  if (parts.size() != 3) return std::nullopt;
  const std::optional<video_size> size = parse_video_size(parts[0]);
  const std::optional<int32_t> first = number(parts[1]);
  const std::optional<int32_t> second = number(parts[2]);
  if (!size || !first || !second) return std::nullopt;
  switch (kind) {
    case video_codec_kind::vp8:
      if (!within(*first, k_min_vp8_bit_rate, k_max_vp8_bit_rate)) return std::nullopt;
      if (!within(*second, k_min_vp8_key_interval, k_max_vp8_key_interval)) return std::nullopt;
      break;
    case video_codec_kind::jpeg:
      if (!within(*first, k_min_jpeg_quality, k_max_jpeg_quality)) return std::nullopt;
      if (!within(*second, k_min_jpeg_interval, k_max_jpeg_interval)) return std::nullopt;
      break;
    case video_codec_kind::unknown:
      // With no limits known for the codec, the two numbers need only be digits; the size was
      // still checked above.
      break;
  }
  return codec_format{*size, *first, *second};
}

format_choice check_format_row(const video_codec_row& row) {
  format_choice choice;
  const std::string name = row_text(row, "CodecName");
  choice.kind = codec_kind_of(name);
  if (choice.kind == video_codec_kind::unknown) throw vexa::exception("unknown codec name: " + name);
  const std::string format_text = row_text(row, "CodecFormat");
  const std::optional<codec_format> format = parse_codec_format(format_text, choice.kind);
  if (!format) throw vexa::exception("invalid codec format: " + format_text);
  choice.format = *format;
  const std::string size_text = row_text(row, "VideoSize");
  const std::optional<video_size> size = parse_video_size(size_text);
  if (!size) throw vexa::exception("invalid video size: " + size_text);
  choice.play_size = *size;
  return choice;
}

}  // namespace talk
