#pragma once

#include <cstdint>
#include <map>

#include "audio/format.h"

namespace brenlo {

// The packets a jitter buffer holds, lowest time first, with the sum of
// their spans. The 32-bit timestamps wrap; each is placed on a 64-bit line
// within 2^31 of a reference point (the first packet's time until playout
// starts, then the play position), so that 0 comes after 0xffffffec.
class held_packets {
public:
  // Holds the packet under its time. A packet already held at that time is
  // replaced and its span leaves the sum, which so stays the sum of the
  // spans held.
  void put(const jitter_packet& packet);

  bool empty() const { return packets_.empty(); }
  // Position of the first packet on the line; only when not empty.
  int64_t first_position() const { return packets_.begin()->first; }
  const jitter_packet& first() const { return packets_.begin()->second; }
  // Removes the first packet, its span leaving the sum.
  jitter_packet take_first();

  uint32_t buffered() const { return buffered_; }

  // Where timestamp lies on the line.
  int64_t position(uint32_t timestamp) const {
    return reference_ + static_cast<int32_t>(timestamp - static_cast<uint32_t>(reference_));
  }
  // Moves the reference point (the buffer calls it as it plays).
  void set_reference(int64_t position) {
    reference_ = position;
    has_reference_ = true;
  }

private:
  std::map<int64_t, jitter_packet> packets_;
  uint32_t buffered_ = 0;
  int64_t reference_ = 0;
  bool has_reference_ = false;
};

}  // namespace brenlo
