#pragma once

#include <string>

#include "base/net-buffers/netbuf.h"

// The audio plug-ins' wire between two peers: every encoded frame goes as
// one audio media packet (the voip flag, the frame and its length, then the
// tag "audio" in the packet encoding); everything else on the socket is a
// peer message. Each frame sent or received is also offered to the session
// recording as a "rec.data" copy.

namespace talk {

// The tag's 7 bytes: the packet string "audio".
inline constexpr char k_media_tag[] = "audio\x05\x01";
inline constexpr int k_media_tag_size = 7;

// The packet of one encoded frame; voip marks a voice frame ('T'),
// otherwise computer sound ('F').
netbuf media_packet(const netbuf& frame, bool voip);

// Whether a received buffer is a media packet: at least 8 bytes that end in
// the tag. Then the tag is taken off body; a bare tag is a message.
bool take_media_tag(netbuf& body);

// A media packet's content once the tag is off.
struct media_frame {
  netbuf frame;
  bool voip = true;
};
// Takes the frame off the end, then the voip flag when a byte remains
// (older peers send none: voice). Throws vexa::exception ("error parsing
// packet") for a frame longer than what remains or a flag other than 'T'
// or 'F', and ("number too big to be stored in native variable") for a
// length too wide.
media_frame read_media(netbuf body);

// Where a recorded frame comes from.
enum class recording_source { local, local_comp, remote, remote_comp };
const char* source_name(recording_source source);
// The "rec.data" copy of a frame: its bytes, then the packet strings "_",
// "speex" and the source's name.
netbuf recording_copy(const netbuf& frame, recording_source source);

}  // namespace talk
