#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/core/refc.h"
#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "engine_standins.h"
#include "filexfer/counters.h"
#include "filexfer/engine_seams.h"
#include "filexfer/sending_run.h"
#include "filexfer/transfer_impl.h"
#include "filexfer/wire.h"
#include "ft_sides.h"

// One side's transfer runs, with the peer played by the test: meters whose
// rate and delays the test sets, a recording audit, handlers on the
// session's state that note their calls, and a peer that may answer every
// header and every chunk that asks, as a receiver does.

namespace run_harness {

// length bytes of a fixed pseudo-random sequence, the same for a seed.
inline std::string random_bytes(size_t length, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(length, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// What every meter of the test is told, and what they answer.
struct meter_board {
  std::mutex mutex;
  std::condition_variable changed;
  double rate = 0;
  // Delays handed out one per question, then 0.
  std::deque<int64_t> delays;
  std::vector<std::string> notes;

  void note(const std::string& text) {
    {
      const std::lock_guard<std::mutex> hold(mutex);
      notes.push_back(text);
    }
    changed.notify_all();
  }
  bool wait_note(const std::string& text) {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, std::chrono::seconds(60), [&] {
      for (const std::string& line : notes) {
        if (line == text) return true;
      }
      return false;
    });
  }
  std::vector<std::string> snapshot() {
    const std::lock_guard<std::mutex> hold(mutex);
    return notes;
  }
};

class meter_standin final : public ft_impl::speed_meter {
public:
  explicit meter_standin(meter_board& board) : board_(board) {}
  void add_sent(int64_t, bool) override {}
  void add_received(int64_t) override {}
  void close_window() override {}
  double throughput() override {
    const std::lock_guard<std::mutex> hold(board_.mutex);
    return board_.rate;
  }
  void add_idle(int64_t ms) override { board_.note("idle " + std::to_string(ms)); }
  int64_t delay_ms(double target) override {
    int64_t delay = 0;
    {
      const std::lock_guard<std::mutex> hold(board_.mutex);
      if (!board_.delays.empty()) {
        delay = board_.delays.front();
        board_.delays.pop_front();
      }
    }
    board_.note("delay for " + std::to_string(static_cast<int64_t>(target)));
    return delay;
  }
  void drop_old() override {}

private:
  meter_board& board_;
};

// Notes every call of the handlers it was given and answers each from a
// table (null for a name without a row); names in held are never answered
// until answer_held.
class recording_handlers final : public plugin::state_callback_proxy {
public:
  vexa::fut<quorjson::element> handle_callback_ex(const std::string& name, const quorjson::element& argument) override {
    vexa::fut<quorjson::element> answer;
    quorjson::element value;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      calls_.push_back(name + " " + argument.to_javascript());
      if (held_.count(name) != 0) {
        kept_.push_back(answer);
        return answer;
      }
      const auto row = rows_.find(name);
      if (row != rows_.end()) value = row->second;
    }
    // Outside the lock: what waits on the answer may call in again.
    answer.set(value);
    return answer;
  }
  // The answer to name from now on, as json.
  void set(const std::string& name, const std::string& json) {
    quorjson::element value;
    quorjson::element::parse_json(value, json.data(), static_cast<int32_t>(json.size()));
    const std::lock_guard<std::mutex> hold(mutex_);
    rows_[name] = value;
  }
  void hold(const std::string& name) {
    const std::lock_guard<std::mutex> hold(mutex_);
    held_.insert(name);
  }
  std::vector<std::string> calls() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
  }
  // The calls of one handler, their arguments as text.
  std::vector<std::string> calls(const std::string& name) {
    std::vector<std::string> out;
    const std::lock_guard<std::mutex> hold(mutex_);
    for (const std::string& call : calls_) {
      if (call.rfind(name + " ", 0) == 0) out.push_back(call.substr(name.size() + 1));
    }
    return out;
  }
  // Gives the answers that were held back, late: a future never set is
  // never freed.
  void answer_held() {
    std::vector<vexa::fut<quorjson::element>> kept;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      kept.swap(kept_);
    }
    for (auto& answer : kept) answer.set(quorjson::element());
  }

private:
  std::mutex mutex_;
  std::map<std::string, quorjson::element> rows_;
  std::vector<std::string> calls_;
  std::set<std::string> held_;
  std::vector<vexa::fut<quorjson::element>> kept_;
};

// The packet's type, id and body, as the dispatcher splits it.
struct split_packet {
  int64_t type = -1;
  std::string id;
  netbuf body;
};

inline split_packet split(const std::string& bytes) {
  split_packet out;
  out.body.append(bytes.data(), static_cast<int32_t>(bytes.size()));
  long long type = 0;
  vexa_packet<long long>::pop(out.body, type);
  vexa_packet<std::string>::pop(out.body, out.id);
  out.type = type;
  return out;
}

// The peer's end of the side's socket: answers as a receiver while
// answering is on.
class peer final : public plugin_abi::socket_sink {
public:
  void add_ref() override { refs_.fetch_add(1); }
  void release() override {
    if (refs_.fetch_sub(1) == 1) delete this;
  }
  int32_t version() override { return 1; }
  void stop() override {}
  void start() override {}
  void reserved() override {}
  int32_t local_message(void*) override { return 0; }
  int32_t received(void* buffer) override {
    const netbuf bytes(buffer, true);
    if (!answering) return 0;
    const split_packet packet = split(bytes.to_string());
    bool asks = packet.type == ft::wire::k_file_header;
    if (packet.type == ft::wire::k_data_chunk) {
      netbuf body = packet.body;
      vexa_packet<bool>::pop(body, asks);
    }
    if (asks && run) run->received(ft::wire::k_ack, split(ft::wire::write_ack(packet.id, 0).to_string()).body);
    return 0;
  }

  std::atomic<bool> answering{false};
  vexa::refc_obj<ft_impl::transfer_impl> run;

private:
  ~peer() = default;
  std::atomic<int32_t> refs_{0};
};

class harness {
public:
  explicit harness(bool client = false) : side_(client) {
    ft::engine_seams seams;
    seams.make_audit = [this](plugin_abi::audit_ifc*, const vexa::refc_obj<ft_common::v4_impl>&) {
      return vexa::refc_obj<ft_audit::audit_ifc>(new engine_standins::recording_audit(audit, 2));
    };
    seams.make_speed_meter = [this] { return std::make_unique<meter_standin>(meters); };
    ft::install_engine_seams(std::move(seams));
    side_.open();
    side_.transport().link(peer_.raw());
    root_handlers_->m_node = side_.root();
    for (const char* name : {"transfer_completed_notify", "message.async"}) root_handlers_->state_callback_add(name);
    node_handlers_->m_node = side_.node();
    node_handlers_->state_callback_add("transfer_done_saved_");
  }
  // The connection's end cancels what still runs; every run made here is
  // gone before the meters and the audit they use.
  ~harness() {
    peer_->run = {};
    node_handlers_->answer_held();
    side_.stop();
    EXPECT_TRUE(ft_sides::eventually([&] { return ft::counters::transfer_impl == runs_before_; }));
    root_handlers_->state_callback_clear();
    node_handlers_->state_callback_clear();
    ft::install_engine_seams({});
  }
  harness(const harness&) = delete;
  harness& operator=(const harness&) = delete;

  // A run of this side, registered as the dispatcher registers it; the
  // peer answers it.
  vexa::refc_obj<ft_impl::transfer_impl> make_run() {
    vexa::refc_obj<ft::transfer_session> session(&side_.transfer_session());
    vexa::refc_obj<ft_impl::transfer_impl> run(new ft_impl::transfer_impl(session));
    peer_->run = run;
    return run;
  }
  void start(const vexa::refc_obj<ft_impl::transfer_impl>& run, ft_impl::transfer_impl::start_args args) {
    run->start(args);
    side_.transfer_session().add_transfer(vexa::refc_obj<ft::transfer_ifc>(run.raw()));
  }
  // A packet as the peer sends it, to the table's entry of key as the
  // dispatcher hands it over.
  void dispatch(const std::string& key, const netbuf& packet) {
    const split_packet split_up = split(packet.to_string());
    const vexa::refc_obj<ft::transfer_ifc> entry = side_.transfer_session().find_transfer(key);
    if (split_up.type == ft::wire::k_saved_report) {
      entry->saved_report(split_up.body);
    } else {
      entry->received(split_up.type, split_up.body);
    }
  }
  // A packet as the peer sends it, through the run's receive.
  static void deliver(const vexa::refc_obj<ft_impl::transfer_impl>& run, const netbuf& packet) {
    const split_packet split_up = split(packet.to_string());
    run->received(split_up.type, split_up.body);
  }
  // Runs work on the run's executor and waits for it.
  static void on_run(const vexa::refc_obj<ft_impl::transfer_impl>& run, const std::function<void()>& work) {
    std::promise<void> done;
    run->post([&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  }
  // A value of the run's node as text ("" when missing).
  std::string state(const vexa::refc_obj<ft_impl::transfer_impl>& run, const std::string& path) {
    const quorjson::element value = side_.node().get(run->state_id() + "." + path);
    if (const long long* number = value.c_number()) return std::to_string(*number);
    return value.to_stdstring();
  }
  bool wait_state(const vexa::refc_obj<ft_impl::transfer_impl>& run, const std::string& path,
                  const std::string& value) {
    return ft_sides::eventually([&] { return state(run, path) == value; });
  }
  // The packets sent so far, split.
  std::vector<split_packet> sent() {
    std::vector<split_packet> out;
    for (const std::string& bytes : side_.transport().sent()) out.push_back(split(bytes));
    return out;
  }
  bool wait_sent(size_t count) { return side_.transport().wait_sent(count); }
  // The sent packets as a file of (4-byte little-endian length, bytes).
  void dump_sent(const std::string& path) {
    std::ofstream out(path, std::ios::binary);
    for (const std::string& bytes : side_.transport().sent()) {
      const uint32_t length = static_cast<uint32_t>(bytes.size());
      const char prefix[4] = {static_cast<char>(length), static_cast<char>(length >> 8),
                              static_cast<char>(length >> 16), static_cast<char>(length >> 24)};
      out.write(prefix, 4);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
  }

  ft_sides::side& side() { return side_; }
  ft::transfer_session& session() { return side_.transfer_session(); }
  // Handlers on the session's state and on the plug-in's node.
  recording_handlers& root_handlers() { return *root_handlers_; }
  recording_handlers& node_handlers() { return *node_handlers_; }
  void answer(bool on) { peer_->answering = on; }

  meter_board meters;
  engine_standins::notes audit;

private:
  const int32_t runs_before_ = ft::counters::transfer_impl;
  ft_sides::side side_;
  vexa_abi::refc_obj<peer> peer_{new peer};
  vexa::refc_obj<recording_handlers> root_handlers_{new recording_handlers};
  vexa::refc_obj<recording_handlers> node_handlers_{new recording_handlers};
};

}  // namespace run_harness
