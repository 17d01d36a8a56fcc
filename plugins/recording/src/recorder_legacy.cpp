// The legacy recorder: every packet passes through the cache with its
// 32-bit take time, and an open file gets the whole cache flushed after
// each packet. Kept beside the current recorder for the fix flag that
// chooses between them.

#include <atomic>
#include <cstdint>
#include <deque>

#include "base/net-buffers/packet.h"
#include "base/threads/time.h"
#include "queued_recorder.h"

namespace quor_recording {

namespace {

std::atomic<int32_t> g_stream_ids{0};

class rec_impl_deprecated final : public queued_recorder {
public:
  rec_impl_deprecated() : queued_recorder(g_stream_ids) {}
  ~rec_impl_deprecated() override { output_.close(false); }

  int64_t start(std::unique_ptr<vexa::xfile> file, header_map header, bool discard_cache) override {
    count_start();
    call<bool>([this, file = std::move(file), header = std::move(header), discard_cache]() mutable {
      start_body(std::move(file), std::move(header), discard_cache);
      return true;
    });
    return call<int64_t>([this] { return last_drop_; });
  }

  void resume(std::unique_ptr<vexa::xfile> file, int64_t begin) override {
    count_start();
    post([this, file = std::move(file), begin]() mutable { resume_body(std::move(file), begin); });
  }

  // Read at once from the caller's thread, hence the atomic.
  int64_t begin_time() override { return static_cast<int64_t>(base_.load(std::memory_order_acquire)); }

private:
  static constexpr int64_t k_cache_limit = 5242880;

  void write_body(netbuf& packet) override {
    if (dropping() || output_.failed()) return;
    vexa_packet<unsigned int>::push(packet, static_cast<unsigned int>(vexa::relative_time()));
    cache_size_ += packet.size();
    cache_.push_back(std::move(packet));
    if (output_.is_open()) {
      flush();
      return;
    }
    while (cache_size_ > k_cache_limit) {
      cache_size_ -= cache_.front().size();
      cache_.pop_front();
      last_drop_ = vexa::relative_time();
    }
  }

  // A packet with an empty name ends the flush; the packets behind it wait
  // for the next one.
  void flush() {
    while (!cache_.empty() && output_.is_open()) {
      netbuf packet = std::move(cache_.front());
      cache_.pop_front();
      cache_size_ -= packet.size();
      try {
        unsigned int t = 0;
        vexa_packet<unsigned int>::pop(packet, t);
        const stream_names names = pop_stream_names(packet);
        if (has_empty_name(names)) return;
        int64_t base = base_.load(std::memory_order_relaxed);
        output_.write_packet(names, t, base, packet);
        base_.store(static_cast<uint32_t>(base), std::memory_order_release);
      } catch (const vexa::exception&) {
        // A packet without its stream names is not recorded.
      }
    }
  }

  void discard_cache() {
    cache_.clear();
    cache_size_ = 0;
    last_drop_ = vexa::relative_time();
  }

  void start_body(std::unique_ptr<vexa::xfile> file, header_map header, bool discard) {
    output_.close(false);
    if (discard) discard_cache();
    output_.open(std::move(file));
    output_.write_header(file_header(std::move(header)));
    flush();
  }

  void resume_body(std::unique_ptr<vexa::xfile> file, int64_t begin) {
    output_.close(false);
    base_.store(static_cast<uint32_t>(begin), std::memory_order_release);
    discard_cache();
    output_.open(std::move(file));
  }

  void close_body() override {
    if (!output_.is_open()) return;
    output_.close(dropping());
  }

  std::atomic<uint32_t> base_{0};
  std::deque<netbuf> cache_;
  int64_t cache_size_ = 0;
  int64_t last_drop_ = 0;
};

}  // namespace

vexa::refc_obj<recorder_i> get_recorder_deprecated() { return vexa::refc_obj<recorder_i>(new rec_impl_deprecated); }

}  // namespace quor_recording
