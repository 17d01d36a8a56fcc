#pragma once

#include <optional>
#include <string>
#include <variant>

#include "base/net-buffers/netbuf.h"
#include "talk/video_codec_table.h"
#include "talk/video_side.h"

// The messages between two peers' video sockets, in the packet encoding:
// fields are written in order and read back from the end, and every message
// ends with its name, so the receiver takes the name first. Both peers run
// the same code, so each message travels either way.
//
// Readers are strict: a message that ends early, holds a field of another
// form, carries bytes before its first field or lists more rows or keys
// than the caps below throws vexa::exception, so the socket logs and drops
// it and stays up.

namespace talk {

// The most rows a format list and the most keys a row may carry; the
// built-in list has four rows of at most eleven keys.
constexpr size_t k_max_format_rows = 32;
constexpr size_t k_max_row_keys = 64;

// "my_formats": a side's offer, sent once when its socket starts.
struct my_formats_message {
  static constexpr const char* name = "my_formats";
  video_format_list formats;
};

// "your_formats": the offer returned, each row marked as the receiver can
// handle it.
struct your_formats_message {
  static constexpr const char* name = "your_formats";
  video_format_list formats;
};

// "set_playback_codec": the codec the sender wants to play; written as
// format, then name.
struct set_playback_codec_message {
  static constexpr const char* name = "set_playback_codec";
  std::string codec_format;
  std::string codec_name;
};

// "set_recording_codec": the codec the sender's player chose for the
// receiver's camera.
struct set_recording_codec_message {
  static constexpr const char* name = "set_recording_codec";
  std::string codec_format;
  std::string codec_name;
};

// "player_start": the sender wants the receiver to play its stream.
struct player_start_message {
  static constexpr const char* name = "player_start";
};

// "player_stop": the sender stopped its camera.
struct player_stop_message {
  static constexpr const char* name = "player_stop";
};

// "encoder_start": the row the receiver's camera is to be encoded with.
struct encoder_start_message {
  static constexpr const char* name = "encoder_start";
  video_codec_row row;
};

// "encoder_restart": with the auto-start text "1" or "0" only when the
// sender's call request carried one.
struct encoder_restart_message {
  static constexpr const char* name = "encoder_restart";
  std::optional<std::string> auto_start;
};

// "encoder_stop": the sender ended the call or lost the connection.
struct encoder_stop_message {
  static constexpr const char* name = "encoder_stop";
};

// "video": one encoded frame.
struct video_frame_message {
  static constexpr const char* name = "video";
  netbuf frame;
};

// A name no message of this socket has; the receiver logs and drops it.
struct unknown_video_message {
  std::string name;
};

using video_message =
    std::variant<my_formats_message, your_formats_message, set_playback_codec_message, set_recording_codec_message,
                 player_start_message, player_stop_message, encoder_start_message, encoder_restart_message,
                 encoder_stop_message, video_frame_message, unknown_video_message>;

netbuf write_message(const my_formats_message& message);
netbuf write_message(const your_formats_message& message);
netbuf write_message(const set_playback_codec_message& message);
netbuf write_message(const set_recording_codec_message& message);
netbuf write_message(const player_start_message& message);
netbuf write_message(const player_stop_message& message);
netbuf write_message(const encoder_start_message& message);
netbuf write_message(const encoder_restart_message& message);
netbuf write_message(const encoder_stop_message& message);
netbuf write_message(const video_frame_message& message);

// The message a received buffer holds. Throws vexa::exception for a broken
// message ("error parsing packet" from the packet codec, or a text naming
// the cap or the stray bytes); an unknown name is no error.
video_message read_video_message(const netbuf& received);

// The row form inside a message: every key and value in key order, then
// the key count. The reader takes them from the end of packet.
void push_format_row(netbuf& packet, const video_codec_row& row);
video_codec_row pop_format_row(netbuf& packet);
// A list: its rows from the last to the first, then their count; read back
// in list order.
void push_format_list(netbuf& packet, const video_format_list& formats);
video_format_list pop_format_list(netbuf& packet);

// What "rec.data" gets about a side's stream: the row, then "opts",
// "video" and the side's name.
netbuf recording_options_message(const video_codec_row& row, Side side);

}  // namespace talk
