// The decoder's statistics, its quality requests and the text forms of its
// keyboard modes.

#include <string>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/threads/time.h"
#include "vskr/protocol/quality_presets.h"
#include "vskr/viewer/decoder.h"

namespace vskr {
namespace {

const vexa::errlog g_log("vskr_decoder");

const char* const k_keyboard_modes[] = {"remote", "local", "auto"};

}  // namespace

decoder::decoder_keyboard_mode decoder::keyboard_mode_from_string(const std::string& text) {
  for (int32_t mode = 0; mode < 3; ++mode) {
    if (text == k_keyboard_modes[mode]) return static_cast<decoder_keyboard_mode>(mode);
  }
  throw vexa::exception::function("keyboard_mode_from_string");
}

std::string decoder::keyboard_mode_to_string(decoder_keyboard_mode mode) {
  if (mode < keyboard_remote || mode > keyboard_auto) throw vexa::exception::function("keyboard_mode_to_string");
  return k_keyboard_modes[mode];
}

void decoder::quality_list(quorjson::element& list) { vskr::quality_list(list); }

void decoder::stats_descriptions(std::map<std::string, std::string>& out) { decoder_statistics::describe(out); }

void decoder::stats(std::map<std::string, int32_t>& out) {
  statistics_.read(out, static_cast<uint64_t>(vexa::relative_time()));
}

void decoder::set_pixel_format(const std::string& id) { post(&decoder::set_pixel_format_, id); }

void decoder::set_pixel_format_(const std::string& id) {
  g_log.log_fmt_s("pixel_req:%1%", id);
  if (id.empty()) return;
  const quality_preset* preset = find_quality_preset(id);
  if (!preset) {
    g_log.log_fmt_s("invalid pixel format %1%", id);
    return;
  }
  preset_flag_ = preset->preset_flag();
  preset_level_ = preset->preset_level();
  apply_pixel_format(preset->format(), preset->encoding);
}

void decoder::apply_pixel_format(const pixel_format& format, int32_t encoding) {
  pending_encoding_ = encoding;
  if (pixel_format_equal(format, pending_pixel_format_)) return;
  pending_pixel_format_ = format;
  g_log.log("requesting encoding format:");
  g_log.log_fmt_i("  BPP         : %1%", format.bpp);
  g_log.log_fmt_i("  color depth : %1%", format.depth);
  g_log.log_fmt_s("  enc         : %1%", encoding_to_string(encoding));
}

void decoder::post_statistic(decoder_stats index, unsigned long value) {
  post(&decoder::add_statistic, index, value);
}

void decoder::add_statistic(decoder_stats index, unsigned long value) {
  statistics_.add(index, value, static_cast<uint64_t>(vexa::relative_time()));
  if (index != decoder_stat::render_times) return;
  // A frame has been shown: with fewer than two still waiting, the sharing
  // side may send the next one.
  --presented_frames_;
  if (presented_frames_ < 2 && protocol_state_ < state_stopped) request_if_visible(0);
}

}  // namespace vskr
