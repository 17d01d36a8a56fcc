#include "payload_blocks.h"

namespace vexa::ipc2 {

// A block out with a message holds its pool, so that it can come back
// after the reading has ended.
struct payload_blocks::block {
  std::shared_ptr<payload_blocks> owner;
  char bytes[k_block_size];
};

namespace {

// Enough for a few MiB of messages in flight, the sizes that screen data
// comes in; a rarer larger message takes blocks of its own that go when
// it does, rather than keeping the largest message's worth per connection.
constexpr size_t k_kept = 8;

}  // namespace

payload_blocks::payload_blocks() { free_.reserve(k_kept); }

payload_blocks::~payload_blocks() {
  for (block* b : free_) delete b;
}

payload_blocks::held payload_blocks::take() {
  block* b = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!free_.empty()) {
      b = free_.back();
      free_.pop_back();
    }
  }
  if (!b) b = new block;
  b->owner = shared_from_this();
  return held(b);
}

char* payload_blocks::bytes(const held& b) { return b->bytes; }

void payload_blocks::append(held b, int size, netbuf& message) {
  block* const filled = b.release();
  // On failure the buffer hands the block back through give_back.
  message.append_raw(filled->bytes, size, false, &give_back, filled, false);
}

void payload_blocks::returner::operator()(block* b) const { give_back(b); }

void payload_blocks::give_back(void* argument) {
  auto* b = static_cast<block*>(argument);
  // The last block to come back after the reading has ended takes the
  // pool, and every block it kept, with it.
  const std::shared_ptr<payload_blocks> owner = std::move(b->owner);
  owner->keep(b);
}

void payload_blocks::keep(block* b) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.size() < k_kept) {
      free_.push_back(b);
      return;
    }
  }
  delete b;
}

}  // namespace vexa::ipc2
