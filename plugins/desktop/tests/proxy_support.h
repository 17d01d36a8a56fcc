#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/core/refc.h"
#include "testing/log_catcher.h"
#include "vskr/sharing/encoder_ifc.h"
#include "testing/support.h"

namespace proxy_testing {

// How long a test waits for another process before it gives up: far more
// than any healthy run takes, so only a fault ends a wait this way.
inline constexpr std::chrono::seconds k_bound{90};

using vexa_testing::eventually;

// The first caught line that holds text, or an empty text.
inline std::string line_with(const vexa_testing::log_catcher& catcher, const std::string& text) {
  for (const std::string& line : catcher.snapshot())
    if (line.find(text) != std::string::npos) return line;
  return {};
}

inline bool logged(const vexa_testing::log_catcher& catcher, const std::string& text) {
  return eventually([&] { return !line_with(catcher, text).empty(); });
}

// The stream runner's transport, as the proxy's messages reach it.
class recording_runner final : public vskr::encoder_ifc::transport {
public:
  void send(const netbuf& packet) override { add("send " + packet.to_string()); }
  void disconnect() override { add("disconnect"); }
  void message(const std::string& text) override { add("message " + text); }
  void user_active(bool active) override { add(std::string("user_active ") + (active ? "1" : "0")); }
  void notice() override { add("notice"); }
  void black_screen_end(int64_t& value) override { add("black_screen_end " + std::to_string(value)); }
  void desktop_driver_up(uint32_t kind) override { add("driver_up " + std::to_string(kind)); }
  void elevated() override { add("elevated"); }
  void region(vexa_abi::Rect& r) override {
    add("region " + std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.width) + "," +
        std::to_string(r.height));
  }
  void pause(int32_t& type) override { add("pause " + std::to_string(type)); }

  // Waits (bounded) until a call equal to call has come; true when it did.
  bool wait_for(const std::string& call) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, k_bound,
                             [&] { return std::find(calls_.begin(), calls_.end(), call) != calls_.end(); });
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // Waits (bounded) until count calls have come, and takes them.
  std::vector<std::string> take(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, k_bound, [&] { return calls_.size() >= count; });
    return std::exchange(calls_, {});
  }

private:
  void add(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
};

}  // namespace proxy_testing
