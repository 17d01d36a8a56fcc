#include "vexa-rpt/auto-transport/autotransport_api.h"

#include <mutex>

#include "autotransport_record.h"
#include "base/core/exception.h"
#include "base/core/xstd.h"
#include "base/host/init.h"
#include "base/text/url.h"
#include "flags/item.h"

namespace {

flag::item flag_2019_05_09_LIB_1015_handle_mux_connect_fail("2019-05-09 LIB-1015 handle mux connect fail", false);
flag::item flag_2019_11_06_LIB_1051_use_additional_in_autotransport(
    "2019-11-06 LIB-1051 use additional in autotransport", false);
flag::item flag_2021_09_16_LIB_1203_clean_autotransport_report_callback(
    "2021-09-16 LIB-1203 clean autotransport report callback", false);
flag::item flag_2022_07_20_LIB_1261_georeconnect_ca("2022-07-20 LIB-1261 georeconnect ca", false);

const std::string& option_or_empty(const vexa::string_map& options, const char* key) {
  static const std::string none;
  const auto found = options.find(key);
  return found == options.end() ? none : found->second;
}

template <class Length>
int32_t give_text(const std::string& text, const char** out, Length* length) {
  if (!out || !length) throw vexa::exception::function("autotransport_get");
  *out = text.c_str();
  *length = static_cast<Length>(text.size());
  return 1;
}

int32_t give_pair(const vexa::service_info& info, const char** address, int32_t* address_length,
                  const char** ports, int32_t* ports_length) {
  if (!address || !address_length || !ports || !ports_length) throw vexa::exception::function("autotransport_get");
  give_text(info.first, address, address_length);
  give_text(info.second, ports, ports_length);
  return 1;
}

// The record of a connected handle; "get" without a connection.
vexa::object<vexa::autotransport_> connected(autotransport* handle) {
  vexa::object<vexa::autotransport_> record = vexa::record_of(handle);
  if (!record->mux) throw vexa::exception::function("get");
  return record;
}

std::string connect_info_of(const std::string& description, const vexa::string_map* success_options,
                            const std::string& kind) {
  std::string reproduce;
  if (success_options) {
    vexa::string_map kept = *success_options;
    kept.erase("http_proxy_password");
    reproduce = vexa::cgi_get_param(kept, vexa::urlencode_strict);
  }
  return vexa::cgi_get_param(
      {{"info::description", description}, {"info::reproduce", reproduce}, {"info::transport", kind}},
      vexa::urlencode_strict);
}

// What one call of autotransport_connect may still do; the handle's own
// settings stay as they are.
struct connect_call {
  bool georeconnect = true;
  std::string servicereconnect_address;
  bool no_reverse_proxy = false;
  bool rebuild = false;
  // The multiplexer's connection options: the server keys the caller
  // embedded, which stay pinned to the target the call started with, so a
  // redirect cannot bring in keys that the first server did not vouch for.
  std::string mux_options;
};

void disconnect_quietly(const vexa::object<vexa::rptMux>& mux) {
  try {
    mux->disconnect();
  } catch (...) {
  }
}

// The relay sent the connection to another service address.
void follow_servicereconnect(vexa::autotransport_& record, connect_call& call,
                             vexa::rptMux::servicereconnect& redirect) {
  const bool ca = flag_2022_07_20_LIB_1261_georeconnect_ca.enabled();
  vexa::string_map& options = record.options;
  if (ca) {
    if (redirect.georeconnect_too) call.georeconnect = false;
    redirect.move_into_params(options, nullptr);
  } else {
    const std::string original = option_or_empty(options, "original");
    const size_t colon = original.find(':');
    options["connect"] = colon == std::string::npos ? redirect.target : redirect.target + original.substr(colon);
    options["original"] = redirect.target;
    if (!flag_2019_11_06_LIB_1051_use_additional_in_autotransport.enabled()) options.erase("additional");
  }
  record.last_success.clear();
  call.servicereconnect_address.clear();
  call.rebuild = true;
}

void follow_georeconnect(vexa::autotransport_& record, connect_call& call,
                         const vexa::rptMux::georeconnect& redirect) {
  record.last_success.clear();
  if (flag_2022_07_20_LIB_1261_georeconnect_ca.enabled()) redirect.move_into_params(record.options);
  call.rebuild = true;
  call.georeconnect = false;
}

// One attempt's handshake and, when it works, the publishing of its
// connection. Redirects and failed handshakes are dealt with here; true
// when the handle is connected.
bool handshake_and_publish(vexa::autotransport_& record, connect_call& call, const vexa::object<vexa::rptMux>& mux,
                           const vexa::object<vexa::autotransport_sink>& sink,
                           const vexa::object<rptTransport>& transport, int64_t timeout_s, vexa::at_ssl_mode mode,
                           const std::string& kind, const std::string& description,
                           const vexa::string_map* success_options, const vexa::autotransport_sink::callbacks& given) {
  const vexa::errlog& log = vexa::autotransport_log();
  try {
    mux->start_and_wait(transport, static_cast<long>(timeout_s), mode);
    const vexa::library_lock hold;
    // Read first: a relay without a connection definition fails here,
    // before anything of the attempt is published.
    std::string connection_def = mux->get_connection_def();
    std::string server = mux->get_server();
    record.transport_kind = kind;
    record.transport_description = description;
    record.mux = mux;
    record.sink = sink;
    record.connection_def_text = std::move(connection_def);
    record.connect_info = connect_info_of(description, success_options, kind);
    record.server_name = std::move(server);
    sink->set_callbacks(given);
    return true;
  } catch (vexa::rptMux::servicereconnect& redirect) {
    const bool both = flag_2022_07_20_LIB_1261_georeconnect_ca.enabled() && redirect.georeconnect_too;
    log.log_fmt(both ? "doing servicereconnect+georeconnect..." : "doing servicereconnect...");
    disconnect_quietly(mux);
    const vexa::library_lock hold;
    follow_servicereconnect(record, call, redirect);
  } catch (const vexa::rptMux::georeconnect& redirect) {
    log.log_fmt("doing georeconnect...");
    disconnect_quietly(mux);
    const vexa::library_lock hold;
    follow_georeconnect(record, call, redirect);
  } catch (const vexa::exception& e) {
    if (flag_2019_05_09_LIB_1015_handle_mux_connect_fail.enabled()) {
      log.log_fmt_s("mux connect failed: %1%", e.description());
      disconnect_quietly(mux);
    }
  } catch (...) {
    if (flag_2019_05_09_LIB_1015_handle_mux_connect_fail.enabled()) {
      log.log_fmt("mux connect failed");
      disconnect_quietly(mux);
    }
  }
  return false;
}

// Ends an attempt's hold on the handle: a sink that was not published, or
// with the cleaning fix any sink, stops writing the service notices into
// the handle.
class attempt_end {
public:
  explicit attempt_end(const vexa::object<vexa::autotransport_sink>& sink) : sink_(sink) {}
  ~attempt_end() {
    if (published && !flag_2021_09_16_LIB_1203_clean_autotransport_report_callback.enabled()) return;
    try {
      const vexa::library_lock hold;
      sink_->set_targets(nullptr, nullptr);
    } catch (...) {
    }
  }
  attempt_end(const attempt_end&) = delete;
  attempt_end& operator=(const attempt_end&) = delete;

  bool published = false;

private:
  vexa::object<vexa::autotransport_sink> sink_;
};

int32_t connect_loop(const vexa::object<vexa::autotransport_>& handle_record, int64_t timeout_s,
                     const vexa::autotransport_sink::callbacks& given) {
  vexa::autotransport_& record = *handle_record;
  connect_call call;
  {
    const vexa::library_lock hold;
    call.georeconnect = record.allow_georeconnect;
    call.servicereconnect_address = record.servicereconnect_address;
    call.no_reverse_proxy = record.servicereconnect_no_rproxy;
    call.mux_options = vexa::rptMux_connect_options_text(record.options, option_or_empty(record.options, "original"));
  }
  for (;;) {
    std::string original;
    std::string target;
    std::string additional;
    std::string service;
    bool capture = false;
    vexa::conn_ssl_params ssl_params;
    vexa::object<vexa::AutoTransport> selector;
    vexa::object<vexa::autotransport_sink> sink;
    {
      const vexa::library_lock hold;
      sink = vexa::object<vexa::autotransport_sink>(new vexa::autotransport_sink(record.tag));
      record.drop_connection(call.rebuild);
      call.rebuild = false;
      original = option_or_empty(record.options, "original");
      target = option_or_empty(record.options, "connect");
      additional = option_or_empty(record.options, "additional");
      service = record.connection_service;
      capture = record.capture_reproduce;
      record.transport_kind.clear();
      record.transport_description.clear();
      selector = record.ensure_selector();
      ssl_params = selector->get_conn_ssl_params();
    }
    attempt_end end(sink);
    const vexa::object<vexa::rptMux> mux(new vexa::rptMux(vexa::object<vexa::rptMuxSink>(sink.get()), original,
                                                         target, additional, call.mux_options, xstd::storage_user,
                                                         service, ssl_params));
    if (call.georeconnect) mux->allow_georeconnect();
    if (!call.servicereconnect_address.empty()) {
      mux->allow_servicereconnect(call.servicereconnect_address, call.no_reverse_proxy);
      const vexa::library_lock hold;
      sink->set_targets(&record.service_reconnect_info, &record.service_address_info);
    }

    std::string kind;
    std::string description;
    vexa::string_map success_options;
    vexa::string_map* success = capture ? &success_options : nullptr;
    const vexa::object<rptTransport> transport = selector->get_next(
        vexa::object<rptTransportSink>(mux.get()), true, timeout_s, &kind, &description, success);
    if (!transport) continue;
    end.published = handshake_and_publish(record, call, mux, sink, transport, timeout_s, selector->get_ssl_mode(),
                                          kind, description, success, given);
    if (end.published) return 1;
  }
}

}  // namespace

namespace vexa {

const errlog& autotransport_log() {
  static const errlog log("AutoTransport");
  return log;
}

std::string text_of(const char* text) {
  if (!text) throw exception::function("autotransport");
  return text;
}

object<autotransport_> record_of(autotransport* handle) {
  if (!handle) throw exception::function("get");
  handle->record.get();
  return handle->record;
}

// ---- the sink ----

autotransport_sink::~autotransport_sink() {
  if (!callbacks_.on_broken) return;
  try {
    const library_lock hold;
    silence();
  } catch (...) {
  }
}

void autotransport_sink::silence() {
  callbacks_ = callbacks();
  set_targets(nullptr, nullptr);
}

std::string autotransport_sink::name() { return name_; }

void autotransport_sink::queue_empty() {
  const library_lock hold;
  if (callbacks_.on_queue_empty) callbacks_.on_queue_empty(callbacks_.user);
}

void autotransport_sink::broken() {
  const library_lock hold;
  const autotransport_broken_fn on_broken = callbacks_.on_broken;
  void* const user = callbacks_.user;
  silence();
  if (on_broken) on_broken(user);
}

void autotransport_sink::received(int64_t channel, const netbuf& payload) {
  const library_lock hold;
  if (callbacks_.on_received) callbacks_.on_received(callbacks_.user, channel, payload.get_ptr());
}

void autotransport_sink::channel_error(int64_t channel, const std::string& message) {
  const library_lock hold;
  if (callbacks_.on_channel_error) callbacks_.on_channel_error(callbacks_.user, channel, message.c_str());
}

void autotransport_sink::channel_closed(int64_t channel) {
  const library_lock hold;
  if (callbacks_.on_channel_closed) callbacks_.on_channel_closed(callbacks_.user, channel);
}

void autotransport_sink::pong(const netbuf& payload) {
  const library_lock hold;
  if (callbacks_.on_pong) callbacks_.on_pong(callbacks_.user, payload.get_ptr());
}

void autotransport_sink::frame_received(int64_t, int64_t) {}

void autotransport_sink::service_announced(const std::string& address, const std::string& ports, int) {
  const library_lock hold;
  if (address_info_target_) *address_info_target_ = {address, ports};
}

void autotransport_sink::service_address(const std::string& address, const std::string& ports, int&) {
  const library_lock hold;
  if (reconnect_info_target_) *reconnect_info_target_ = {address, ports};
}

// ---- the record ----

autotransport_::~autotransport_() {
  try {
    const library_lock hold;
    drop_connection(true);
  } catch (...) {
  }
}

void autotransport_::report_(void* record, std::string text) {
  try {
    const library_lock hold;
    const autotransport_* self = static_cast<const autotransport_*>(record);
    if (self->report_fn) self->report_fn(self->report_user, text.c_str());
  } catch (...) {
  }
}

void autotransport_::drop_connection(bool drop_selector) {
  // The sink is silenced before the multiplexer goes, since the
  // multiplexer reports its own disconnect as broken: a connection that the
  // caller ends makes no callback.
  if (sink) {
    sink->silence();
    sink = object<autotransport_sink>();
  }
  if (mux) {
    disconnect_quietly(mux);
    mux = object<rptMux>();
  }
  if (drop_selector && selector) {
    selector->set_report(nullptr, nullptr);
    selector = object<AutoTransport>();
  }
}

const object<AutoTransport>& autotransport_::ensure_selector() {
  if (selector) return selector;
  object<AutoTransport> made(new AutoTransport(options, last_success, qexecutor{}, tag));
  made->set_report(&autotransport_::report_, this);
  if (filter) made->set_filter(filter);
  selector = made;
  return selector;
}

}  // namespace vexa

// ---- entry points ----

int32_t autotransport_startup(void) {
  static std::mutex starting;
  // 1 once the runtime runs, -1 once its start has failed: the runtime
  // cannot be started a second time in one process.
  static int outcome = 0;
  const std::lock_guard<std::mutex> hold(starting);
  if (outcome == 0) {
    try {
      if (!vexa::autotransport_runtime_running()) {
        vexa::init::install_api();
        static const xstd::init* companion = new xstd::init;  // lives until the process ends, as in a program
        (void)companion;
      }
      outcome = 1;
    } catch (...) {
      outcome = -1;
    }
  }
  return outcome == 1 ? 1 : 0;
}

autotransport* autotransport_new(void) {
  if (!vexa::autotransport_runtime_running()) return nullptr;
  autotransport* handle = new autotransport;
  try {
    handle->record = vexa::object<vexa::autotransport_>(new vexa::autotransport_);
  } catch (...) {
    delete handle;
    throw;
  }
  return handle;
}

void autotransport_delete(autotransport* handle) {
  if (!handle) return;
  vexa::autotransport_guarded_void([&] {
    if (!handle->record) return;
    vexa::autotransport_& record = *handle->record;
    record.drop_connection(true);
    record.report_fn = nullptr;
    record.report_user = nullptr;
    handle->record = vexa::object<vexa::autotransport_>();
  });
  delete handle;
}

void autotransport_disconnect(autotransport* handle) {
  vexa::autotransport_guarded_void([&] { vexa::record_of(handle)->drop_connection(true); });
}

void autotransport_set_report(autotransport* handle, autotransport_report_fn report, void* report_user) {
  vexa::autotransport_guarded_void([&] {
    const vexa::object<vexa::autotransport_> record = vexa::record_of(handle);
    record->report_fn = report;
    record->report_user = report_user;
  });
}

int32_t autotransport_connect(autotransport* handle, int32_t timeout_seconds, void* user,
                              autotransport_received_fn on_received, autotransport_broken_fn on_broken,
                              autotransport_queue_empty_fn on_queue_empty,
                              autotransport_channel_closed_fn on_channel_closed,
                              autotransport_channel_error_fn on_channel_error, autotransport_pong_fn on_pong) {
  if (!vexa::autotransport_runtime_running()) return 0;
  try {
    vexa::object<vexa::autotransport_> record;
    {
      const vexa::library_lock hold;
      record = vexa::record_of(handle);
    }
    const int64_t timeout_s = timeout_seconds < 0 ? vexa::AutoTransport::default_timeout : timeout_seconds;
    const vexa::autotransport_sink::callbacks given{user,           on_received,       on_broken,
                                                    on_queue_empty, on_channel_closed, on_channel_error,
                                                    on_pong};
    return connect_loop(record, timeout_s, given);
  } catch (...) {
    return 0;
  }
}

int32_t autotransport_send(autotransport* handle, int64_t channel, void* netbuf_handle) {
  return vexa::autotransport_guarded(0, [&] {
    if (!netbuf_handle) throw vexa::exception::function("autotransport_send");
    connected(handle)->mux->send(channel, netbuf(netbuf_handle, true), false);
    return 1;
  });
}

int32_t autotransport_ping(autotransport* handle, void* netbuf_handle) {
  return vexa::autotransport_guarded(0, [&] {
    connected(handle)->mux->ping(netbuf_handle ? netbuf(netbuf_handle, true) : netbuf());
    return 1;
  });
}

int64_t autotransport_open_channel(autotransport* handle, const char* name) {
  return vexa::autotransport_guarded(int64_t{-1},
                                     [&] { return connected(handle)->mux->open_channel(vexa::text_of(name), false); });
}

int64_t autotransport_open_channel_ssl(autotransport* handle, const char* name) {
  return vexa::autotransport_guarded(int64_t{-1},
                                     [&] { return connected(handle)->mux->open_channel(vexa::text_of(name), true); });
}

int64_t autotransport_last_received(autotransport* handle) {
  return vexa::autotransport_guarded(int64_t{0}, [&] { return connected(handle)->mux->last_received(); });
}

int32_t autotransport_get_original(autotransport* handle, const char** text, int32_t* length) {
  return vexa::autotransport_guarded(0, [&] {
    const vexa::object<vexa::autotransport_> record = connected(handle);
    return give_text(option_or_empty(record->options, "original"), text, length);
  });
}

int32_t autotransport_get_connect_options(autotransport* handle, const char** text, int32_t* length) {
  return vexa::autotransport_guarded(0, [&] { return give_text(connected(handle)->connect_info, text, length); });
}

int32_t autotransport_get_connection_def(autotransport* handle, const char** text, uint32_t* length) {
  return vexa::autotransport_guarded(0,
                                     [&] { return give_text(connected(handle)->connection_def_text, text, length); });
}

int32_t autotransport_get_server(autotransport* handle, const char** text, int32_t* length) {
  return vexa::autotransport_guarded(0, [&] { return give_text(connected(handle)->server_name, text, length); });
}

int32_t autotransport_get_service_address(autotransport* handle, const char** address, int32_t* address_length,
                                          const char** ports, int32_t* ports_length) {
  return vexa::autotransport_guarded(0, [&] {
    return give_pair(connected(handle)->service_address_info, address, address_length, ports, ports_length);
  });
}

int32_t autotransport_get_service_reconnect(autotransport* handle, const char** address, int32_t* address_length,
                                            const char** ports, int32_t* ports_length) {
  return vexa::autotransport_guarded(0, [&] {
    return give_pair(connected(handle)->service_reconnect_info, address, address_length, ports, ports_length);
  });
}

// ---- buffers ----

// Buffers need the runtime too: its start-up installs their implementation.
// The helpers below the maker take a buffer, which only a running runtime
// can have made.

void* autotransport_netbuf_new(const char* data, int32_t length) {
  if (!vexa::autotransport_runtime_running()) return nullptr;
  netbuf buffer;
  if (data && length > 0) buffer.append(data, length);
  return buffer.detach_ptr();
}

void* autotransport_netbuf_share(void* netbuf_handle) {
  if (!netbuf_handle) return nullptr;
  netbuf shared(netbuf_handle, true);
  return shared.detach_ptr();
}

void autotransport_netbuf_append(void* netbuf_handle, const char* data, int32_t length) {
  if (!netbuf_handle || !data || length <= 0) return;
  netbuf adopted(netbuf_handle, false);
  adopted.append(data, length);
  adopted.detach_ptr();
}

int32_t autotransport_netbuf_size(void* netbuf_handle) {
  if (!netbuf_handle) return 0;
  return netbuf(netbuf_handle, true).size();
}

int32_t autotransport_netbuf_read(void* netbuf_handle, char* destination, int32_t length) {
  if (!netbuf_handle || !destination || length <= 0) return 0;
  return netbuf(netbuf_handle, true).copy_front(destination, length);
}

void autotransport_netbuf_free(void* netbuf_handle) {
  if (!netbuf_handle) return;
  const netbuf adopted(netbuf_handle, false);
}
