// The current recorder: a packet arriving while a file is open is written
// at once; cached packets keep their 64-bit take time only while cached.

#include <atomic>
#include <cstdint>
#include <deque>

#include "base/log/errlog.h"
#include "base/net-buffers/packet.h"
#include "base/threads/time.h"
#include "queued_recorder.h"

namespace quor_recording {

namespace {

const vexa::errlog log("session recorder");

std::atomic<int32_t> g_stream_ids{0};

class rec_impl final : public queued_recorder {
public:
  rec_impl() : queued_recorder(g_stream_ids) {}
  ~rec_impl() override { close_body(); }

  int64_t start(std::unique_ptr<vexa::xfile> file, header_map header, bool discard_cache) override {
    count_start();
    return call<int64_t>([this, file = std::move(file), header = std::move(header), discard_cache]() mutable {
      return start_body(std::move(file), std::move(header), discard_cache);
    });
  }

  void resume(std::unique_ptr<vexa::xfile> file, int64_t begin) override {
    count_start();
    post([this, file = std::move(file), begin]() mutable { resume_body(std::move(file), begin); });
  }

  int64_t begin_time() override {
    return call<int64_t>([this] { return base_; });
  }

private:
  static constexpr int64_t k_cache_limit = 10485760;

  void write_body(netbuf& packet) override {
    if (dropping() || output_.failed()) return;
    const int64_t t = vexa::relative_time();
    if (output_.is_open()) {
      const stream_names names = pop_stream_names(packet);
      output_.write_packet(names, t, base_, packet);
      return;
    }
    vexa_packet<long long>::push(packet, static_cast<long long>(t));
    cache_size_ += packet.size();
    cache_.push_back(std::move(packet));
    while (cache_size_ > k_cache_limit) {
      cache_size_ -= cache_.front().size();
      cache_.pop_front();
      evicted_ = true;
    }
  }

  void flush() {
    while (!cache_.empty() && output_.is_open()) {
      netbuf packet = std::move(cache_.front());
      cache_.pop_front();
      cache_size_ -= packet.size();
      try {
        long long t = 0;
        vexa_packet<long long>::pop(packet, t);
        const stream_names names = pop_stream_names(packet);
        output_.write_packet(names, t, base_, packet);
      } catch (const vexa::exception&) {
        // A packet without its stream names is not recorded.
      }
    }
  }

  int64_t start_body(std::unique_ptr<vexa::xfile> file, header_map header, bool discard_cache) {
    output_.close(false);
    if (discard_cache) {
      cache_.clear();
      cache_size_ = 0;
    }
    output_.open(std::move(file));
    output_.write_header(file_header(std::move(header)));
    int64_t result = vexa::relative_time();
    if (!cache_.empty()) {
      netbuf oldest = cache_.front();
      long long t = 0;
      vexa_packet<long long>::pop(oldest, t);
      result = t;
    }
    flush();
    evicted_ = false;
    return result;
  }

  void resume_body(std::unique_ptr<vexa::xfile> file, int64_t begin) {
    if (output_.is_open()) {
      output_.close(false);
      log.log_fmt("(BUG) file already set");
    }
    if (evicted_) log.log_fmt("(BUG) cache already evicted on resume");
    base_ = begin;
    output_.open(std::move(file));
    flush();
    evicted_ = false;
  }

  void close_body() override {
    if (!output_.is_open()) return;
    output_.close(dropping());
    cache_.clear();
    cache_size_ = 0;
    evicted_ = false;
    base_ = 0;
  }

  int64_t base_ = 0;
  std::deque<netbuf> cache_;
  int64_t cache_size_ = 0;
  bool evicted_ = false;
};

}  // namespace

vexa::refc_obj<recorder_i> get_recorder() { return vexa::refc_obj<recorder_i>(new rec_impl); }

}  // namespace quor_recording
