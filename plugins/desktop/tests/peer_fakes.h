#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "desktop/socket_session.h"

// What the peer commands and the engine transports meet besides the host's
// stand-ins (support/socket_pair.h): packets built as the peer writes them,
// streams that note their calls and the session recording's callback. The
// tests and the fuzz programs share them.

namespace peer_fakes {

// A packet built in append order, as the peer writes it.
class fields {
public:
  fields& b(bool v) { return push(v); }
  fields& i(int v) { return push(v); }
  fields& l(long v) { return push(v); }
  fields& u(unsigned int v) { return push(v); }
  fields& s(const std::string& v) { return push(v); }
  fields& raw(const std::string& bytes) {
    buffer_.append(bytes.data(), static_cast<int>(bytes.size()));
    return *this;
  }
  netbuf get() const { return buffer_; }
  operator netbuf() const { return buffer_; }

private:
  template <class T>
  fields& push(const T& v) {
    vexa_packet<T>::push(buffer_, v);
    return *this;
  }
  netbuf buffer_;
};

// The json value that text writes, for scripted answers and expectations.
inline quorjson::element parsed(const std::string& text) {
  quorjson::element value;
  quorjson::element::parse_json(value, text.data(), static_cast<int32_t>(text.size()));
  return value;
}

// Notes of one kind, safe to add from any thread.
class notes {
public:
  void add(std::string note) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(std::move(note));
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(items_, {});
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }

private:
  std::mutex mutex_;
  std::vector<std::string> items_;
};

// A stream that notes "<id> <call>" for every call; ioctl answers "ok".
class stream final : public desktop::sink {
public:
  stream(notes& log, std::string id) : log_(log), id_(std::move(id)) {}

  void stop() override { log_.add(id_ + " stop"); }
  void received(const netbuf& data) override { log_.add(id_ + " received " + data.to_string()); }
  std::string ioctl(const std::string& name, const std::string& value) override {
    log_.add(id_ + " ioctl " + name + "=" + value);
    return "ok";
  }
  void start() override { log_.add(id_ + " start"); }

private:
  notes& log_;
  const std::string id_;
};

// The session recording's "rec.data" callback: notes the bytes it gets.
class recording final : public plugin_abi::callback_ifc {
public:
  void add_ref() override { ++refs_; }
  void release() override {
    if (--refs_ == 0) delete this;
  }
  int32_t callback(const xapi_in<std::string>*, const void*, void* data) override {
    packets.add(netbuf(data, true).to_string());
    return 0;
  }

  notes packets;

private:
  ~recording() = default;
  std::atomic<int32_t> refs_{0};
};

// The session core's "message.remote": notes "NAME ARGUMENT" for each
// message the peer would show.
class message_box final : public plugin::state_callback_proxy {
public:
  quorjson::element handle_callback(const std::string& name, const quorjson::element& argument) override {
    shown.push_back(name + " " + argument.to_javascript());
    return {};
  }
  std::vector<std::string> shown;
};

}  // namespace peer_fakes
