#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/net-buffers/netbuf.h"

namespace vexa::ipc2 {

// Memory for the payloads of one connection's large messages, kept from
// one message to the next. Memory fresh from the system costs a page fault
// for every 4 KiB first written, which for a message of a few MiB took
// longer than its reading; the allocator hands such sizes back to the
// system as soon as they are freed. A block comes back when the last buffer
// sharing it lets go of it, on whatever thread that is; every block goes
// for good once the reading has ended and no buffer holds one any more.
// The last block back is the first out again, while its bytes may still
// be in the cache.
class payload_blocks : public std::enable_shared_from_this<payload_blocks> {
  struct block;
  struct returner {
    void operator()(block* b) const;
  };

public:
  static constexpr int k_block_size = 1 << 20;

  // A block while it is filled; it returns by itself unless appended.
  using held = std::unique_ptr<block, returner>;

  payload_blocks();
  payload_blocks(const payload_blocks&) = delete;
  payload_blocks& operator=(const payload_blocks&) = delete;
  ~payload_blocks();

  held take();
  static char* bytes(const held& b);
  // The first size bytes of b become the end of message, which holds the
  // block from now on.
  static void append(held b, int size, netbuf& message);

private:
  static void give_back(void* argument);
  void keep(block* b);

  std::mutex mutex_;
  std::vector<block*> free_;
};

}  // namespace vexa::ipc2
