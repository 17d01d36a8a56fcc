#include "held_packets.h"

#include <utility>

namespace brenlo {

void held_packets::put(const jitter_packet& packet) {
  if (!has_reference_) set_reference(packet.timestamp);
  const auto [it, inserted] = packets_.try_emplace(position(packet.timestamp), packet);
  if (!inserted) {
    buffered_ -= it->second.span;
    it->second = packet;
  }
  buffered_ += packet.span;
}

jitter_packet held_packets::take_first() {
  const auto it = packets_.begin();
  jitter_packet packet = std::move(it->second);
  packets_.erase(it);
  buffered_ -= packet.span;
  return packet;
}

}  // namespace brenlo
