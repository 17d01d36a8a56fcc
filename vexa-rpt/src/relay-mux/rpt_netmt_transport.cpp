#include "rpt_netmt_transport.h"

#include <utility>

#include "base/log/errlog.h"
#include "base/net-buffers/packet.h"
#include "base/net/ip_address.h"
#include "base/threads/locks.h"
#include "base/threads/time.h"
#include "vexa-rpt/tcp/tcp_settings.h"

namespace vexa {

namespace {

const errlog& sink_log() {
  static const errlog log("netmt sink");
  return log;
}

// The address with its port of one end, as a packet pair: address (32
// bits), then port (16 bits). IPv4 only.
void push_ipv4_end(tcp_socket_interface& tcp, bool peer, std::string& value) {
  std::string address_port;
  if (peer) {
    tcp.get_remote_address(nullptr, nullptr, &address_port);
  } else {
    tcp.get_local_address(nullptr, nullptr, &address_port);
  }
  const tIProcessId end = get_hostport(address_port, 0);
  vexa_packet<unsigned int>::push(value, end.address);
  vexa_packet<unsigned short>::push(value, end.port);
}

}  // namespace

netmt_2_tr::netmt_2_tr(const refc_obj<i_netmt_transport>& transport)
    : transport_(transport), last_received_(relative_time()) {}

netmt_2_tr::~netmt_2_tr() { disconnect(); }

void netmt_2_tr::send(const netbuf& message) {
  library_lock hold;
  netbuf shared(message, 0, 2147483647);
  if (transport_->send_at_once(shared))
    report_drained();
  else
    drain_owed_ = true;
}

void netmt_2_tr::report_drained() {
  drain_owed_ = false;
  if (reporting_) {
    drained_again_ = true;
    return;
  }
  reporting_ = true;
  do {
    drained_again_ = false;
    const object<rptTransportSink> sink = sink_;
    if (!sink) break;
    try {
      sink->queue_empty();
    } catch (...) {
    }
  } while (drained_again_);
  reporting_ = false;
}

void netmt_2_tr::disconnect() {
  library_lock hold;
  const refc_obj<i_netmt_transport> transport = std::move(transport_);
  transport_.reset();
  const object<rptTransportSink> sink = sink_;
  sink_ = object<rptTransportSink>();
  try {
    transport->disconnect();
  } catch (...) {
  }
  try {
    sink->broken();
  } catch (...) {
  }
}

void netmt_2_tr::set_sink(const object<rptTransportSink>& sink) {
  library_lock hold;
  sink_ = sink;
}

void netmt_2_tr::no_delay() {
  library_lock hold;
  get_tcp_socket_interface(transport_)->set_no_delay(true);
}

int64_t netmt_2_tr::last_received() {
  library_lock hold;
  return last_received_;
}

void netmt_2_tr::ioctl(const std::string& request, std::string& value) {
  library_lock hold;
  std::string fields = request;
  std::string name;
  try {
    vexa_packet<std::string>::pop(fields, name);
  } catch (const exception&) {
    // Not one of ours: the layers below speak plain names.
    name.clear();
  }
  const bool get_dst = name == "get_dst";
  const bool get_src = name == "get_src";
  const bool set_sndbuf = name == "set_sndbuf";
  if (!get_dst && !get_src && !set_sndbuf) {
    transport_->ioctl(request, value);
    return;
  }
  const refc_obj<i_tcp_socket_interface_handle> tcp = get_tcp_socket_interface(transport_);
  if (set_sndbuf) {
    int size = 0;
    vexa_packet<int>::pop(fields, size);
    tcp->set_send_buffer(size);
    return;
  }
  push_ipv4_end(*tcp, get_dst, value);
}

netmt_2_tr::fwdsink::fwdsink(const vexa::executor& executor, const object<netmt_2_tr>& transport)
    : executor_(executor), transport_(transport) {
  g_netmt_sink_counter.fetch_add(1);
}

netmt_2_tr::fwdsink::~fwdsink() {
  try {
    library_lock hold;
    if (transport_) transport_->disconnect();
    transport_ = object<netmt_2_tr>();
  } catch (...) {
  }
  g_netmt_sink_counter.fetch_sub(1);
}

vexa::executor netmt_2_tr::fwdsink::executor() { return executor_; }

void netmt_2_tr::fwdsink::broken(const exception& reason) {
  library_lock hold;
  if (!transport_) return;
  sink_log().log_fmt_s("transport broken: %1%", reason.description());
  const object<netmt_2_tr> transport = transport_;
  transport_ = object<netmt_2_tr>();
  transport->disconnect();
}

void netmt_2_tr::fwdsink::queue_empty() {
  library_lock hold;
  if (!transport_) return;
  const object<netmt_2_tr> transport = transport_;
  // Made on the network thread and passed on here later, the report may
  // have been overtaken by a send made meanwhile: one written at once,
  // which reported itself, or one still waiting, for which another report
  // comes. Checked under the lock that every send holds, so that no send
  // slips in between.
  if (!transport->drain_owed_ || !transport->transport_ || !transport->transport_->drained()) return;
  transport->report_drained();
}

void netmt_2_tr::fwdsink::received(netbuf& data, netmt_packet_handled&) {
  const int64_t now = relative_time();
  library_lock hold;
  if (!transport_) return;
  transport_->last_received_ = now;
  const object<rptTransportSink> sink = transport_->sink_;
  if (sink) sink->received(data);
}

}  // namespace vexa
