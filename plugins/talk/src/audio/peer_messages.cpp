/*
 * Builds and reads the small control messages that peers exchange. Values are pushed first and the
 * name last, so take_message_name must run first; read_init or read_switch then pops what is left.
 */
#include "talk/peer_messages.h"

#include "base/net-buffers/packet.h"

namespace talk {

// The order of pushes is the wire format and mirrors read_init: after the name come
// playback_count, capture_computer and playback_computer. A change here needs the same change
// there.
netbuf init_message(const audio_capabilities& local) {
  netbuf message;
  vexa_packet<bool>::push(message, local.playback_computer);
  vexa_packet<bool>::push(message, local.capture_computer);
  vexa_packet<unsigned long long>::push(message, local.playback_count);
  vexa_packet<std::string>::push(message, "init");
  return message;
}

netbuf switch_message(const std::string& name, bool value) {
  netbuf message;
  vexa_packet<bool>::push(message, value);
  vexa_packet<std::string>::push(message, name);
  return message;
}

netbuf bare_message(const std::string& name) {
  netbuf message;
  vexa_packet<std::string>::push(message, name);
  return message;
}

std::string take_message_name(netbuf& rest) {
  std::string name;
  vexa_packet<std::string>::pop(rest, name);
  return name;
}

// A shorter message is accepted: reading stops where the bytes end, and the fields not reached
// keep what known held before. A message with just the count changes playback_count alone.
void read_init(netbuf& rest, audio_capabilities& known) {
  if (rest.empty()) return;
  unsigned long long count = 0;
  vexa_packet<unsigned long long>::pop(rest, count);
  known.playback_count = count;
  if (rest.empty()) return;
  vexa_packet<bool>::pop(rest, known.capture_computer);
  if (rest.empty()) return;
  vexa_packet<bool>::pop(rest, known.playback_computer);
}

// A message without a value reads as true, so one made by bare_message means "on".
bool read_switch(netbuf& rest) {
  bool value = true;
  if (!rest.empty()) vexa_packet<bool>::pop(rest, value);
  return value;
}

}  // namespace talk
