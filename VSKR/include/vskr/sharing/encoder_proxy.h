#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/core/refc.h"
#include "base/log/errlog.h"
#include "base/net-buffers/netbuf.h"
#include "vskr/sharing/encoder_ifc.h"

// The encoder across the process boundary: on the plug-in side a proxy that
// the stream runner drives as if it were the encoder, in the stream proxy
// process a transport that the encoder writes to as if it were the stream
// runner. Each operation is one tagged packet on the local link between
// them (payload fields first, the tag last as an unsigned integer), and
// call_proxy_function is a remote call that waits for its reply.

namespace vskr {

namespace proxy {

// Message tags. Both directions share 0 (heartbeat), 10, 20, 30 and 110.
namespace tag {
inline constexpr uint32_t heartbeat = 0;
inline constexpr uint32_t remote_log = 1;
inline constexpr uint32_t start = 5;
inline constexpr uint32_t data = 10;
inline constexpr uint32_t stop = 20;
inline constexpr uint32_t settings = 30;
inline constexpr uint32_t user_active = 30;
inline constexpr uint32_t freeze = 35;
inline constexpr uint32_t local_whiteboard = 40;
inline constexpr uint32_t notice = 40;
inline constexpr uint32_t black_screen_end = 41;
inline constexpr uint32_t desktop_driver_up = 50;
inline constexpr uint32_t message = 60;
inline constexpr uint32_t elevated = 70;
inline constexpr uint32_t region = 80;
inline constexpr uint32_t pause = 90;
inline constexpr uint32_t call = 110;
}  // namespace tag

// How long a remote call waits for its reply.
inline constexpr int64_t call_timeout_ms = 10000;

// The encoder interface as messages to the stream proxy process.
class ifc : public encoder_ifc {
public:
  void stop() override;
  void received(const netbuf& packet) override;
  void set_settings(const encoder_settings& settings) override;
  void start() override;
  void freeze() override;
  void set_local_whiteboard(uint8_t mode) override;
  // Waits up to call_timeout_ms for the reply; throws "/timeout" then, the
  // remote error text when the function failed there, and "convert" for a
  // reply that carries no answer.
  void call_proxy_function(const netbuf& packet) override;

  virtual void send_tagged(uint32_t tag, const netbuf& packet) = 0;
};

// The stream runner's transport as messages to the plug-in.
class transport : public encoder_ifc::transport {
public:
  void send(const netbuf& packet) override;
  void disconnect() override;
  void message(const std::string& text) override;
  void user_active(bool active) override;
  void notice() override;
  void black_screen_end(int64_t& value) override;
  void desktop_driver_up(uint32_t kind) override;
  void elevated() override;
  void region(vexa_abi::Rect& rect) override;
  void pause(int32_t& type) override;

  virtual void send_tagged(uint32_t tag, const netbuf& packet) = 0;
};

}  // namespace proxy

// The local link under both proxies, as the proxies use it: true when the
// packet was taken.
class proxy_connection : public vexa::refc_obj_class {
public:
  virtual bool send(const netbuf& packet) = 0;
};

// What both proxies share: the connection, an alive flag that the first
// failed message clears for good, and the log name "ipc_" with a number
// counting the connections of the process.
class encoder_proxy_base {
public:
  explicit encoder_proxy_base(vexa::refc_obj<proxy_connection> connection);
  virtual ~encoder_proxy_base();
  encoder_proxy_base(const encoder_proxy_base&) = delete;
  encoder_proxy_base& operator=(const encoder_proxy_base&) = delete;

  // A packet from the link, on the link's receiving thread: the tag comes
  // off its end and the rest goes to received_tagged. A failure is logged
  // and ends the connection; nothing is sent afterwards.
  void received_packet(const netbuf& packet);
  // The link broke.
  void broken_pipe();
  // The heartbeat that the link sends once a second: this process's id.
  void send_heartbeat();

  bool alive() const { return alive_; }
  const std::string& log_name() const { return log_name_; }

protected:
  // Appends the tag to a copy of packet and sends it while alive.
  void send_with_tag(uint32_t tag, const netbuf& packet);
  virtual void received_tagged(uint32_t tag, netbuf& packet) = 0;
  // Leaves the link dead without a line of its own, for an end whose
  // failure has been logged already.
  void end_link() { alive_ = false; }

  const std::string log_name_;
  const vexa::errlog log_;

private:
  vexa::refc_obj<proxy_connection> connection_;
  std::atomic<bool> alive_{true};
};

// The plug-in side: the stream runner calls it as its encoder; messages of
// the stream process go to the stream runner's transport.
class encoder_proxy_client : public proxy::ifc, public encoder_proxy_base {
public:
  encoder_proxy_client(vexa::refc_obj<proxy_connection> connection,
                       vexa::refc_obj<encoder_ifc::transport> runner);

  // Ends the link as broken instead of telling the stream process.
  void stop() override;
  void send_tagged(uint32_t tag, const netbuf& packet) override { send_with_tag(tag, packet); }
  // Whether the stream process announced itself with its first heartbeat.
  bool registered() const { return registered_; }

protected:
  void received_tagged(uint32_t tag, netbuf& packet) override;
  // After the first heartbeat has set registered, on the link's thread.
  virtual void first_heartbeat() {}
  // Hands the stream runner's transport over; messages that arrive later
  // fail with "get".
  vexa::refc_obj<encoder_ifc::transport> take_runner();

private:
  vexa::refc_obj<encoder_ifc::transport> runner() const;

  mutable std::mutex runner_mutex_;
  vexa::refc_obj<encoder_ifc::transport> runner_;
  std::atomic<bool> registered_{false};
};

// The stream side: the encoder writes to it as its transport; messages of
// the plug-in go to the encoder.
class encoder_proxy_server : public proxy::transport, public encoder_proxy_base {
public:
  // The encoder may come later (set_encoder): one that writes to this
  // server as its transport is made after it.
  encoder_proxy_server(vexa::refc_obj<proxy_connection> connection, vexa::refc_obj<encoder_ifc> encoder);

  void send_tagged(uint32_t tag, const netbuf& packet) override { send_with_tag(tag, packet); }
  // Heartbeats of the plug-in side seen, for the stream side's watchdog.
  uint64_t heartbeats() const { return heartbeats_; }

protected:
  void received_tagged(uint32_t tag, netbuf& packet) override;
  // Replaces the encoder; an empty one lets it go, and messages for it
  // then fail with "get".
  void set_encoder(vexa::refc_obj<encoder_ifc> encoder);

private:
  vexa::refc_obj<encoder_ifc> encoder() const;

  mutable std::mutex encoder_mutex_;
  vexa::refc_obj<encoder_ifc> encoder_;
  std::atomic<uint64_t> heartbeats_{0};
};

}  // namespace vskr
