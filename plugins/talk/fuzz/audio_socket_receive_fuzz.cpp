// What the peer's audio plug-in sends on the audio socket, as the socket
// takes it in: a media packet has its tag taken off and its frame and voip
// flag read, anything else is read as a peer message (its name, then the
// fields of "init" or the switch's bool). Broken packets end in the packet
// codec's exception, never in a crash.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/core/exception.h"
#include "base/net-buffers/netbuf.h"
#include "talk/media_packet.h"
#include "talk/peer_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  netbuf body;
  body.append(reinterpret_cast<const char*>(data), static_cast<int>(size));
  try {
    if (!talk::take_media_tag(body)) {
      netbuf rest = body;
      const std::string name = talk::take_message_name(rest);
      if (name == "init") {
        talk::audio_capabilities known;
        talk::read_init(rest, known);
      } else {
        (void)talk::read_switch(rest);
      }
      return 0;
    }
    const talk::media_frame read = talk::read_media(body);
    if (read.frame.size() > body.size()) __builtin_trap();
    (void)talk::recording_copy(read.frame, read.voip ? talk::recording_source::remote
                                                     : talk::recording_source::remote_comp);
  } catch (const vexa::exception&) {
  }
  return 0;
}
