#include "filexfer/transfer_impl.h"

#include <atomic>
#include <string>
#include <utility>

#include "base/core/exception.h"
#include "base/log/fmt.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/runnable.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "filexfer/audit.h"
#include "filexfer/counters.h"
#include "filexfer/engine_seams.h"
#include "filexfer/sending_run.h"
#include "filexfer/wire.h"

namespace ft_impl {

namespace {

// Process-wide: the first run is number 1000000001; the unique values
// count from 1.
std::atomic<int32_t> g_run_number{1000000000};
std::atomic<int64_t> g_unique{0};

// Measures nothing: the rate reads 0 and no delay is asked for.
class idle_meter final : public speed_meter {
public:
  void add_sent(int64_t, bool) override {}
  void add_received(int64_t) override {}
  void close_window() override {}
  double throughput() override { return 0; }
  void add_idle(int64_t) override {}
  int64_t delay_ms(double) override { return 0; }
  void drop_old() override {}
};

std::unique_ptr<speed_meter> new_meter(const ft::engine_seams& seams) {
  if (seams.make_speed_meter) {
    if (std::unique_ptr<speed_meter> made = seams.make_speed_meter()) return made;
  }
  return std::make_unique<idle_meter>();
}

plugin_abi::state_ifc* run_node(ft::transfer_session& session, int32_t number) {
  return session.node().child("run.id_" + std::to_string(number));
}

bool as_bool(const quorjson::element& value) {
  if (const long long* number = value.c_number()) return *number != 0;
  const std::string text = value.to_stdstring();
  return text == "true" || text == "1";
}

int64_t as_int(const quorjson::element& value) {
  if (const long long* number = value.c_number()) return *number;
  try {
    return std::stoll(value.to_stdstring());
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

// The handlers of the run's node; each call runs on the run's executor.
class transfer_impl::options_state_callback final : public plugin::state_callback_proxy {
public:
  explicit options_state_callback(transfer_impl& run) : state_callback_proxy(run.queue_.as_executor()), run_(&run) {}
  quorjson::element handle_callback(const std::string& name, const quorjson::element& argument) override {
    return run_->option(name, argument);
  }

private:
  const vexa::refc_obj<transfer_impl> run_;
};

std::string make_transfer_id(int32_t run_number, int64_t unique) {
  return std::to_string(run_number) + std::to_string(unique);
}

transfer_impl::transfer_impl(const vexa::refc_obj<ft::transfer_session>& session)
    : session_(session),
      number_(g_run_number.fetch_add(1) + 1),
      unique_(g_unique.fetch_add(1) + 1),
      node_(run_node(*session, number_)),
      log_("ft", true, &prefix_),
      prefix_("run.id_" + std::to_string(number_) + " "),
      // One worker of its own: a run that waits for a person stalls no
      // other run.
      pool_(1, 2000, 0),
      queue_(pool_.as_executor()),
      pre_shutdown_(session->pre_shutdown) {
  const ft::engine_seams seams = ft::installed_engine_seams();
  meter_a_ = new_meter(seams);
  meter_b_ = new_meter(seams);
  ++ft::counters::transfer_impl;
}

transfer_impl::~transfer_impl() {
  uncount();
  --ft::counters::transfer_impl;
}

void transfer_impl::uncount() {
  if (counted_.exchange(false)) session_->run_ended();
}

void transfer_impl::set_receiving_steps(std::unique_ptr<receiving_steps> steps) { receiver_ = std::move(steps); }

void transfer_impl::start(const start_args& args) {
  sending_ = args.sending;
  kind_ = args.kind;
  peer_initiated_ = args.peer_initiated;
  id_ = args.id.empty() ? make_transfer_id(number_, unique_) : args.id;
  key_ = (sending_ ? "send_" : "recv_") + id_;
  prefix_ = key_ + " ";
  // Runs and audited requests draw from one counter, so no two share a group.
  group_id_ = args.group_id.empty() ? ft_audit::new_event_group_id() : args.group_id;
  counted_ = true;
  session_->run_started();
  if (sending_) sender_ = std::make_unique<sending_run>(*this);
  packets_ = std::make_unique<packet_handling>(static_cast<run_steps&>(*this), key_, !sending_);
  if (!args.destination.empty()) set_destination(args.destination);
  publish("type", sending_ ? "send" : "recv");
  set_status("running");
  publish("syncing", kind_ == k_sync ? 1 : 0);
  publish("state_ID", state_id());
  publish("ID", key_);
  publish("event_group_id", group_id_);
  if (args.group_id.empty()) audit_event("request", 2, false);
  publish_options();
  options_ = vexa::refc_obj<options_state_callback>(new options_state_callback(*this));
  options_->m_node = node_;
  for (const char* name : {"pause", "cancel", "limit_bps", "destination", "clear", "bps"}) {
    options_->state_callback_add(name);
  }
}

std::string transfer_impl::key() { return key_; }

std::string transfer_impl::state_id() const { return "run.id_" + std::to_string(number_); }

void transfer_impl::cancel() {
  const vexa::refc_obj<transfer_impl> self(this);
  // A question that waits for a person ends now, as refused.
  fail_answer();
  post([self] {
    self->user_cancel();
    // The run's values stay for the GUI to show; nothing will clear them.
    self->release_options();
  });
}

void transfer_impl::user_cancel() {
  if (finished_) return;
  cancel_run(false);
  paused_ = false;
  send_reason(ft::wire::k_user_aborted);
  publish_options();
}

quorjson::element transfer_impl::option(const std::string& name, const quorjson::element& value) {
  quorjson::element answer;
  if (name == "pause") {
    const bool paused = as_bool(value);
    if (finished_ || paused == paused_) return answer;
    audit_event(paused ? "pause" : "continue", 2, false);
    paused_ = paused;
    send_options();
    publish_options();
    if (sender_ && !paused) sender_->kick();
  } else if (name == "cancel") {
    user_cancel();
  } else if (name == "limit_bps") {
    if (finished_) return answer;
    limit_bps_ = as_int(value);
    send_options();
    publish_options();
  } else if (name == "destination") {
    // A receiving run's folder changes only between files, and its logic
    // publishes it then.
    if (receiver_) {
      receiver_->choose_destination(value.to_stdstring());
    } else {
      set_destination(value.to_stdstring());
    }
  } else if (name == "clear") {
    if (completed_) end_run();
  } else if (name == "bps") {
    with_meters([&](speed_meter& a, speed_meter& b) {
      answer["bps"].make_number() = static_cast<long long>(a.throughput());
      answer["bpsz"].make_number() = static_cast<long long>(b.throughput());
    });
  }
  return answer;
}

void transfer_impl::send_options() {
  if (!session_->use_options) return;
  // Before its open the peer knows no such run and would end it.
  if (sender_ && !open_handed_over_) {
    options_held_ = true;
    return;
  }
  session_->send_packet(ft::wire::write_pause(id_, paused_));
  session_->send_packet(ft::wire::write_limit(id_, limit_bps_));
}

void transfer_impl::open_handed_over() {
  open_handed_over_ = true;
  if (!options_held_) return;
  options_held_ = false;
  send_options();
}

void transfer_impl::release_options() {
  if (!options_) return;
  const vexa::refc_obj<options_state_callback> options = std::move(options_);
  options->state_callback_clear();
}

void transfer_impl::end_run() {
  release_options();
  session_->finish_transfer(key_, 0);
  try {
    plugin::state_set(session_->node(), state_id(), quorjson::element());
  } catch (...) {
  }
}

void transfer_impl::received(int64_t type, const netbuf& packet) {
  const bool receiver_type =
      type == ft::wire::k_file_header || type == ft::wire::k_data_chunk || type == ft::wire::k_md5_answer;
  const vexa::refc_obj<transfer_impl> self(this);
  if (sending_ && receiver_type) {
    post([self] { self->send_reason(ft::wire::k_invalid_message); });
    return;
  }
  if (type == ft::wire::k_ack) {
    netbuf copy = packet;
    long long reason = -1;
    try {
      vexa_packet<long long>::pop(copy, reason);
    } catch (const vexa::exception&) {
      log_.log("invalid ack reason");
    }
    if (reason == ft::wire::k_ok) {
      with_meters([](speed_meter& a, speed_meter& b) {
        a.close_window();
        b.close_window();
      });
    } else if (reason >= 0 && !ft::wire::is_control(reason)) {
      log_.log(vexa::fmt("got abort %1%").add(std::to_string(reason)).str());
      // Late packets of a run the peer stopped go nowhere from now on.
      session_->add_transfer(vexa::refc_obj<ft::transfer_ifc>(new ignore_data_packets(self)));
    }
  }
  post([self, type, packet] { self->packets_->accept(type, packet); });
}

void transfer_impl::saved_report(const netbuf& packet) {
  const vexa::refc_obj<transfer_impl> self(this);
  post([self, packet] { self->on_saved_report(packet); });
}

void transfer_impl::post(std::function<void()> work) {
  const vexa::refc_obj<transfer_impl> self(this);
  queue_.execute(vexa::runnable_of([self, work = std::move(work)] {
    try {
      work();
    } catch (const vexa::exception& e) {
      self->log_.log_fmt_s("run step failed: %1%", e.description());
    } catch (...) {
      self->log_.log("run step failed");
    }
  }));
}

void transfer_impl::with_meters(const std::function<void(speed_meter& a, speed_meter& b)>& work) {
  const vexa::rec_lock hold(lock_);
  work(*meter_a_, *meter_b_);
}

void transfer_impl::publish(const std::string& path, const std::string& value) {
  try {
    node_.set_string(path, value.c_str());
  } catch (...) {
  }
}

void transfer_impl::publish(const std::string& path, int64_t value) {
  try {
    quorjson::element number;
    number.make_number() = value;
    plugin::state_set(node_, path, number);
  } catch (...) {
  }
}

void transfer_impl::publish_options() {
  try {
    quorjson::element options;
    options["pause"].make_number() = paused_ ? 1 : 0;
    options["limit_bps"].make_number() = limit_bps_;
    options["cancel"].make_number() = cancelled_ ? 1 : 0;
    plugin::state_set(node_, "options", options);
  } catch (...) {
  }
}

void transfer_impl::set_destination(const std::string& folder) {
  destination_ = folder;
  publish("destination", folder);
}

void transfer_impl::set_progress_file(const std::string& path) {
  progress_file_ = path;
  publish("progress.file", path);
}

void transfer_impl::set_status(const std::string& status) {
  status_ = status;
  publish("status", status);
}

int64_t transfer_impl::progress() {
  if (sender_) return sender_->progress();
  return receiver_ ? receiver_->progress() : 0;
}

void transfer_impl::SendAckAbort(int64_t reason, const netbuf& argument) {
  if (reason != ft::wire::k_ok && !ft::wire::is_control(reason)) {
    log_.log(vexa::fmt("SendAckAbort %1%: %2%").add(id_).add(std::to_string(reason)).str());
  }
  session_->send_packet(ft::wire::write_ack(id_, reason, argument));
}

void transfer_impl::send_reason(int64_t reason, const netbuf& argument) {
  SendAckAbort(reason, argument);
  if (!ft::wire::is_control(reason)) HandleAbort(reason, argument, false);
}

// Of run_steps: the receiving logic's packets, and the sender's answers.

void transfer_impl::file_header(const netbuf& packet) {
  if (!receiver_) return send_reason(ft::wire::k_invalid_message);
  receiver_->file_header(packet);
}

void transfer_impl::data_chunk(const netbuf& packet) {
  if (!receiver_) return send_reason(ft::wire::k_invalid_message);
  receiver_->data_chunk(packet);
}

void transfer_impl::md5_answer(const netbuf& packet) {
  if (!receiver_) return send_reason(ft::wire::k_invalid_message);
  receiver_->md5_answer(packet);
}

void transfer_impl::plain_ack() {
  if (sender_) sender_->on_ack();
}

void transfer_impl::resume(int64_t offset) {
  if (!sender_) return send_reason(ft::wire::k_invalid_message);
  sender_->on_resume(offset);
}

void transfer_impl::md5_request(int64_t length) {
  if (!sender_) return send_reason(ft::wire::k_invalid_message);
  sender_->on_md5_request(length);
}

void transfer_impl::abort(int64_t reason, const netbuf& argument, bool remote) {
  HandleAbort(reason, argument, remote);
}

void transfer_impl::set_paused(bool paused) {
  // Only a lifted pause goes on: the peer repeats "not paused" with every
  // change of its limit, which must not send a file whose header waits.
  const bool lifted = paused_ && !paused;
  paused_ = paused;
  audit_event(paused ? "pause" : "continue", 2, true);
  if (sender_ && lifted) sender_->kick();
}

void transfer_impl::set_limit(int64_t limit_bps) { limit_bps_ = limit_bps; }

void transfer_impl::count_received(int64_t bytes) {
  with_meters([bytes](speed_meter& a, speed_meter& b) {
    a.add_received(bytes);
    b.add_received(bytes);
  });
}

bool transfer_impl::blocked() { return receiver_ && receiver_->blocked(); }

}  // namespace ft_impl
