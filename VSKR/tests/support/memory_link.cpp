/*
 * Passes packets from the sending thread to the receiver on the link's own thread. send queues a
 * packet and deliver hands it over with the mutex free, so the receiver may itself send into the
 * link. Closing leaves packets still queued undelivered.
 */
#include "memory_link.h"

#include <chrono>

namespace vskr_testing {

// thread_ is the last member, so the mutex, the queue and the flags exist before deliver starts.
memory_link::memory_link() : thread_([this] { deliver(); }) {}

memory_link::~memory_link() { close(); }

void memory_link::connect(vskr::encoder_proxy_base* receiver) {
  std::lock_guard lock(mutex_);
  receiver_ = receiver;
}

void memory_link::hold(bool on) {
  std::lock_guard lock(mutex_);
  held_ = on;
}

bool memory_link::drained() {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(30), [this] { return queue_.empty() && !busy_; });
}

void memory_link::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool memory_link::send(const netbuf& packet) {
  if (refused_) return false;
  {
    std::lock_guard lock(mutex_);
    // Dropped packets still answer true, so the sender sees no failure.
    if (held_ || closed_) return true;
    queue_.push_back(packet);
  }
  changed_.notify_all();
  return true;
}

void memory_link::deliver() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return closed_ || !queue_.empty(); });
    if (closed_) return;
    netbuf packet = std::move(queue_.front());
    queue_.pop_front();
    vskr::encoder_proxy_base* receiver = receiver_;
    // Set before the mutex is freed: the queue may be empty while the receiver still works on the
    // packet, and drained must not return yet.
    busy_ = true;
    lock.unlock();
    if (receiver) receiver->received_packet(packet);
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace vskr_testing
