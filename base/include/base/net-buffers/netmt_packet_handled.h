#pragma once

#include <utility>

#include "base/core/refc.h"

namespace vexa {

// A token that the network layer attaches to a buffer it delivers, or to a
// buffer it wants to hear about once it is handled. It holds one reference
// of any kind; what dropping the last reference means is up to the network
// layer (typically: the bytes are handled, more may be read). Layers in
// between only move, copy and clear tokens.
//
// Copies add a reference, destruction and reset drop one, moves and swaps
// hand the reference on without counting. A moved-from token is empty.
class netmt_packet_handled {
public:
  netmt_packet_handled() = default;
  explicit netmt_packet_handled(const refc_voidp& reference) : reference_(reference) {}
  netmt_packet_handled(const netmt_packet_handled& other) = default;
  netmt_packet_handled& operator=(const netmt_packet_handled& other) = default;
  netmt_packet_handled(netmt_packet_handled&& other) noexcept { swap(other); }
  netmt_packet_handled& operator=(netmt_packet_handled&& other) noexcept {
    if (this != &other) {
      netmt_packet_handled taken(std::move(other));
      swap(taken);
    }
    return *this;
  }
  ~netmt_packet_handled() = default;

  bool empty() const noexcept { return reference_.object() == nullptr; }
  void* object() const noexcept { return reference_.object(); }
  const refc_voidp& reference() const noexcept { return reference_; }

  void reset() { reference_.reset(); }
  void swap(netmt_packet_handled& other) noexcept { reference_.swap(other.reference_); }

private:
  refc_voidp reference_;
};

}  // namespace vexa
