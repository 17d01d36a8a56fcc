#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/core/object.h"
#include "base/core/refc.h"
#include "base/net-buffers/netbuf.h"
#include "base/rpc/rpt_transport.h"
#include "base/threads/locks.h"
#include "carrier_harness.h"
#include "vexa-conn-quorlumvar/rpt_channel.h"
#include "vexa-conn-quorlumvar/rpt_safe_channel.h"
#include "vexa-rpt/relay-mux/rpt_netmt.h"
#include "vexa-rpt/tcp/netmt.h"
#include "vexa-rpt/tcp/tcp.h"

// Carriers over loopback TCP: the client's factory connects to a listener
// on 127.0.0.1, the desk's factory takes the connections it accepts, each
// through the relay glue that turns a network connection into an
// rptTransport delivering on a queued executor.

namespace tcp_carrier {

// Stands between the glue's transport and the rptChannel on it: holds what
// arrives until the channel is attached (the desk's factory may be asked
// after the client has sent), and lets the test cut the connection so that
// both ends hear broken. Guarded by the library lock, which the glue holds
// for every delivery.
class relay_sink : public rptTransportSink {
public:
  void attach(const vexa::object<rptTransportSink>& channel) {
    vexa::library_lock lock;
    if (ended_) {
      if (broken_held_) channel->broken();
      return;
    }
    channel_ = channel;
    for (const netbuf& bytes : held_) channel_->received(bytes);
    held_.clear();
  }
  // Tells the channel broken once; nothing is handed on afterwards.
  void cut() { broken(); }

  void received(const netbuf& bytes) override {
    vexa::library_lock lock;
    if (ended_) return;
    if (channel_)
      channel_->received(bytes);
    else
      held_.push_back(bytes);
  }
  void broken() override {
    vexa::library_lock lock;
    if (ended_) return;
    ended_ = true;
    broken_held_ = !channel_;
    const vexa::object<rptTransportSink> channel = channel_;
    channel_ = {};
    held_.clear();
    if (channel) channel->broken();
  }
  void queue_empty() override {
    vexa::library_lock lock;
    if (channel_) channel_->queue_empty();
  }

private:
  vexa::object<rptTransportSink> channel_;
  std::deque<netbuf> held_;
  bool ended_ = false;
  bool broken_held_ = false;
};

// One end of a connection as the tests see it.
struct end {
  vexa::object<rptTransport> transport;
  vexa::object<relay_sink> relay;
};

inline end glue_end(const vexa::refc_obj<vexa::rpt_netmt_connect_sink>& glue, const vexa::object<relay_sink>& relay) {
  return {glue->get_transport(), relay};
}

// The listener and the record of every connection, in order.
class board : public vexa::i_netmt_accept_connection {
public:
  board() {
    listener_ = vexa::i_tcp_listener::create(vexa::refc_obj<vexa::i_netmt_accept_connection>(this), 0, "127.0.0.1");
    std::vector<vexa::tcp_port_type> ports;
    listener_->get_port_type(ports);
    port_ = ports.at(0).port;
  }
  // Stops accepting and cuts every connection still open.
  void close() {
    std::vector<end> ends;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
      ends = client_ends_;
      ends.insert(ends.end(), desk_ends_.begin(), desk_ends_.end());
      ends.insert(ends.end(), accepted_.begin(), accepted_.end());
    }
    listener_ = {};
    for (end& e : ends) {
      e.relay->cut();
      e.transport->disconnect();
    }
  }

  // The client's side: connects and waits for the connection.
  end connect() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) throw vexa::exception::function("connect");
    }
    const auto glue = vexa::rpt_netmt_connect_sink::create("client carrier", {vexa::conn_pool_next_queued()});
    const vexa::object<relay_sink> relay(new relay_sink);
    vexa::tcp_connect(glue->get_connect_sink(vexa::object<rptTransportSink>(relay.get())), "127.0.0.1", port_);
    const end e = glue_end(glue, relay);
    std::lock_guard<std::mutex> lock(mutex_);
    client_ends_.push_back(e);
    changed_.notify_all();
    return e;
  }
  // The desk's side: the next accepted connection, once there is one.
  end take_accepted() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || !accepted_.empty(); });
    if (closed_) throw vexa::exception::function("take_accepted");
    const end e = accepted_.front();
    accepted_.pop_front();
    desk_ends_.push_back(e);
    changed_.notify_all();
    return e;
  }

  // Waits until both sides hold the newest connection, then cuts it.
  void cut_newest() {
    end client_end;
    end desk_end;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return !client_ends_.empty() && client_ends_.size() == desk_ends_.size(); });
      client_end = client_ends_.back();
      desk_end = desk_ends_.back();
    }
    for (end* e : {&client_end, &desk_end}) {
      e->relay->cut();
      e->transport->disconnect();
    }
  }
  size_t taken(int side) {
    std::lock_guard<std::mutex> lock(mutex_);
    return side == carrier_harness::client ? client_ends_.size() : desk_ends_.size();
  }

  void accepted(const vexa::refc_obj<vexa::i_netmt_transport>& transport, vexa::refc_obj<vexa::i_netmt_sink>& sink) override {
    const auto glue = vexa::rpt_netmt_connect_sink::create("desk carrier", {vexa::conn_pool_next_queued()});
    const vexa::object<relay_sink> relay(new relay_sink);
    glue->get_connect_sink(vexa::object<rptTransportSink>(relay.get()))->accepted(transport, sink);
    const end e = glue_end(glue, relay);
    std::lock_guard<std::mutex> lock(mutex_);
    accepted_.push_back(e);
    changed_.notify_all();
  }

private:
  vexa::refc_obj<vexa::i_tcp_listener> listener_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<end> accepted_;
  std::vector<end> client_ends_;
  std::vector<end> desk_ends_;
  bool closed_ = false;
};

// Starts an rptChannel for the sink over the side's next TCP connection.
class factory : public vexa::rptChannelFactory {
public:
  factory(const vexa::refc_obj<board>& carriers, int side) : board_(carriers), side_(side) {}

  vexa::object<vexa::rptChannel> get_channel(const vexa::object<vexa::rptChannelSink>& sink) override {
    const vexa::object<vexa::rptChannel> channel(new vexa::rptChannel(sink));
    const end e = side_ == carrier_harness::client ? board_->connect() : board_->take_accepted();
    e.relay->attach(vexa::object<rptTransportSink>(channel.get()));
    channel->start(e.transport);
    return channel;
  }

private:
  const vexa::refc_obj<board> board_;
  const int side_;
};

}  // namespace tcp_carrier
