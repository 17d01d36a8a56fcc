#include "desktop/transports.h"

#include <atomic>
#include <string>
#include <utility>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/net-buffers/packet.h"
#include "desktop/counters.h"
#include "flags/item.h"

namespace {

const vexa::errlog g_log("desktop");
const flag::item g_simple_view_rec("2018-09-04 LIB-932 simplify view rec ifc", false);

std::atomic<uint32_t> g_recorder_number{0};

netbuf recorder_header(const vexa_abi::refc_obj<plugin_abi::session_program_ifc>& program) {
  netbuf header;
  vexa_packet<std::string>::push(header, std::to_string(g_recorder_number.fetch_add(1) + 1));
  vexa_packet<std::string>::push(header, std::string("vnc"));
  vexa_packet<std::string>::push(header, std::string(program && program->is_desk() ? "desk" : "client"));
  return header;
}

}  // namespace

desktop_socket::vskr_rec::vskr_rec(const vexa_abi::refc_obj<plugin_abi::session_program_ifc>& program)
    : header_(recorder_header(program)), program_(program) {}

void desktop_socket::vskr_rec::record_data(const netbuf& data) {
  vexa_abi::refc_obj<plugin_abi::session_program_ifc> program;
  netbuf packet(data);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!program_) return;
    program = program_;
    packet.append(header_);
  }
  static const std::string name("rec.data");
  program->callback_invoke(xapi_in<std::string>::local(), &name, packet.get_ptr());
}

void desktop_socket::vskr_rec::drop_recording() {
  vexa_abi::refc_obj<plugin_abi::session_program_ifc> program;
  std::lock_guard<std::mutex> lock(mutex_);
  program = std::move(program_);
}

netbuf desktop_socket::vskr_rec::header() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return header_;
}

void desktop_socket::vskr_rec::set_header(const netbuf& header) {
  std::lock_guard<std::mutex> lock(mutex_);
  header_ = header;
}

desktop_socket::vskr_transport::vskr_transport(const vexa::refc_obj<desktop_socket>& socket, uint32_t stream_id)
    : socket_(socket), stream_id_(stream_id) {
  const vexa::refc_obj<desktop::socket_session> session = socket->get_socket_session();
  plugin_socket_ = session->socket();
  basic_channel_ = &session->basic_channel();
  stream_channel_ = &session->stream_channel();
  ++desktop::counters::vskr_trans;
}

desktop_socket::vskr_transport::~vskr_transport() { --desktop::counters::vskr_trans; }

void desktop_socket::vskr_transport::send(const netbuf& data) {
  vexa_abi::refc_obj<plugin_abi::socket_trans> plugin_socket;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    plugin_socket = plugin_socket_;
  }
  if (!plugin_socket) return;
  netbuf packet(data);
  if (*stream_channel_) {
    vexa_packet<int>::push(packet, static_cast<int>(stream_id_));
    vexa_packet<std::string>::push(packet, std::string("r"));
  } else if (*basic_channel_) {
    vexa_packet<std::string>::push(packet, std::string("rfb"));
  }
  if (plugin_socket->send(packet.get_ptr()) != 0) throw vexa::exception::function("send");
}

void desktop_socket::vskr_transport::disconnect() {
  vexa::refc_obj<desktop_socket> socket;
  vexa_abi::refc_obj<plugin_abi::socket_trans> plugin_socket;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!socket_) return;
    socket = std::move(socket_);
    plugin_socket = std::move(plugin_socket_);
  }
  // The table's entry is dropped at once; a stream being restarted leaves
  // its options with the socket there.
  socket->get_stream(static_cast<int32_t>(stream_id_), true);
  socket->send_connection_closed(static_cast<int32_t>(stream_id_));
}

desktop_socket::vskr_transport_rec_fwd::vskr_transport_rec_fwd(const vexa::refc_obj<desktop_socket>& socket,
                                                               uint32_t stream_id)
    : vskr_transport(socket, stream_id), vskr_rec(socket->get_program()) {}

void desktop_socket::vskr_transport_rec_fwd::send(const netbuf& data) {
  record_data(data);
  vskr_transport::send(data);
}

void desktop_socket::vskr_transport_rec_fwd::disconnect() {
  drop_recording();
  vskr_transport::disconnect();
}

desktop_socket::vskr_transport_rec_rev::vskr_transport_rec_rev(const vexa::refc_obj<desktop_socket>& socket,
                                                               uint32_t stream_id)
    : vskr_transport(socket, stream_id), vskr_rec(socket->get_program()) {}

void desktop_socket::vskr_transport_rec_rev::disconnect() {
  drop_recording();
  vskr_transport::disconnect();
}

vexa::refc_obj<desktop::sink> desktop_socket::vskr_sink_rec_ifc::make(
    const vexa::refc_obj<desktop::sink>& inner, const vexa::refc_obj<desktop::socket_session>& session,
    const desktop_socket::vskr_rec& transport) {
  vexa::refc_obj<vskr_sink_rec_ifc> wrapper;
  if (g_simple_view_rec.enabled()) {
    wrapper.reset(new vskr_sink_rec(inner, session));
  } else {
    wrapper.reset(new deprecated_vskr_sink_rec(inner, session));
  }
  wrapper->set_header(transport.header());
  return wrapper;
}

desktop_socket::vskr_sink_rec_ifc::vskr_sink_rec_ifc(const vexa::refc_obj<desktop::socket_session>& session)
    : vskr_rec(session->program()) {
  ++desktop::counters::vskr_sink;
}

desktop_socket::vskr_sink_rec_ifc::~vskr_sink_rec_ifc() { --desktop::counters::vskr_sink; }

desktop_socket::vskr_sink_rec::vskr_sink_rec(const vexa::refc_obj<desktop::sink>& inner,
                                             const vexa::refc_obj<desktop::socket_session>& session)
    : vskr_sink_rec_ifc(session), inner_(inner) {}

void desktop_socket::vskr_sink_rec::stop() { inner_->stop(); }

void desktop_socket::vskr_sink_rec::received(const netbuf& data) {
  record_data(data);
  inner_->received(data);
}

std::string desktop_socket::vskr_sink_rec::ioctl(const std::string& name, const std::string& value) {
  return inner_->ioctl(name, value);
}

void desktop_socket::vskr_sink_rec::start() { inner_->start(); }

desktop_socket::deprecated_vskr_sink_rec::deprecated_vskr_sink_rec(
    const vexa::refc_obj<desktop::sink>& inner, const vexa::refc_obj<desktop::socket_session>& session)
    : vskr_sink_rec_ifc(session), inner_(inner) {}

vexa::refc_obj<desktop::sink> desktop_socket::deprecated_vskr_sink_rec::inner() {
  std::lock_guard<std::mutex> lock(mutex_);
  return inner_;
}

void desktop_socket::deprecated_vskr_sink_rec::stop() {
  try {
    drop_recording();
    vexa::refc_obj<desktop::sink> inner;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      inner = std::move(inner_);
    }
    inner->stop();
  } catch (...) {
    // A stop that fails has nothing left to stop.
  }
}

void desktop_socket::deprecated_vskr_sink_rec::received(const netbuf& data) {
  record_data(data);
  inner()->received(data);
}

std::string desktop_socket::deprecated_vskr_sink_rec::ioctl(const std::string& name, const std::string& value) {
  return inner()->ioctl(name, value);
}

void desktop_socket::deprecated_vskr_sink_rec::start() { inner()->start(); }

void desktop_socket::stream_received(uint32_t id, const netbuf& data) {
  const vexa::refc_obj<desktop::sink> stream = get_stream(static_cast<int32_t>(id), false);
  if (!stream) {
    g_log.log_fmt_ii("unknown stream:%1%, size:%2%", static_cast<int>(id), data.size());
    return;
  }
  stream->received(data);
}

void desktop_socket::send_connection_closed(int32_t id) {
  if (stream_channel()) {
    netbuf packet;
    vexa_packet<int>::push(packet, id);
    vexa_packet<std::string>::push(packet, std::string("desk_connection_closed_0"));
    send_packet(packet);
  } else {
    send_command(id != 0 ? "desk_connection_closed_1" : "desk_connection_closed_0");
  }
}
