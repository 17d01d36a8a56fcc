#include "vskr/sharing/encoder_proxy.h"

#include <unistd.h>

#include "base/core/exception.h"
#include "base/net-buffers/packet.h"
#include "base/rpc/rpc_call.h"
#include "base/tasks/fut.h"
#include "base/tasks/task.h"
#include "base/threads/locks.h"
#include "flags/item.h"

namespace vskr {
namespace {

const flag::item g_improve_proxy("2022-03-03 LIB-1240 improve proxy process", false);

const vexa::errlog g_rpc_log("proxy_rpc");
// The stream process's lines carry their own category.
const vexa::errlog g_remote_log(nullptr);

std::atomic<uint32_t> g_connections{0};

// The remote calls of the process, in one table made on first use; at
// process exit the calls still pending fail with "clearing".
vexa::rpc_call& call_table() {
  static vexa::rec_mutex mutex;
  static vexa::rpc_call table(&mutex);
  return table;
}

// The reply of a remote call: its error text, empty on success.
bool check_reply(const vexa::svar2<netbuf>& reply) {
  g_rpc_log.log("checking ...");
  if (reply.tag() == 2) throw vexa::exception(reply.error());
  if (reply.tag() != 1 || reply.value().empty()) throw vexa::exception::function("convert");
  netbuf copy = reply.value();
  std::string text;
  try {
    vexa_packet<std::string>::pop(copy, text);
  } catch (const vexa::exception&) {
    throw vexa::exception::function("convert");
  }
  if (!text.empty()) throw vexa::exception(text);
  return true;
}

vexa::exception failed_message() { return vexa::exception::function("received_ipc"); }

template <class T>
T pop(netbuf& packet) {
  T value{};
  vexa_packet<T>::pop(packet, value);
  return value;
}

// An 8-bit unsigned field in the unsigned form.
uint8_t pop_u8(netbuf& packet) {
  const auto value = pop<unsigned short>(packet);
  if (value > 0xFF) throw vexa::exception("number too big to be stored in native variable");
  return uint8_t(value);
}

netbuf with(const std::function<void(netbuf&)>& fill) {
  netbuf packet;
  fill(packet);
  return packet;
}

}  // namespace

namespace proxy {

void ifc::stop() { send_tagged(tag::stop, netbuf()); }
void ifc::received(const netbuf& packet) { send_tagged(tag::data, packet); }
void ifc::set_settings(const encoder_settings& settings) {
  send_tagged(tag::settings, with([&](netbuf& p) { encoder_settings_push(p, settings); }));
}
void ifc::start() { send_tagged(tag::start, netbuf()); }
void ifc::freeze() { send_tagged(tag::freeze, netbuf()); }
void ifc::set_local_whiteboard(uint8_t mode) {
  send_tagged(tag::local_whiteboard, with([&](netbuf& p) { vexa_packet<unsigned short>::push(p, mode); }));
}

void ifc::call_proxy_function(const netbuf& packet) {
  vexa::rpc_call& table = call_table();
  netbuf request = packet;
  const vexa::fut<netbuf> reply = table.add(request);
  const vexa::executor now = vexa::executor::immediate();
  const vexa::fut<vexa::svar2<netbuf>> caught = vexa::start_catch(now, reply);
  const vexa::fut<bool> done = vexa::start_call(now, &check_reply, caught);
  send_tagged(tag::call, request);
  done.wait(call_timeout_ms, true);
  done.get();
}

void transport::send(const netbuf& packet) { send_tagged(tag::data, packet); }
void transport::disconnect() { send_tagged(tag::stop, netbuf()); }
void transport::message(const std::string& text) {
  send_tagged(tag::message, with([&](netbuf& p) { vexa_packet<std::string>::push(p, text); }));
}
void transport::user_active(bool active) {
  send_tagged(tag::user_active, with([&](netbuf& p) { vexa_packet<bool>::push(p, active); }));
}
void transport::notice() { send_tagged(tag::notice, netbuf()); }
void transport::black_screen_end(int64_t& value) {
  send_tagged(tag::black_screen_end, with([&](netbuf& p) { vexa_packet<long long>::push(p, value); }));
}
void transport::desktop_driver_up(uint32_t kind) {
  send_tagged(tag::desktop_driver_up, with([&](netbuf& p) { vexa_packet<long long>::push(p, kind); }));
}
void transport::elevated() { send_tagged(tag::elevated, netbuf()); }
void transport::region(vexa_abi::Rect& rect) {
  send_tagged(tag::region, with([&](netbuf& p) {
                for (const int32_t v : {rect.x, rect.y, rect.width, rect.height}) vexa_packet<int>::push(p, v);
              }));
}
void transport::pause(int32_t& type) {
  send_tagged(tag::pause, with([&](netbuf& p) { vexa_packet<int>::push(p, type); }));
}

}  // namespace proxy

encoder_proxy_base::encoder_proxy_base(vexa::refc_obj<proxy_connection> connection)
    : log_name_("ipc_" + std::to_string(++g_connections)), log_(log_name_.c_str()),
      connection_(std::move(connection)) {}

encoder_proxy_base::~encoder_proxy_base() = default;

void encoder_proxy_base::send_with_tag(uint32_t tag, const netbuf& packet) {
  if (!alive_) return;
  if (!connection_) {
    log_.log("no connection established");
    alive_ = false;
    return;
  }
  netbuf tagged = packet;
  vexa_packet<unsigned int>::push(tagged, tag);
  if (!connection_->send(tagged)) alive_ = false;
}

void encoder_proxy_base::received_packet(const netbuf& packet) {
  try {
    netbuf rest = packet;
    const auto tag = pop<unsigned int>(rest);
    received_tagged(tag, rest);
  } catch (const vexa::exception& e) {
    log_.log_fmt_s("error: %1%", e.description());
    alive_ = false;
  } catch (...) {
    log_.log("error: NA");
    alive_ = false;
  }
}

void encoder_proxy_base::broken_pipe() {
  log_.log("broken pipe");
  alive_ = false;
}

void encoder_proxy_base::send_heartbeat() {
  send_with_tag(proxy::tag::heartbeat, with([](netbuf& p) { vexa_packet<int>::push(p, int(getpid())); }));
}

encoder_proxy_client::encoder_proxy_client(vexa::refc_obj<proxy_connection> connection,
                                           vexa::refc_obj<encoder_ifc::transport> runner)
    : encoder_proxy_base(std::move(connection)), runner_(std::move(runner)) {}

void encoder_proxy_client::stop() { broken_pipe(); }

vexa::refc_obj<encoder_ifc::transport> encoder_proxy_client::take_runner() {
  std::lock_guard<std::mutex> lock(runner_mutex_);
  return std::exchange(runner_, {});
}

vexa::refc_obj<encoder_ifc::transport> encoder_proxy_client::runner() const {
  std::lock_guard<std::mutex> lock(runner_mutex_);
  return runner_;
}

void encoder_proxy_client::received_tagged(uint32_t tag, netbuf& packet) {
  namespace t = proxy::tag;
  switch (tag) {
    case t::heartbeat: {
      const int pid = pop<int>(packet);
      if (!registered_.exchange(true)) {
        log_.log("registering");
        log_.log_fmt_i("remote pid: %1%", pid);
        first_heartbeat();
      }
      return;
    }
    case t::remote_log: {
      std::string line;
      try {
        vexa_packet<std::string>::pop(packet, line);
      } catch (const vexa::exception&) {
        log_.log("failed to pop remote log");
        return;
      }
      // Marked, so that the stream process's lines stand out among ours.
      g_remote_log.log("+" + line);
      return;
    }
    case t::data: runner()->send(packet); return;
    case t::stop:
      log_.log("disconnecting");
      runner()->disconnect();
      throw failed_message();
    case t::user_active: {
      const bool active = pop<bool>(packet);
      log_.log_fmt_i("user_active %1%", active);
      runner()->user_active(active);
      return;
    }
    case t::notice: runner()->notice(); return;
    case t::black_screen_end: {
      int64_t value = pop<long long>(packet);
      runner()->black_screen_end(value);
      return;
    }
    case t::desktop_driver_up: runner()->desktop_driver_up(uint32_t(pop<long long>(packet))); return;
    case t::message: runner()->message(pop<std::string>(packet)); return;
    case t::elevated: runner()->elevated(); return;
    case t::region: {
      vexa_abi::Rect rect{0, 0, -1, -1};
      rect.height = pop<int>(packet);
      rect.width = pop<int>(packet);
      rect.y = pop<int>(packet);
      rect.x = pop<int>(packet);
      runner()->region(rect);
      return;
    }
    case t::pause: {
      int32_t type = pop<int>(packet);
      if (type < -1 || type > 2) {
        log_.log_fmt_i("unknown pause type %1%", type);
        throw failed_message();
      }
      runner()->pause(type);
      return;
    }
    case t::call:
      log_.log("rpc done");
      call_table().received(packet);
      return;
    default: log_.log_fmt_s("unknown tag %1%", std::to_string(tag)); throw failed_message();
  }
}

encoder_proxy_server::encoder_proxy_server(vexa::refc_obj<proxy_connection> connection,
                                           vexa::refc_obj<encoder_ifc> encoder)
    : encoder_proxy_base(std::move(connection)), encoder_(std::move(encoder)) {}

void encoder_proxy_server::set_encoder(vexa::refc_obj<encoder_ifc> encoder) {
  {
    std::lock_guard<std::mutex> lock(encoder_mutex_);
    std::swap(encoder_, encoder);
  }
  // The old encoder ends here, outside the lock, since its end may still
  // call this server.
}

vexa::refc_obj<encoder_ifc> encoder_proxy_server::encoder() const {
  std::lock_guard<std::mutex> lock(encoder_mutex_);
  return encoder_;
}

void encoder_proxy_server::received_tagged(uint32_t tag, netbuf& packet) {
  namespace t = proxy::tag;
  switch (tag) {
    case t::heartbeat:
      pop<int>(packet);
      if (g_improve_proxy.enabled()) ++heartbeats_;
      return;
    case t::start:
      log_.log("start");
      encoder()->start();
      return;
    case t::data: encoder()->received(packet); return;
    case t::stop:
      log_.log("broken");
      encoder()->stop();
      throw failed_message();
    case t::settings: {
      encoder_settings settings;
      encoder_settings_pop(packet, settings);
      if (!packet.empty()) {
        log_.log("encoder settings not empty");
        throw failed_message();
      }
      encoder()->set_settings(settings);
      return;
    }
    case t::freeze: encoder()->freeze(); return;
    case t::local_whiteboard: encoder()->set_local_whiteboard(pop_u8(packet)); return;
    case t::call: {
      uint64_t id = 0;
      vexa::rpc_call::pop(packet, id);
      log_.log_fmt_s("calling proxy: %1%", std::to_string(id));
      std::string error;
      try {
        encoder()->call_proxy_function(packet);
      } catch (const vexa::exception& e) {
        error = e.description();
        log_.log_fmt_s("proxy throws exception: %1%", error);
      }
      log_.log_fmt_s("rpc done: %1%", std::to_string(id));
      netbuf reply;
      vexa_packet<std::string>::push(reply, error);
      vexa_packet<unsigned long long>::push(reply, id);
      send_tagged(t::call, reply);
      return;
    }
    default: log_.log_fmt_s("unknown tag %1%", std::to_string(tag)); throw failed_message();
  }
}

}  // namespace vskr
