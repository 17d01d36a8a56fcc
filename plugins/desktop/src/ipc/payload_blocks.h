#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/netbuf.h"

namespace vexa::ipc2 {

// Memory for the payloads of one connection's large messages, kept from
// one message to the next. Memory fresh from the system costs a page fault
// for every 4 KiB first written, which for a message of a few MiB took
// longer than its reading; the allocator hands such sizes back to the
// system as soon as they are freed. A block comes back when the last buffer
// sharing it lets go of it, on whatever thread that is; every block goes
// for good once the reading has ended and no buffer holds one any more.
class payload_blocks : public std::enable_shared_from_this<payload_blocks> {
public:
  // Messages up to this size are read into the buffers' own cached chunks,
  // which serve them without going to the system.
  static constexpr int64_t k_threshold = int64_t(256) << 10;
  static constexpr int k_block_size = 1 << 20;

  payload_blocks();
  payload_blocks(const payload_blocks&) = delete;
  payload_blocks& operator=(const payload_blocks&) = delete;
  ~payload_blocks();

  // Reads length bytes of payload from fd, at most piece bytes a read, and
  // appends them to message. Room is taken a block at a time, once the
  // bytes before that block have arrived. False at the end of the stream
  // or on an error.
  bool read(int fd, int64_t length, int piece, netbuf& message);

private:
  struct block;

  block* take();
  static void give_back(void* argument);
  void keep(block* b);

  std::mutex mutex_;
  std::vector<block*> free_;
};

}  // namespace vexa::ipc2
