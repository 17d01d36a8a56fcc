#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/net-buffers/packet.h"
#include "base/text/encoding.h"
#include "base/text/hash.h"
#include "base/threads/time.h"
#include "testing/config_roots.h"
#include "testing/support.h"
#include "vexa-rpt/relay-mux/rpt_mux.h"
#include "vexa-ssl/mbedtls.h"
#include "vexa-ssl/rpt_mbedtls.h"

// A relay written by the test: the multiplexer's transport is an in-memory
// object whose sent buffers the test reads, and whatever the test answers
// goes straight into the multiplexer's received.
namespace mux_test {

// Self-signed relay keys (as a grid hands them out) and a non-RSA one.
struct keys {
  vexa_testing::temp_folder folder;
  std::string cert_a, key_a, cert_b, key_b, cert_c, key_c, ec_cert;

  // The raw PKCS#1 v1.5 signature by key_file over the SHA-512 of text.
  std::string sign(const std::string& key_file, const std::string& text) const {
    xstd::sha512 hash;
    hash.update(text.data(), text.size());
    vexa_testing::write_file(folder.file("digest.bin"), hash.finish());
    vexa_testing::run_tool("cd '" + folder.path() + "' && openssl pkeyutl -sign -inkey " + key_file +
                               " -in digest.bin -out sig.bin 2>/dev/null",
                           "");
    return vexa_testing::read_file(folder.file("sig.bin"));
  }
};

inline const keys& relay_keys() {
  static const std::unique_ptr<keys> made = [] {
    auto k = std::make_unique<keys>();
    const std::string dir = "cd '" + k->folder.path() + "' && ";
    for (const char* name : {"a", "b", "c"})
      vexa_testing::run_tool(dir + "openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 2 -keyout " +
                                 std::string(name) + ".key -out " + name + ".pem -subj '/CN=relay " + name +
                                 "' 2>/dev/null",
                             "");
    vexa_testing::run_tool(dir +
                               "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                               "-keyout ec.key -out ec.pem -subj '/CN=relay ec' 2>/dev/null",
                           "");
    const auto read = [&](const char* name) { return vexa_testing::read_file(k->folder.file(name)); };
    k->cert_a = read("a.pem");
    k->key_a = read("a.key");
    k->cert_b = read("b.pem");
    k->key_b = read("b.key");
    k->cert_c = read("c.pem");
    k->key_c = read("c.key");
    k->ec_cert = read("ec.pem");
    return k;
  }();
  return *made;
}

inline netbuf frame_of(int64_t channel, const netbuf& payload) {
  netbuf frame(payload);
  vexa::vint_push(frame, static_cast<uint64_t>(channel), false);
  vexa::vint_push(frame, static_cast<uint64_t>(frame.size()), false);
  return frame;
}

// A frame from the front of buffer (the test's own reading of the format).
inline bool split_frame(netbuf& buffer, int64_t& channel, netbuf& payload) {
  uint64_t length = 0;
  int count = 0;
  if (!vexa::vint_read_front(buffer, length, count)) return false;
  if (static_cast<uint64_t>(buffer.size() - count) < length) return false;
  netbuf frame(buffer, count, static_cast<int>(length));
  buffer.erase_front(count + static_cast<int>(length));
  uint64_t id = 0;
  vexa::vint_pop_front(frame, id);
  channel = static_cast<int64_t>(id);
  payload = frame;
  return true;
}

inline netbuf command(const std::string& name) {
  netbuf packet;
  vexa_packet<std::string>::push(packet, name);
  return packet;
}

inline std::string command_name(netbuf packet) {
  std::string name;
  vexa_packet<std::string>::pop(packet, name);
  return name;
}

class transport : public rptTransport {
public:
  void send(const netbuf& message) override {
    std::lock_guard<std::mutex> hold(mutex_);
    sent_.push_back(message);
    changed_.notify_all();
  }
  void disconnect() override {
    std::lock_guard<std::mutex> hold(mutex_);
    ++disconnects;
  }
  void set_sink(const vexa::object<rptTransportSink>&) override {}
  void no_delay() override {}
  int64_t last_received() override {
    const int64_t at = received_at;
    return at < 0 ? vexa::relative_time() : at;
  }
  void ioctl(const std::string&, std::string&) override {}

  // The next sent buffer, waiting up to 20 s for it; false when none came
  // by then, or at once when none is left after wake.
  bool next(netbuf& out) {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait_for(hold, std::chrono::seconds(20), [&] { return !sent_.empty() || woken_; });
    if (sent_.empty()) return false;
    out = sent_.front();
    sent_.pop_front();
    return true;
  }
  bool next_now(netbuf& out) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (sent_.empty()) return false;
    out = sent_.front();
    sent_.pop_front();
    return true;
  }

  // The multiplexer's wait has ended: whatever it sent is there already.
  void wake() {
    std::lock_guard<std::mutex> hold(mutex_);
    woken_ = true;
    changed_.notify_all();
  }

  int disconnects = 0;
  // What last_received answers; below 0 it is the current time, a link
  // that has just brought bytes.
  std::atomic<int64_t> received_at{-1};

private:
  bool woken_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<netbuf> sent_;
};

struct event {
  std::string kind;
  int64_t channel;
  std::string text;
};

class sink : public vexa::rptMuxSink {
public:
  std::string name() override { return "TEST0"; }
  void queue_empty() override { add({"queue_empty", 0, ""}); }
  void broken() override { add({"broken", 0, ""}); }
  void received(int64_t channel, const netbuf& payload) override {
    add({"received", channel, payload.to_string()});
    if (throwing) throw vexa::exception("sink refused data");
  }
  void channel_error(int64_t channel, const std::string& message) override { add({"channel_error", channel, message}); }
  void channel_closed(int64_t channel) override {
    add({"channel_closed", channel, ""});
    if (throwing) throw vexa::exception("sink refused close");
  }
  void pong(const netbuf& payload) override { add({"pong", 0, payload.to_string()}); }
  void frame_received(int64_t bytes, int64_t) override {
    add({"frame", bytes, ""});
    if (throwing) throw vexa::exception("sink refused frame");
  }
  void service_announced(const std::string& address, const std::string& ports, int here) override {
    add({"service_announced", here, address + ":" + ports});
  }
  void service_address(const std::string& address, const std::string& ports, int& here) override {
    add({"service_address", here, address + ":" + ports});
  }

  // Makes received, frame_received and channel_closed throw.
  bool throwing = false;

  std::vector<event> taken() {
    std::lock_guard<std::mutex> hold(mutex_);
    return events_;
  }
  std::vector<event> of_kind(const std::string& kind) {
    std::vector<event> out;
    for (const event& e : taken())
      if (e.kind == kind) out.push_back(e);
    return out;
  }

private:
  void add(event e) {
    std::lock_guard<std::mutex> hold(mutex_);
    events_.push_back(std::move(e));
  }
  std::mutex mutex_;
  std::vector<event> events_;
};

// The relay side: reads what the multiplexer sent and answers it.
class relay {
public:
  explicit relay(vexa::rptMux& mux, transport& link) : mux_(mux), link_(link) {}

  // The request text; the first buffer the multiplexer sends.
  std::string request() {
    netbuf buffer;
    return link_.next(buffer) ? buffer.to_string() : std::string();
  }

  void deliver(const netbuf& bytes) { mux_.received(bytes); }
  void deliver(const std::string& bytes) { mux_.received(netbuf::from_string(bytes)); }
  void deliver_plain(int64_t channel, const netbuf& payload) { deliver(frame_of(channel, payload)); }

  // The inner TLS server showing cert/key; it asks for no client certificate.
  void serve_tls(const std::string& cert, const std::string& key) {
    vexa::object<vexa::mbedtls_ctx> context(new vexa::mbedtls_ctx("", ""));
    context->set_verify_peer(false);
    context->use_cert(cert, key, "");
    filter_ = vexa::mbedtls_create_filter(context, true, "RELAY ");
  }

  void deliver_secure(int64_t channel, const netbuf& payload) {
    netbuf records = filter_->encrypt(frame_of(channel, payload));
    netbuf out = filter_->take_output();
    out.append(records);
    deliver_plain(1, out);
  }

  // Reads everything sent so far (waiting for at least one buffer when
  // wait is set), answering the TLS handshake; plain and secure frames are
  // kept.
  void pump(bool wait) {
    netbuf buffer;
    for (bool got = wait ? link_.next(buffer) : link_.next_now(buffer); got; got = link_.next_now(buffer))
      take(buffer);
  }

  // Pumps until done holds; false when the multiplexer stays silent for
  // 20 s or can send nothing more.
  bool pump_until(const std::function<bool()>& done) {
    for (;;) {
      if (done()) return true;
      netbuf buffer;
      if (!link_.next(buffer)) return false;
      take(buffer);
    }
  }

  // Pumps until a secure channel-0 command of that name came.
  bool await_secure_command(const std::string& name) {
    return pump_until([&] { return count(secure, name) > 0; });
  }

  struct frame {
    int64_t channel;
    netbuf payload;
  };
  // The channel-0 commands of that name among frames.
  static int count(const std::vector<frame>& frames, const std::string& name) {
    int found = 0;
    for (const auto& f : frames)
      if (f.channel == 0 && command_name(f.payload) == name) ++found;
    return found;
  }
  std::vector<frame> plain;
  std::vector<frame> secure;

private:
  void take(const netbuf& buffer) {
    outer_.append(buffer);
    int64_t channel = 0;
    netbuf payload;
    while (split_frame(outer_, channel, payload)) {
      if (channel != 1 || !filter_) {
        plain.push_back({channel, payload});
        continue;
      }
      inner_.append(filter_->decrypt(payload));
      const netbuf answer = filter_->take_output();
      if (!answer.empty()) deliver_plain(1, answer);
      while (split_frame(inner_, channel, payload)) secure.push_back({channel, payload});
    }
  }

  vexa::rptMux& mux_;
  transport& link_;
  vexa::object<vexa::SSLFilter> filter_;
  netbuf outer_;
  netbuf inner_;
};

inline std::string connection_data(const vexa::string_map& data) {
  netbuf packet;
  vexa::push_string_map(packet, data);
  const std::string bytes = packet.to_string();
  return xstd::encode_base64(bytes.data(), bytes.size(), xstd::base64_encoding).to_string();
}

inline std::string ok_response(const std::string& data, const std::string& extra = "") {
  return "HTTP/1.0 200 OK\r\nProtocol: MUXV2\r\nServer: relay grid server-7\r\nConnection-Data: " + data + "\r\n" +
         extra + "\r\n";
}

// A fixture whose multiplexer runs over the in-memory transport, with the
// relay that answers it, and keeps its settings in configuration roots of
// its own.
class fixture : public ::testing::Test {
protected:
  void make_mux(const std::string& original = "relay.test", const std::string& target = "relay.test",
                const std::string& additional = "", const std::string& options = "") {
    sink_ = new sink;
    link_ = new transport;
    sink_handle_ = vexa::object<vexa::rptMuxSink>(sink_);
    link_handle_ = vexa::object<rptTransport>(link_);
    mux_ = std::make_unique<vexa::rptMux>(sink_handle_, original, target, additional, options, xstd::storage_user,
                                          "Quor Lumvar", vexa::conn_ssl_params{});
    relay_ = std::make_unique<relay>(*mux_, *link_);
  }

  vexa_testing::temp_folder home_;
  vexa_testing::config_roots roots_{home_.file("user"), home_.file("machine")};
  sink* sink_ = nullptr;
  transport* link_ = nullptr;
  vexa::object<vexa::rptMuxSink> sink_handle_;
  vexa::object<rptTransport> link_handle_;
  std::unique_ptr<vexa::rptMux> mux_;
  std::unique_ptr<relay> relay_;
};

}  // namespace mux_test
