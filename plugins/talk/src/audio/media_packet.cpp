/*
 * Packs encoded audio frames for sending and for recording, and unpacks them on arrival. Fields
 * are pushed onto the end of a netbuf and popped from there, so a reader meets them in reverse
 * order. An arriving body goes through take_media_tag first and read_media after it.
 */
#include "talk/media_packet.h"

#include "base/core/exception.h"
#include "base/net-buffers/packet.h"

namespace talk {

// From the end, a reader meets "audio", then the frame, then the voip flag.
netbuf media_packet(const netbuf& frame, bool voip) {
  netbuf packet;
  vexa_packet<bool>::push(packet, voip);
  // A fresh copy: the frame's bytes go into the packet once, whatever the
  // caller does with its buffer afterwards.
  netbuf bytes;
  bytes.append(frame.to_string());
  vexa_packet<netbuf>::push(packet, bytes);
  vexa_packet<std::string>::push(packet, "audio");
  return packet;
}

// The tag is removed only when it matches, so on false the body is unchanged and can be tried as
// another message. A body holding nothing but the tag is refused, as at least one more byte must
// be there.
bool take_media_tag(netbuf& body) {
  if (body.size() < k_media_tag_size + 1) return false;
  std::string end;
  body.append_from_back(end, k_media_tag_size);
  if (end != std::string(k_media_tag, k_media_tag_size)) return false;
  body.erase_back(k_media_tag_size);
  return true;
}

// Takes the body by value, so popping leaves the caller's buffer whole. A body that ends after the
// frame keeps the default voip of media_frame.
media_frame read_media(netbuf body) {
  media_frame read;
  vexa_packet<netbuf>::pop(body, read.frame);
  if (!body.empty()) vexa_packet<bool>::pop(body, read.voip);
  return read;
}

const char* source_name(recording_source source) {
  switch (source) {
    case recording_source::local:
      return "local";
    case recording_source::local_comp:
      return "local_comp";
    case recording_source::remote:
      return "remote";
    case recording_source::remote_comp:
      return "remote_comp";
  }
  // Reached by a value outside the enumerators, for example one cast from a number. Having no
  // default case lets the compiler warn when an enumerator is added.
  return "local";
}

// Unlike in media_packet, the frame goes in as raw bytes without a field of its own. Once the
// source name, "speex" and "_" are popped, what remains is the frame.
netbuf recording_copy(const netbuf& frame, recording_source source) {
  netbuf copy;
  copy.append(frame.to_string());
  vexa_packet<std::string>::push(copy, "_");
  vexa_packet<std::string>::push(copy, "speex");
  vexa_packet<std::string>::push(copy, source_name(source));
  return copy;
}

}  // namespace talk
