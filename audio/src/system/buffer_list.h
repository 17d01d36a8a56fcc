#pragma once

#include <cstdint>
#include <memory>

#include "audio_host/host.h"

namespace brenlo {

// A host buffer list whose data the list owns: count buffers of byte_size
// zeroed bytes each.
class owned_buffer_list {
public:
  ~owned_buffer_list();
  owned_buffer_list(const owned_buffer_list&) = delete;
  owned_buffer_list& operator=(const owned_buffer_list&) = delete;

  audio_host::buffer_list& list() { return list_; }
  // Each buffer's byte size back to its capacity, before a render.
  void restore_sizes();

  // Empty when a buffer cannot be had, or the size is beyond any block a
  // device could ask for (a granted size from the server is outside
  // input); then nothing stays allocated.
  static std::unique_ptr<owned_buffer_list> create(uint32_t count, uint64_t byte_size);

private:
  owned_buffer_list() = default;
  audio_host::buffer_list list_;
  uint32_t capacity_ = 0;
};

}  // namespace brenlo
