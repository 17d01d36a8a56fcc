/*
 * Allocates and frees the sample memory behind a host buffer list, within a size limit.
 */
#include "buffer_list.h"

#include <cstdlib>

namespace brenlo {
namespace {
// A second of 8 channels of 32-bit samples at 192 kHz.
constexpr uint64_t k_largest_block = 192000ull * 8 * 4;
}  // namespace

owned_buffer_list::~owned_buffer_list() {
  for (auto& buffer : list_) std::free(buffer.data);
}

void owned_buffer_list::restore_sizes() {
  for (auto& buffer : list_) buffer.byte_size = capacity_;
}

std::unique_ptr<owned_buffer_list> owned_buffer_list::create(uint32_t count, uint64_t byte_size) {
  // The limit is 6,144,000 bytes, so the casts to 32 bits below lose nothing.
  if (count == 0 || byte_size == 0 || byte_size > k_largest_block) return nullptr;
  std::unique_ptr<owned_buffer_list> result(new owned_buffer_list);
  result->capacity_ = uint32_t(byte_size);
  for (uint32_t i = 0; i < count; ++i) {
    void* data = std::calloc(1, byte_size);
    // Dropping the half-built result frees the buffers already obtained.
    if (!data) return nullptr;
    result->list_.push_back({1, uint32_t(byte_size), data});
  }
  return result;
}

}  // namespace brenlo
