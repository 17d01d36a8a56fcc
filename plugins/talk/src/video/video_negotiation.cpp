/*
 * Settles which codec each direction of the video uses and keeps the format rows both sides have
 * exchanged. formats_ and codecs_ are indexed by side: remote stands for the stream this side
 * plays, local for the one it records. receive_my_formats marks the peer's offer and sends it
 * back, the codec messages fill the slots, and start_remote_player and change_codec look rows up
 * by those slots. The state has no lock of its own and relies on the handler's executor to run the
 * calls.
 */
#include "talk/video_negotiation.h"

#include <optional>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "pelnor/video_codec.h"
#include "pelnor/video_format.h"
#include "talk/video_format_rows.h"

namespace talk {

namespace {

const vexa::errlog g_log("video_handler");

// Marks such as "disabled" count by being there, not by their value, which is an empty text.
bool has(const video_codec_row& row, const char* key) { return row.count(key) != 0; }

// A key the operation cannot do without.
const std::string& field(const video_codec_row& row, const char* key) {
  const auto found = row.find(key);
  if (found == row.end()) throw vexa::exception(std::string("format row without ") + key);
  return found->second;
}

// role is "decoder" for the peer's offer, "encoder" for this side's.
void log_rows(const video_format_list& rows, const char* role) {
  const std::string line = std::string("%1% ") + role + " %2% with format %3% and quality: %4%";
  for (const video_codec_row& row : rows) {
    g_log.log(vexa::fmt(line)
                  .add(has(row, "disabled") ? "UNAVAILABLE " : "")
                  .add(row_text(row, "CodecName"))
                  .add(row_text(row, "CodecFormat"))
                  .add(row_text(row, "Description"))
                  .str());
  }
}

quorjson::element rows_value(const video_format_list& rows) {
  quorjson::element list;
  list.make_array();
  for (const video_codec_row& row : rows) {
    quorjson::element entry;
    entry.make_object();
    for (const auto& [key, value] : row) entry.make_object()[key].make_string() = value;
    list.make_array().push_back(entry);
  }
  return list;
}

// Whether the peer's row names sizes and parameters an encoder may be made
// from; logs the first text that does not hold.
bool well_formed(const video_codec_row& row) {
  const std::string format = row_text(row, "CodecFormat");
  // An unknown codec name can still pass here, with a size in range and plain numbers; encoder_for
  // turns it down.
  if (!parse_codec_format(format, codec_kind_of(row_text(row, "CodecName")))) {
    g_log.log(vexa::fmt("invalid codec format in offer: %1%").add(format).str());
    return false;
  }
  if (!parse_video_size(row_text(row, "VideoSize"))) {
    g_log.log(vexa::fmt("invalid video size in offer: %1%").add(row_text(row, "VideoSize")).str());
    return false;
  }
  return true;
}

// Whether an encoder can be made for the row; the probe goes at once.
// Only names of the two codec families are probed, so that every usable
// row had its parameters checked against its codec's limits.
bool encoder_for(const video_codec_row& row) {
  const std::string name = row_text(row, "CodecName");
  const video_codec_kind kind = codec_kind_of(name);
  if (kind == video_codec_kind::unknown) return false;
  // Needs a row that passed well_formed, which made this same parse; that is why parsed is used
  // below without a test.
  const std::optional<codec_format> parsed = parse_codec_format(row_text(row, "CodecFormat"), kind);
  const Pelnor::VideoFormat format =
      Pelnor::makeFormat(parsed->size.width, parsed->size.height, Pelnor::fourcc("YU12"));
  const Pelnor::CodecParameters parameters{static_cast<uint32_t>(parsed->first), parsed->second};
  return static_cast<bool>(Pelnor::VideoCodec::createEncoder(name, format, parameters, false));
}

}  // namespace

video_negotiation::video_negotiation(video_negotiation_host& host, int32_t peer_version)
    : host_(host), peer_version_(peer_version) {}

// Every row goes back to the peer, usable or not. With a usable row, a malformed one and one of
// unknown codec, the first gets id 0 and enabled 1, the second is just disabled, and the third
// gets id 1, enabled 0 and disabled.
void video_negotiation::receive_my_formats(const video_format_list& offer) {
  video_format_list rows = offer;
  int id = 0;
  for (video_codec_row& row : rows) {
    // emplace keeps a format that is there; a missing one becomes an empty text, which fails the
    // parse and disables the row.
    row.emplace("CodecFormat", std::string());
    // Marks and numbers are this side's; a row that fails before it is
    // numbered keeps none of the peer's.
    row.erase("enabled");
    row.erase("id");
    bool usable = false;
    try {
      if (well_formed(row)) {
        usable = encoder_for(row);
        row["enabled"] = usable ? "1" : "0";
        row["id"] = std::to_string(id++);
      }
    } catch (const vexa::exception&) {
      usable = false;
    }
    if (!usable) row["disabled"] = "";
  }
  formats_[index(Side::remote)] = rows;
  send(write_message(your_formats_message{rows}));
  log_rows(rows, "decoder");
  // Peers before version 10 wait to be told both codecs.
  if (peer_version_ <= 9 && !rows.empty()) {
    const std::string format = row_text(rows.front(), "CodecFormat");
    const std::string name = row_text(rows.front(), "CodecName");
    send(write_message(set_playback_codec_message{format, name}));
    send(write_message(set_recording_codec_message{format, name}));
  }
}

void video_negotiation::receive_your_formats(const video_format_list& marked) {
  formats_[index(Side::local)] = marked;
  log_rows(marked, "encoder");
}

void video_negotiation::set_playback_codec(const set_playback_codec_message& message) {
  // The check comes before either field is written, so a refused message leaves the slot as it
  // was.
  if (!parse_codec_format(message.codec_format, codec_kind_of(message.codec_name))) {
    g_log.log(vexa::fmt("invalid playback codec %1%:%2%").add(message.codec_name).add(message.codec_format).str());
    return;
  }
  video_codec_slot& slot = codecs_[index(Side::remote)];
  slot.name = message.codec_name;
  slot.format = message.codec_format;
  g_log.log(vexa::fmt("playback codec set to %1%:%2%").add(slot.name).add(slot.format).str());
}

void video_negotiation::set_recording_codec(const set_recording_codec_message& message) {
  if (!parse_codec_format(message.codec_format, codec_kind_of(message.codec_name))) {
    g_log.log(vexa::fmt("invalid recording codec %1%:%2%").add(message.codec_name).add(message.codec_format).str());
    return;
  }
  video_codec_slot& slot = codecs_[index(Side::local)];
  slot.name = message.codec_name;
  slot.format = message.codec_format;
  g_log.log(vexa::fmt("recording codec set to %1%:%2%").add(slot.name).add(slot.format).str());
}

void video_negotiation::request_stream() {
  const std::string id = host_.preferred_codec_id();
  // The present recording codec stands in when the preferred id is not in the built-in list.
  std::string name = codecs_[index(Side::local)].name;
  std::string format = codecs_[index(Side::local)].format;
  // Has to outlive row, which points into it.
  const video_format_list built_in = default_video_formats();
  if (const video_codec_row* row = find_format_by_id(built_in, id)) {
    name = row_text(*row, "CodecName");
    format = row_text(*row, "CodecFormat");
  }
  // The codec goes ahead of the start, because the receiver picks its row from the codec slot once
  // it is told to play. What this side records is playback to the peer.
  send(write_message(set_playback_codec_message{format, name}));
  send(write_message(player_start_message{}));
}

// An exact match of codec name and format wins, then the first row not disabled, then nothing. Say
// the slot asks for a format no row has and rows 0 and 1 are disabled: row 2 is used, and the peer
// is told to record in it.
void video_negotiation::start_remote_player() {
  host_.stop_remote_player();
  video_codec_slot& playback = codecs_[index(Side::remote)];
  video_format_list& rows = formats_[index(Side::remote)];
  const std::string looking = "Remote side wants to stream video, looking for video decoder " + playback.name + ":" +
                              playback.format + "...";
  const video_codec_row* chosen = nullptr;
  for (const video_codec_row& row : rows) {
    if (!has(row, "disabled") && row_text(row, "CodecName") == playback.name &&
        row_text(row, "CodecFormat") == playback.format) {
      chosen = &row;
      break;
    }
  }
  if (chosen) {
    g_log.log(looking + " ok, found");
  } else {
    for (const video_codec_row& row : rows) {
      if (!has(row, "disabled")) {
        chosen = &row;
        break;
      }
    }
    const std::string name = chosen ? row_text(*chosen, "CodecName") : std::string();
    const std::string format = chosen ? row_text(*chosen, "CodecFormat") : std::string();
    g_log.log(vexa::fmt(looking + " NOT FOUND, using %1%:%2%").add(name).add(format).str());
    if (!chosen) return;
    send(write_message(set_recording_codec_message{format, name}));
  }
  // Copied before the marks below change, so the peer and the recording get the row as it stood
  // when chosen.
  const video_codec_row row = *chosen;
  remote_recording_options_ = recording_options_message(row, Side::remote);
  host_.record(remote_recording_options_);
  send(write_message(encoder_start_message{row}));
  // A row without the disabled mark passed well_formed, so the size is there and in range.
  playback.video_size = field(row, "VideoSize");
  host_.start_remote_player();
  for (video_codec_row& each : rows) {
    const auto in_use = each.find("Using");
    if (in_use != each.end() && in_use->second == "1") in_use->second = "0";
  }
  for (video_codec_row& each : rows) {
    if (row_text(each, "CodecFormat") == playback.format && has(each, "CodecFormat")) each["Using"] = "1";
  }
  host_.publish("video.remoteFormats", rows_value(rows));
}

// A local change alters no slot: the peer is asked to play the new codec, and its encoder_start
// brings the codec back to start_encoder_now. A remote change sets the slot at once and leaves the
// restart pending for take_pending_restart.
void video_negotiation::change_codec(const std::string& id, Side side) {
  try {
    const video_format_list& rows = formats_[index(side)];
    const video_codec_slot& slot = codecs_[index(side)];
    for (const video_codec_row& row : rows) {
      if (field(row, "id") == id && field(row, "CodecName") == slot.name && field(row, "CodecFormat") == slot.format) {
        g_log.log("this codec is already in use");
        return;
      }
    }
    const video_codec_row* wanted = find_format_by_id(rows, id);
    if (!wanted) return;
    const video_codec_row row = *wanted;
    // The three fields are read before anything is stopped, so a row lacking one throws while the
    // old codec still runs.
    video_codec_slot next{field(row, "CodecName"), field(row, "CodecFormat"), field(row, "VideoSize")};
    if (side == Side::local) {
      // start_encoder_now refuses a start while capturing, so the encoder has to stop before the
      // peer is asked.
      host_.stop_local_encoder();
      send(write_message(set_playback_codec_message{next.format, next.name}));
      send(write_message(player_start_message{}));
      host_.store_preferred_codec(id);
    } else {
      send(write_message(encoder_stop_message{}));
      codecs_[index(Side::remote)] = std::move(next);
      restart_player_pending_ = true;
    }
  } catch (const vexa::exception&) {
    g_log.log("error occured while trying to change codec");
  }
}

// Throws if a row lacks "Using" or "CodecFormat"; start_encoder_now catches that and gives up
// before an encoder is made.
void video_negotiation::mark_local_formats() {
  video_format_list& rows = formats_[index(Side::local)];
  for (video_codec_row& row : rows) {
    if (field(row, "Using") == "1") row["Using"] = "0";
  }
  const std::string& recording = codecs_[index(Side::local)].format;
  for (video_codec_row& row : rows) {
    if (field(row, "CodecFormat") == recording) row["Using"] = "1";
  }
  host_.publish("video.myFormats", rows_value(rows));
}

bool video_negotiation::take_pending_restart() {
  // Reading clears the flag, so one change_codec causes one restart: the first call gives true,
  // the next false.
  const bool pending = restart_player_pending_;
  restart_player_pending_ = false;
  return pending;
}

}  // namespace talk
