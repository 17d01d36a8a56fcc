#include "vexa-rpt/tcp/netmt.h"

#include <deque>
#include <utility>
#include <vector>

namespace vexa {

std::atomic<int32_t> g_netmt_transport_counter{0};
std::atomic<int32_t> g_netmt_sink_counter{0};
std::atomic<int32_t> g_netmt_accept_connection_counter{0};

const std::string i_netmt_obj_base::g_empty_string;

const std::string& i_netmt_obj_base::name() { return g_empty_string; }

const std::string& i_netmt_connect_sink::name() { return g_empty_string; }

void i_netmt_transport::send(netbuf& data) {
  netmt_packet_handled none;
  send(data, none);
}

bool i_netmt_transport::send_at_once(netbuf& data) {
  netmt_packet_handled none;
  return send_at_once(data, none);
}

bool i_netmt_transport::send_at_once(netbuf& data, netmt_packet_handled& handled) {
  send(data, handled);
  return false;
}

bool i_netmt_transport::drained() { return true; }

namespace {

// Filled by the one layer that merges the blocks, before it hands the join
// on; after that only references come and go, so no lock is needed.
class join_packet_handled final : public i_netmt_join_packet_handled {
public:
  join_packet_handled() = default;
  join_packet_handled(const join_packet_handled&) = delete;
  join_packet_handled& operator=(const join_packet_handled&) = delete;

  // Producers may count on the order: the block added first is released
  // first, as if the blocks had been handled one by one.
  ~join_packet_handled() override {
    for (netmt_packet_handled& handled : collected_) handled.reset();
  }

  void add(netmt_packet_handled& handled) override {
    if (handled.empty()) return;
    collected_.push_back(std::move(handled));
  }

private:
  std::vector<netmt_packet_handled> collected_;
};

// Used by one thread at a time: the sender that owns it.
class netmt_queue final : public i_netmt_queue {
public:
  netmt_queue() = default;
  netmt_queue(const netmt_queue&) = delete;
  netmt_queue& operator=(const netmt_queue&) = delete;

  ~netmt_queue() override {
    while (!entries_.empty()) entries_.pop_front();
  }

  void push(netbuf& data, netmt_packet_handled& handled, bool at_back) override {
    entry taken;
    taken.data.swap(data);
    taken.handled.swap(handled);
    bytes_ += taken.data.size();
    if (at_back) {
      entries_.push_back(std::move(taken));
    } else {
      entries_.push_front(std::move(taken));
    }
  }

  bool pop(netbuf& data, netmt_packet_handled& handled, bool from_back) override {
    if (entries_.empty()) return false;
    entry taken = std::move(from_back ? entries_.back() : entries_.front());
    if (from_back) {
      entries_.pop_back();
    } else {
      entries_.pop_front();
    }
    bytes_ -= taken.data.size();
    data.swap(taken.data);
    handled = std::move(taken.handled);
    return true;
  }

  int32_t bytes() override { return bytes_; }
  bool has_packets() override { return !entries_.empty(); }

private:
  struct entry {
    netbuf data;
    netmt_packet_handled handled;
  };

  std::deque<entry> entries_;
  int32_t bytes_ = 0;
};

}  // namespace

refc_obj<i_netmt_join_packet_handled> i_netmt_join_packet_handled::create() {
  return refc_obj<i_netmt_join_packet_handled>(new join_packet_handled);
}

refc_obj<i_netmt_queue> i_netmt_queue::create() { return refc_obj<i_netmt_queue>(new netmt_queue); }

}  // namespace vexa
