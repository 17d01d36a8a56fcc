#pragma once

#include <map>
#include <string>
#include <vector>

// The video formats the talk bundle knows: one VP8 video format and three
// JPEG snapshot formats. The list is what a video socket offers the peer,
// what the settings offer as "Video quality" and where a stream request
// looks up the codec the user chose.

namespace talk {

// One video format: texts by key ("id", "CodecName", "CodecFormat",
// "VideoSize", "Using" and hints for the codec choice). A key a format does
// not have stays missing, also on the wire.
using video_codec_row = std::map<std::string, std::string>;
using video_format_list = std::vector<video_codec_row>;

// A new list of the four built-in formats, ids "1" to "4" in that order,
// "Using" "1" on the first only.
video_format_list default_video_formats();

// The first row whose "id" is id, compared as text; null when none is.
const video_codec_row* find_format_by_id(const video_format_list& formats, const std::string& id);

// The value of key in row, empty when the row has no such key.
std::string row_text(const video_codec_row& row, const std::string& key);

}  // namespace talk
