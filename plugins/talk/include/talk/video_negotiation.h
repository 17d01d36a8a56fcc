#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "talk/video_codec_table.h"
#include "talk/video_messages.h"
#include "talk/video_side.h"

// How two peers' video handlers agree on a codec and a format per
// direction: each side offers its rows, the other marks the rows it can
// encode, and the side that is to play a stream picks the row and tells the
// sending side to start its encoder with it.
//
// One negotiation belongs to one video handler and is used only on that
// handler's executor; it keeps no lock.

namespace talk {

// A stream's codec: what this side decodes (remote) or encodes (local).
struct video_codec_slot {
  std::string name = "vp8-libvpx";
  std::string format = "320,240/160/10";
  std::string video_size;
};

// What the negotiation asks of its video handler.
class video_negotiation_host {
public:
  // One message to the peer's video socket; the result is not checked.
  virtual void send_to_peer(const netbuf& message) = 0;
  // Sets key on the session's "talk" node.
  virtual void publish(const std::string& key, const quorjson::element& value) = 0;
  // Hands a recording options message to the session's "rec.data".
  virtual void record(const netbuf& options) = 0;
  // The handler's own player and encoder steps.
  virtual void stop_remote_player() = 0;
  virtual void start_remote_player() = 0;
  virtual void stop_local_encoder() = 0;
  // The "Video quality" id the user chose, and storing a new choice.
  virtual std::string preferred_codec_id() = 0;
  virtual void store_preferred_codec(const std::string& id) = 0;

protected:
  ~video_negotiation_host() = default;
};

class video_negotiation {
public:
  // peer_version: the peer's video plug-in version; below 10 the peer is
  // told the codecs when it sends its offer.
  video_negotiation(video_negotiation_host& host, int32_t peer_version);
  video_negotiation(const video_negotiation&) = delete;
  video_negotiation& operator=(const video_negotiation&) = delete;

  // The peer's offer: every row probed for an encoder and numbered, then
  // returned in "your_formats". A row whose sizes or parameters do not
  // hold, or that no encoder can be made for, is marked "disabled".
  void receive_my_formats(const video_format_list& offer);
  // This side's offer as the peer marked it.
  void receive_your_formats(const video_format_list& marked);
  // The peer's choice of what it plays (this side's recording codec) or
  // what it sends (this side's playback codec); the video size stays.
  void set_playback_codec(const set_playback_codec_message& message);
  void set_recording_codec(const set_recording_codec_message& message);
  // This side starts sending video: asks the peer to play the user's
  // preferred format.
  void request_stream();
  // The peer asked this side to play its stream: stops the remote player,
  // picks the row, tells the peer "encoder_start" and starts the player.
  // Nothing is sent without a usable row.
  void start_remote_player();
  // The user's "Video quality" choice for one side, by the row's "id" in
  // that side's list; errors are logged.
  void change_codec(const std::string& id, Side side);
  // Marks the rows of this side's offer that the recording codec uses and
  // publishes them. Throws vexa::exception for a row without "Using" or
  // "CodecFormat".
  void mark_local_formats();

  // Whether a codec change waits for the remote player to stop; clears it.
  bool take_pending_restart();

  const video_codec_slot& codec(Side side) const { return codecs_[index(side)]; }
  void set_codec(Side side, video_codec_slot slot) { codecs_[index(side)] = std::move(slot); }
  const video_format_list& formats(Side side) const { return formats_[index(side)]; }
  // The last recording options of the remote stream, for a recording that
  // starts later; empty before the first.
  const netbuf& remote_recording_options() const { return remote_recording_options_; }

private:
  static size_t index(Side side) { return side == Side::local ? 1 : 0; }
  void send(const netbuf& message) { host_.send_to_peer(message); }

  video_negotiation_host& host_;
  const int32_t peer_version_;
  std::array<video_codec_slot, 2> codecs_;
  std::array<video_format_list, 2> formats_;
  netbuf remote_recording_options_;
  bool restart_player_pending_ = false;
};

}  // namespace talk
