#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/core/exception.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "base/threads/time.h"
#include "common/plugin-host/plugin_translator.h"
#include "flags/item.h"
#include "port_forward/connect_check.h"
#include "rule_fields.h"
#include "tunnel_core.h"
#include "vexa-rpt/tcp/netmt_timeout.h"
#include "vexa-rpt/tcp/tcp_settings.h"

namespace quor_port_forward {
namespace {

const flag::item g_expose_tunnels("2018-09-28 QUORLUMVAR-5149 expose active tunnels in state", false);

// Ids of one side never meet the other side's: the accepting side picks
// them, the desk even, the client odd.
std::atomic<uint64_t> g_connection_ids{0};
std::atomic<int32_t> g_connection_names{0};
// The state shows an ack queue at most this often, however often its
// acknowledgements come.
constexpr int64_t k_publish_ms = 300;
constexpr int64_t k_connect_timeout_ms = 20000;

std::string id_name(uint64_t id) { return "c_" + std::to_string(id); }

// Bytes written to a local socket for a peer that does not acknowledge:
// counted until the network layer wrote them.
class write_mark final : public vexa::refc_obj_class {
public:
  write_mark(std::shared_ptr<std::atomic<int64_t>> outstanding, int64_t size)
      : outstanding_(std::move(outstanding)), size_(size) {
    *outstanding_ += size_;
  }
  ~write_mark() override { *outstanding_ -= size_; }

private:
  const std::shared_ptr<std::atomic<int64_t>> outstanding_;
  const int64_t size_;
};

// One local TCP connection of a tunnel: what it reads goes to the peer as
// "r", and its end closes the id on both sides. The end of what it reads
// is a half close: the peer hears "close", which ends only its local
// connection's sending side, and the answer still comes back on the id.
class connection final : public vexa::i_netmt_half_close_sink {
public:
  connection(vexa::refc_obj<common> core, uint64_t id, bool stop_session_on_close,
             vexa::refc_obj<common::pf_packets> queue, vexa::refc_obj<common::ack_hold> held)
      : name_(core->name.substr(0, core->name.size() - 1) + ".PFC." + std::to_string(g_connection_names++) + " "),
        log_("connection", true, &name_),
        core_(std::move(core)),
        id_(id),
        stop_session_on_close_(stop_session_on_close),
        queue_(std::move(queue)),
        held_(std::move(held)),
        acks_(core_->peer_uses_acks) {
    ++g_connection_counter;
    log_.log(log_line("%1% created with acks: %2%", id_name(id_), acks_ ? "1" : "0"));
  }
  ~connection() override { --g_connection_counter; }

  const std::string& name() override { return name_; }

  void broken(const vexa::exception& reason) override {
    const vexa::refc_obj<common> core = std::move(core_);
    log_.log(log_line("local %1% broken: %2% received: %3%", std::to_string(id_), reason.description(),
                      std::to_string(received_)));
    if (!core) return;
    core->remove_ack_queue(id_);
    core->close_connection(id_, false);
    queue_->acknowledge(std::numeric_limits<uint64_t>::max());
    if (!input_ended_) core->send_close(id_, reason.description());
    if (stop_session_on_close_) core->post_stop_session();
  }

  // The local program sends nothing more, and may still wait for its
  // answer. The reason is the one a full end gives, as peers have always
  // heard it.
  void input_ended() override {
    log_.log(log_line("local %1% input ended, received: %2%", std::to_string(id_), std::to_string(received_)));
    if (!core_) return;
    input_ended_ = true;
    core_->send_close(id_, "remote closed");
  }

  void received(netbuf& data, vexa::netmt_packet_handled& handled) override {
    if (!core_) return;
    received_ += static_cast<uint64_t>(data.size());
    // Holding the handle keeps the bytes unhandled for the network layer
    // until the peer has written them: that is the flow control.
    if (acks_) queue_->add(data.size(), std::move(handled));
    vexa_packet<unsigned long long>::push(data, id_);
    vexa_packet<std::string>::push(data, "r");
    core_->send(data);
    held_->answered(*core_);
  }

  void queue_empty() override {}

private:
  const std::string name_;
  const vexa::errlog log_;
  vexa::refc_obj<common> core_;  // until broken
  const uint64_t id_;
  const bool stop_session_on_close_;
  uint64_t received_ = 0;
  // "close" went to the peer at the end of the input.
  bool input_ended_ = false;
  const vexa::refc_obj<common::pf_packets> queue_;
  // The acknowledgements of what the peer sent this id, to go after our
  // next packet.
  const vexa::refc_obj<common::ack_hold> held_;
  const bool acks_;
};

}  // namespace

// --- relayed transports

common::pf_transport::pf_transport(const std::string& core_name, uint64_t id)
    : id(id), acks(new ack_hold(id)), name_(core_name), log_("pf", true, &name_) {}

common::pf_transport::~pf_transport() {
  log_.log(log_line("closed id: %1% sent: %2%", std::to_string(id), std::to_string(written)));
  if (!local) return;
  try {
    std::string value;
    local->ioctl("tcpip::tcp::close_write", value);
  } catch (const vexa::exception&) {
  }
  if (graceful) return;
  try {
    local->disconnect();
  } catch (const vexa::exception&) {
  }
}

// --- ack queues

common::pf_packets::pf_packets(uint64_t id, plugin_abi::state_ref cn) : name(id_name(id)), cn_(std::move(cn)) {}

common::pf_packets::~pf_packets() {
  packets_.clear();
  try {
    if (cn_) cn_.ifc()->clear(xapi_in<std::string>::local(), &name);
  } catch (const vexa::exception&) {
  }
}

void common::pf_packets::add(int size, vexa::netmt_packet_handled handled) {
  {
    const vexa::rec_lock hold(mutex_);
    packets_[next_++] = packet{size, std::move(handled)};
    queued_bytes_ += size;
  }
  schedule_publish();
}

void common::pf_packets::acknowledge(uint64_t count) {
  std::map<uint64_t, packet> released;
  {
    const vexa::rec_lock hold(mutex_);
    while (count > 0 && !packets_.empty()) {
      auto oldest = packets_.begin();
      queued_bytes_ -= oldest->second.size;
      released.insert(packets_.extract(oldest));
      --count;
    }
  }
  // The holders go outside the lock: the network layer may read at once.
  released.clear();
  schedule_publish();
}

void common::pf_packets::schedule_publish() {
  {
    const vexa::rec_lock hold(mutex_);
    if (publish_scheduled_) return;
    publish_scheduled_ = true;
  }
  const vexa::refc_obj<pf_packets> self(this);
  try {
    vexa::schedule_task(vexa::relative_time() + k_publish_ms, vexa::stt_absolute, true,
                        vexa::runnable_of([self] { self->publish(); }));
  } catch (const vexa::exception&) {
    const vexa::rec_lock hold(mutex_);
    publish_scheduled_ = false;
  }
}

void common::pf_packets::publish() {
  long long count = 0;
  long long bytes = 0;
  {
    const vexa::rec_lock hold(mutex_);
    count = static_cast<long long>(packets_.size());
    bytes = queued_bytes_;
    publish_scheduled_ = false;
  }
  try {
    plugin::state_set(cn_, name + ".q_packets", number_value(count));
    plugin::state_set(cn_, name + ".q_bytes", number_value(bytes));
  } catch (const vexa::exception&) {
  }
}

// --- acknowledgements

common::pf_ack::pf_ack(vexa::refc_obj<common> core, vexa::refc_obj<ack_hold> hold, uint64_t count, int64_t bytes)
    : core_(std::move(core)), hold_(std::move(hold)), count_(count), bytes_(bytes) {}

common::pf_ack::~pf_ack() {
  try {
    hold_->written(core_, count_, bytes_);
  } catch (...) {
  }
}

vexa::netmt_packet_handled ack_handle(const vexa::refc_obj<common>& core, const common::pf_transport& relayed,
                                      uint64_t count, int64_t bytes) {
  return vexa::netmt_packet_handled(vexa::refc_voidp::of(new common::pf_ack(core, relayed.acks, count, bytes)));
}

void common::ack_hold::written(const vexa::refc_obj<common>& core, uint64_t count, int64_t bytes) {
  bool send_now = false;
  bool start_timer = false;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    count_ += count;
    bytes_ += bytes;
    holding_ = true;
    if (bytes_ >= k_ack_hold_bytes) {
      send_now = true;
    } else if (!timing_) {
      timing_ = true;
      start_timer = true;
    }
  }
  if (send_now) send_held(*core);
  if (!start_timer) return;
  // One timer at a time: what comes in while it runs waits at most as long.
  const vexa::refc_obj<ack_hold> self(this);
  try {
    vexa::schedule_task(vexa::relative_time() + k_ack_hold_ms, vexa::stt_absolute, true,
                        vexa::runnable_of([self, core] { self->hold_expired(*core); }));
  } catch (const vexa::exception&) {
    hold_expired(*core);
  }
}

void common::ack_hold::answered(common& core) {
  if (holding_) send_held(core);
}

void common::ack_hold::hold_expired(common& core) {
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    timing_ = false;
  }
  send_held(core);
}

void common::ack_hold::send_held(common& core) {
  uint64_t count = 0;
  {
    const std::lock_guard<std::mutex> hold(mutex_);
    count = count_;
    count_ = 0;
    bytes_ = 0;
    holding_ = false;
  }
  if (count > 0) core.send_ack(id_, count);
}

// --- the core's connection tables

uint64_t common::next_connection_id() const { return (g_connection_ids += 2) + (desk ? 0 : 1); }

vexa::refc_obj<common::pf_transport> common::prepare_transport(uint64_t id) {
  vexa::refc_obj<pf_transport> made;
  {
    const vexa::rec_lock hold(mutex);
    if (released_ || transports_.count(id)) throw vexa::exception("prepare_transport");
    made = vexa::refc_obj<pf_transport>(new pf_transport(name, id));
    transports_[id] = made;
  }
  set_connection_status(id, "prepared");
  return made;
}

vexa::refc_obj<common::pf_transport> common::transport_of(uint64_t id) {
  const vexa::rec_lock hold(mutex);
  const auto found = transports_.find(id);
  return found == transports_.end() ? vexa::refc_obj<pf_transport>() : found->second;
}

void common::close_connection(uint64_t id, bool graceful) {
  vexa::refc_obj<pf_transport> relayed;
  vexa::refc_obj<vexa::i_netmt_transport> local;
  {
    const vexa::rec_lock hold(mutex);
    const auto found = transports_.find(id);
    if (found == transports_.end()) return;
    relayed = std::move(found->second);
    transports_.erase(found);
    local = relayed->local;
    // What the peer sent before its end is still written out, also once a
    // connection still being made is up; the local program ends the
    // connection once it has read it.
    relayed->graceful = graceful;
    if (!graceful) relayed->pending.clear();
    if (graceful && local) closing_[id] = local;
  }
  log.log(log_line("closing: %1%", std::to_string(id)));
  if (local && !graceful) {
    try {
      local->disconnect();
    } catch (const vexa::exception&) {
    }
  }
  set_connection_status(id, "stopped");
}

void common::keep_closing(uint64_t id, const vexa::refc_obj<vexa::i_netmt_transport>& local) {
  const vexa::rec_lock hold(mutex);
  closing_[id] = local;
}

void common::send_close(uint64_t id, const std::string& reason) {
  log.log(log_line("sending %1% closed: %2%", std::to_string(id), reason));
  netbuf packet;
  if (!reason.empty()) vexa_packet<std::string>::push(packet, reason);
  vexa_packet<unsigned long long>::push(packet, id);
  vexa_packet<std::string>::push(packet, "close");
  send(packet);
}

void common::send_ack(uint64_t id, uint64_t count) {
  netbuf packet;
  vexa_packet<unsigned long long>::push(packet, count);
  vexa_packet<unsigned long long>::push(packet, id);
  vexa_packet<std::string>::push(packet, "a");
  send(packet);
}

void common::set_connection_status(uint64_t id, const std::string& status) {
  post([id, status](common& core) { plugin::state_set(core.state(), "cn." + id_name(id) + ".status", text_value(status)); });
}

vexa::refc_obj<common::pf_packets> common::add_ack_queue(uint64_t id) {
  const vexa::refc_obj<pf_packets> queue(new pf_packets(id, plugin_abi::state_ref(state_.child("cn"))));
  const vexa::rec_lock hold(mutex);
  ack_queues_[id] = queue;
  return queue;
}

void common::remove_ack_queue(uint64_t id) {
  vexa::refc_obj<pf_packets> queue;
  vexa::refc_obj<vexa::i_netmt_transport> closing;
  {
    const vexa::rec_lock hold(mutex);
    const auto found = ack_queues_.find(id);
    if (found != ack_queues_.end()) {
      queue = std::move(found->second);
      ack_queues_.erase(found);
    }
    const auto lingering = closing_.find(id);
    if (lingering != closing_.end()) {
      closing = std::move(lingering->second);
      closing_.erase(lingering);
    }
  }
}

void common::relay(uint64_t id, netbuf& data) {
  vexa::refc_obj<pf_transport> relayed;
  vexa::refc_obj<vexa::i_netmt_transport> local;
  bool overflow = false;
  {
    const vexa::rec_lock hold(mutex);
    const auto found = transports_.find(id);
    if (found == transports_.end()) throw vexa::exception("packet_relay");
    relayed = found->second;
    relayed->written += static_cast<uint64_t>(data.size());
    local = relayed->local;
    if (!local) {
      // Before the connection is up the peer is not held back by the
      // network layer, so what waits here is bounded.
      if (relayed->pending.size() > k_unhandled_limit) {
        overflow = true;
      } else {
        relayed->pending.append_move(data);
        ++relayed->pending_count;
      }
    }
  }
  if (overflow) {
    close_connection(id, false);
    send_close(id, "too much data before the connection was made");
    return;
  }
  if (!local) return;
  vexa::netmt_packet_handled handled;
  if (peer_uses_acks) {
    handled = ack_handle(vexa::refc_obj<common>(this), *relayed, 1, data.size());
  } else {
    if (*relayed->unacked_bytes > k_unacked_write_limit) {
      close_connection(id, false);
      send_close(id, "too much data waits to be written");
      return;
    }
    handled = vexa::netmt_packet_handled(vexa::refc_voidp::of(new write_mark(relayed->unacked_bytes, data.size())));
  }
  // Written on this thread when nothing waits ahead: a round trip then
  // does not wait for the local connection's event thread to wake, and
  // the acknowledgement leaves here once the bytes are out.
  local->send_at_once(data, handled);
}

void common::acknowledged(uint64_t id, uint64_t count) {
  vexa::refc_obj<pf_packets> queue;
  {
    const vexa::rec_lock hold(mutex);
    const auto found = ack_queues_.find(id);
    if (found == ack_queues_.end()) throw vexa::exception("packets_ack");
    queue = found->second;
  }
  queue->acknowledge(count);
}

void common::connect_to(uint64_t id, const std::string& requested, int port) {
  const std::string address = connect_address(requested);
  try {
    check_connect({connect, allow_remote_address}, setting("port_forward.connect_filter"), address, port);
    log.log(log_line("starting new connection id:%3% %1%:%2% ...", address, std::to_string(port), std::to_string(id)));
    vexa::refc_obj<pf_transport> prepared = prepare_transport(id);
    const vexa::refc_obj<vexa::i_netmt_connect_sink> sink(
        new connector(vexa::refc_obj<common>(this), id, -1, "", "", std::move(prepared), {}));
    vexa::tcp_connect(vexa::create_netmt_connect_timeout(vexa::scheduler_pool(), sink, k_connect_timeout_ms), address,
                      port);
  } catch (const vexa::exception& error) {
    log.log(log_line("cannot connect err: %1%, addr: %2%:%3%", error.description(), address, std::to_string(port)));
    send_close(id, error.description());
  }
}

// --- accepting and connecting

connector::connector(vexa::refc_obj<common> core, uint64_t id, int64_t times, std::string rule_name, std::string hash,
                     vexa::refc_obj<common::pf_transport> prepared, target to)
    : core_(std::move(core)),
      id_(id),
      times_(times),
      rule_name_(std::move(rule_name)),
      hash_(std::move(hash)),
      prepared_(std::move(prepared)),
      target_(std::move(to)),
      log_("connector", true, &rule_name_) {
  ++g_connector_counter;
}

connector::~connector() { --g_connector_counter; }

void connector::failed(const vexa::exception& reason) {
  log_.log(log_line("error: %1%", reason.description()));
  {
    const vexa::rec_lock hold(mutex_);
    prepared_.reset();
  }
  core_->close_connection(id_, false);
  core_->send_close(id_, reason.description());
}

void connector::accepted(const vexa::refc_obj<vexa::i_netmt_transport>& transport,
                         vexa::refc_obj<vexa::i_netmt_sink>& sink) {
  const bool accepting = id_ == 0;
  uint64_t id = id_;
  int64_t remaining = 0;
  vexa::refc_obj<connection> made;
  try {
    vexa::refc_obj<common::pf_transport> relayed;
    {
      const vexa::rec_lock hold(mutex_);
      relayed = std::move(prepared_);
      remaining = times_;
    }
    const vexa::refc_obj<vexa::i_tcp_socket_interface_handle> socket = vexa::get_tcp_socket_interface(transport);
    std::string peer_address;
    std::string peer;
    int peer_port = 0;
    socket->get_remote_address(&peer_address, &peer_port, &peer);
    log_.log(log_line("id %1% %2% remote: %3%", std::to_string(id), accepting ? "accepted" : "connected", peer));
    if (remaining == 0) throw vexa::exception("new_connection");

    if (!core_->allow_remote_address && connect_address(peer_address) != "localhost") {
      log_.log("remote hosts are disabled");
      transport->disconnect();
      if (!accepting) {
        log_.log("bug in connect code!");
        core_->close_connection(id, false);
        core_->send_close(id, "not localhost");
      }
      return;
    }
    if (accepting && !core_->listen_filter_passes(peer_address, peer_port, target_.address, target_.port)) {
      log_.log("listen filters dont match");
      transport->disconnect();
      return;
    }
    {
      const vexa::rec_lock hold(mutex_);
      if (times_ != -1) --times_;
      remaining = times_;
    }
    if (accepting) {
      id = core_->next_connection_id();
      relayed = core_->prepare_transport(id);
      log_.log(log_line("new id: %1%", std::to_string(id)));
    }

    // An outgoing connection whose time-out ended it meanwhile.
    if (!relayed) throw vexa::exception("start_transport");
    const bool acks = core_->peer_uses_acks;
    const vexa::refc_obj<common::pf_packets> queue = core_->add_ack_queue(id);
    made = vexa::refc_obj<connection>(new connection(core_, id, stop_on_close_ && remaining < 1, queue, relayed->acks));
    sink = made;

    if (g_expose_tunnels.enabled()) {
      const plugin_abi::state_ref state = core_->state();
      const std::string key = "cn." + id_name(id);
      plugin::state_set(state, key + ".remote.address", text_value(peer_address));
      plugin::state_set(state, key + ".remote.port", number_value(peer_port));
      if (!hash_.empty()) plugin::state_set(state, key + ".hash", text_value(hash_));
    }
    if (acks) {
      socket->set_max_unhandled(k_unhandled_limit);
      log_.log(log_line("queue size: %1%", std::to_string(k_unhandled_limit)));
    }

    log_.log(log_line("id: %1% starting ...", std::to_string(id)));
    if (core_->transport_of(id) && !core_->released()) core_->set_connection_status(id, "connected");
    // What the peer relayed before the connection was up goes first, in
    // one piece; then later "r" data goes straight to the connection.
    for (;;) {
      netbuf pending;
      uint64_t count = 0;
      {
        const vexa::rec_lock hold(core_->mutex);
        // A close from either side may have ended the id meanwhile; after
        // the peer's own close what it sent before still goes out.
        const bool closed = core_->transport_of(id).raw() != relayed.raw();
        if (closed && !relayed->graceful) throw vexa::exception("start_transport");
        if (relayed->pending.empty()) {
          if (core_->released()) throw vexa::exception("start_transport");
          relayed->local = transport;
          if (closed) core_->keep_closing(id, transport);
          break;
        }
        pending.append_move(relayed->pending);
        count = relayed->pending_count;
        relayed->pending_count = 0;
      }
      vexa::netmt_packet_handled handled;
      if (acks) handled = ack_handle(core_, *relayed, count, static_cast<int64_t>(pending.size()));
      transport->send(pending, handled);
    }

    if (!accepting) {
      std::string message =
          plugin::get_translator()->translate("port_forward", "[output=html]connected to <_arg _T=\"addr\">__addr__</_arg>");
      const size_t at = message.find("__addr__");
      if (at != std::string::npos) message.replace(at, 8, peer);
      core_->chat_append({{"text", message}});
    } else {
      netbuf packet;
      vexa_packet<int>::push(packet, target_.port);
      vexa_packet<std::string>::push(packet, target_.address);
      vexa_packet<unsigned long long>::push(packet, id);
      vexa_packet<std::string>::push(packet, "connect");
      core_->send(packet);
    }
    if (accepting && remaining == 0) core_->post_stop_listening(rule_name_, "times is zero");
  } catch (const std::exception& error) {
    const auto* ours = dynamic_cast<const vexa::exception*>(&error);
    const std::string reason = ours ? ours->description() : "NA";
    log_.log(log_line("failed to make new connection: %1%", reason));
    if (made) {
      made->broken(vexa::exception(reason));
      sink.reset();
    }
    try {
      transport->disconnect();
    } catch (const vexa::exception&) {
    }
    if (id != 0) core_->close_connection(id, false);
    if (!accepting) core_->send_close(id, reason);
    if (accepting && remaining == 0) core_->post_stop_listening(rule_name_, "times is zero");
  }
}

}  // namespace quor_port_forward
