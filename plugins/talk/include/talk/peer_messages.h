#pragma once

#include <cstdint>
#include <string>

#include "base/net-buffers/netbuf.h"

// The control messages between two peers' audio sockets, in the packet
// encoding: fields are written in order and read back from the end, so the
// receiver takes the name first.

namespace talk {

// What a side can do with audio, as "init" tells the peer.
struct audio_capabilities {
  uint64_t playback_count = 0;
  bool capture_computer = false;
  bool playback_computer = false;
};

// "init": playback.computer, capture.computer, playback.count, the name.
netbuf init_message(const audio_capabilities& local);
// A message with one bool before its name ("request_remote_sound" with on,
// "player_start", "encoder_start", "player_stop", "encoder_stop" with voip).
netbuf switch_message(const std::string& name, bool value);
// A message of its name alone: the stop replies to older peers.
netbuf bare_message(const std::string& name);

// Takes the name off a received message; rest keeps its fields. Throws
// vexa::exception ("error parsing packet") for a broken name.
std::string take_message_name(netbuf& rest);
// The fields of "init" into known, as far as the message has them: an older
// peer's bare "init" leaves them all as they were.
void read_init(netbuf& rest, audio_capabilities& known);
// The bool after a switch message's name; true when none follows.
bool read_switch(netbuf& rest);

}  // namespace talk
