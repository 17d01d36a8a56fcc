/*
 * Holds the built-in video formats as rows of named text fields, with one lookup for a row by its
 * id and one for a field within a row.
 */
#include "talk/video_codec_table.h"

namespace talk {

// CodecFormat begins with the row's VideoSize. In the jpeg rows the number after it is also the
// one in settings: "160,120/20/5" goes with "jpg-20/5".
video_format_list default_video_formats() {
  return {
      {{"id", "1"},
       {"Description", "Default Video Quality (160 kBps)"},
       {"Short", "160 KB / sec"},
       {"Quality", "video"},
       {"VideoSize", "320,240"},
       {"CodecName", "vp8-libvpx"},
       {"CodecFormat", "320,240/160/10"},
       {"Using", "1"}},
      {{"id", "2"},
       {"Description", "Snapshot High Quality (4 KB / sec)"},
       {"Short", "4 KB / sec"},
       {"VideoSize", "160,120"},
       {"CodecName", "libjpeg-normal"},
       {"CodecFormat", "160,120/70/1"},
       {"iconic", "true"},
       {"ShowPriority", "0"},
       {"settings", "jpg-70"},
       {"Using", "0"}},
      {{"id", "3"},
       {"Description", "Snapshot Medium Quality (2 KB / sec)"},
       {"Short", "2 KB / sec"},
       {"VideoSize", "160,120"},
       {"CodecName", "libjpeg-normal"},
       {"CodecFormat", "160,120/20/1"},
       {"iconic", "true"},
       {"ShowPriority", "10"},
       {"settings", "jpg-20"},
       {"Using", "0"}},
      {{"id", "4"},
       {"Description", "Snapshot Low Quality (2 KB / 5 sec)"},
       {"Short", "2 KB / 5 sec"},
       {"Quality", "icon"},
       {"VideoSize", "160,120"},
       {"CodecName", "libjpeg-normal"},
       {"CodecFormat", "160,120/20/5"},
       {"iconic", "true"},
       {"ShowPriority", "0"},
       {"settings", "jpg-20/5"},
       {"Using", "0"}},
  };
}

// The result points into the given list, so the list must outlive it; do not pass a temporary. The
// first match wins, and an unknown id gives null.
const video_codec_row* find_format_by_id(const video_format_list& formats, const std::string& id) {
  for (const video_codec_row& row : formats) {
    const auto found = row.find("id");
    if (found != row.end() && found->second == id) return &row;
  }
  return nullptr;
}

// Rows need not have the same fields: "Quality" is absent from row "2" and reads as empty text.
std::string row_text(const video_codec_row& row, const std::string& key) {
  const auto found = row.find(key);
  return found == row.end() ? std::string() : found->second;
}

}  // namespace talk
