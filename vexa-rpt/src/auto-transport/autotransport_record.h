#pragma once

// What stands behind an autotransport handle, shared by the connect flow
// and the configuration entry points. Every field is touched under the
// library lock only.

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "base/core/object.h"
#include "base/log/errlog.h"
#include "base/threads/locks.h"
#include "vexa-rpt/auto-transport/auto_transport.h"
#include "vexa-rpt/auto-transport/autotransport_api.h"
#include "vexa-rpt/relay-mux/rpt_mux.h"

namespace vexa {

// An address and its ports, as the relay announces a service.
using service_info = std::pair<std::string, std::string>;

// The log channel of the interface.
const errlog& autotransport_log();

// Receives the events of one multiplexer and hands them to the caller's
// function pointers. It starts with no callbacks: they are set only once
// its connection is published, and cleared when the connection is dropped
// or breaks, so a connection that is no longer the handle's stays silent.
class autotransport_sink : public rptMuxSink {
public:
  explicit autotransport_sink(std::string name) : name_(std::move(name)) {}
  ~autotransport_sink() override;

  struct callbacks {
    void* user = nullptr;
    autotransport_received_fn on_received = nullptr;
    autotransport_broken_fn on_broken = nullptr;
    autotransport_queue_empty_fn on_queue_empty = nullptr;
    autotransport_channel_closed_fn on_channel_closed = nullptr;
    autotransport_channel_error_fn on_channel_error = nullptr;
    autotransport_pong_fn on_pong = nullptr;
  };

  // Under the library lock.
  void set_callbacks(const callbacks& given) { callbacks_ = given; }
  void set_targets(service_info* reconnect_info, service_info* address_info) {
    reconnect_info_target_ = reconnect_info;
    address_info_target_ = address_info;
  }
  // Callbacks and targets go; nothing reaches the caller or the handle
  // after this.
  void silence();

  std::string name() override;
  void queue_empty() override;
  void broken() override;
  void received(int64_t channel, const netbuf& payload) override;
  void channel_error(int64_t channel, const std::string& message) override;
  void channel_closed(int64_t channel) override;
  void pong(const netbuf& payload) override;
  void frame_received(int64_t bytes, int64_t waited_ms) override;
  void service_announced(const std::string& address, const std::string& ports, int service_here) override;
  void service_address(const std::string& address, const std::string& ports, int& service_here) override;

private:
  const std::string name_;
  callbacks callbacks_;
  service_info* reconnect_info_target_ = nullptr;
  service_info* address_info_target_ = nullptr;
};

struct autotransport_ {
  autotransport_() = default;
  // A connect that was still running when the handle was deleted may have
  // published a connection since: it is closed here, silently.
  ~autotransport_();
  autotransport_(const autotransport_&) = delete;
  autotransport_& operator=(const autotransport_&) = delete;

  string_map options;
  // Every selector of this handle reads and rewrites it.
  std::string last_success;
  std::string transport_kind;
  std::string transport_description;
  object<AutoTransport> selector;
  // Present exactly while connected.
  object<rptMux> mux;
  object<autotransport_sink> sink;
  autotransport_report_fn report_fn = nullptr;
  void* report_user = nullptr;
  object<AutoTransportFilter> filter;
  std::string connection_def_text;
  // Held in memory only: the reproduce part may name proxy accounts.
  std::string connect_info;
  std::string server_name;
  std::string connection_service;
  bool allow_georeconnect = true;
  bool capture_reproduce = false;
  std::string servicereconnect_address;
  bool servicereconnect_no_rproxy = false;
  service_info service_reconnect_info;
  service_info service_address_info;
  std::string tag;

  // The selector's report function; record is the autotransport_.
  static void report_(void* record, std::string text);

  // Silences and drops the connection, and with drop_selector the
  // selector too. Under the library lock.
  void drop_connection(bool drop_selector);
  // The selector, built from the current options when there is none.
  // Under the library lock.
  const object<AutoTransport>& ensure_selector();
};

}  // namespace vexa

// The handle callers hold: one counted reference to the record, so that a
// call in progress keeps the record alive while it waits without the lock.
struct autotransport {
  vexa::object<vexa::autotransport_> record;
};

namespace vexa {

// The handle's record, or vexa::exception "get" for a null or emptied
// handle. Under the library lock.
object<autotransport_> record_of(autotransport* handle);

// A caller's text; a null pointer is a failure (vexa::exception).
std::string text_of(const char* text);

// Whether the library's runtime runs, started by the program's own start-up
// or by autotransport_startup: its start-up binds the library lock.
inline bool autotransport_runtime_running() { return vexa_lock != nullptr; }

// Runs work under the library lock; any exception gives failure instead, as
// does a runtime that has not been started. This is the frame of every flat
// entry point: failures are not logged.
template <class Result, class Work>
Result autotransport_guarded(Result failure, Work&& work) noexcept {
  if (!autotransport_runtime_running()) return failure;
  try {
    const library_lock hold;
    return work();
  } catch (...) {
    return failure;
  }
}

template <class Work>
void autotransport_guarded_void(Work&& work) noexcept {
  autotransport_guarded(0, [&] {
    work();
    return 0;
  });
}

}  // namespace vexa
