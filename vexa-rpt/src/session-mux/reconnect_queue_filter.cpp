#include "vexa-rpt/session-mux/reconnect_queue_filter.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/core/crypto_random.h"
#include "base/core/exception.h"
#include "base/log/dbg_id.h"
#include "base/log/errlog.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/netmt_packet_handled.h"
#include "base/rpc/reliable_queue.h"
#include "base/rpc/rpt_transport.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "base/text/encoding.h"
#include "base/threads/locks.h"
#include "base/threads/semaphore.h"
#include "base/threads/time.h"
#include "flags/item.h"
#include "vexa-rpt/auto-transport/httpt_password.h"
#include "vexa-rpt/http-tunnels/http_head.h"
#include "vexa-rpt/http-tunnels/tunnel_target.h"
#include "vexa-rpt/relay-mux/rpt_mux.h"

namespace vexa {
namespace {

flag::item flag_2019_05_09_LIB_1013_connect_wait_and_locks("2019-05-09 LIB-1013 connect wait and locks", true);
flag::item flag_2019_06_06_LIB_1029_rq_reject_200_ok_without_state(
    "2019-06-06 LIB-1029 rq reject 200 ok without state", false);

constexpr int64_t reconnect_delay_ms = 3000;
constexpr int key_bytes = 16;
const char* const log_component = "Reconnect transport";

bool wait_for_reply_enabled() { return flag_2019_05_09_LIB_1013_connect_wait_and_locks.enabled(); }
bool strict_state_enabled() { return flag_2019_06_06_LIB_1029_rq_reject_200_ok_without_state.enabled(); }

// Releases one level of the library lock for a scope and takes it again
// at its end, also when the scope is left by an exception.
class library_unlock {
public:
  library_unlock() { vexa_unlock(); }
  ~library_unlock() { vexa_lock(); }
  library_unlock(const library_unlock&) = delete;
  library_unlock& operator=(const library_unlock&) = delete;
};

bool all_digits(const std::string& text) {
  for (const char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The leading decimal digits as a count; 0 without any. A count too large
// for 64 bits reads as the largest one, which the queue then refuses as
// more than was ever sent.
uint64_t leading_count(const std::string& text) {
  uint64_t value = 0;
  for (const char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::numeric_limits<uint64_t>::max();
    value = value * 10 + digit;
  }
  return value;
}

// A number read the way "%d" reads one (blanks, a sign, leading digits);
// false without one or when it leaves the int range.
bool read_int(const std::string& text, int& number) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || errno == ERANGE || value < INT_MIN || value > INT_MAX) return false;
  number = static_cast<int>(value);
  return true;
}

xstd::http response_parser() {
  xstd::http parser;
  parser.is_request = false;
  return parser;
}

void disconnect_quietly(const object<rptTransport>& transport) {
  try {
    transport->disconnect();
  } catch (...) {
  }
}

class filter : public AutoTransportFilter {
public:
  class sink;

  explicit filter(const std::string& tag)
      : name_(fmt_dbg_id(tag, "RQ", fmt_dbg_class_seq<filter>::g_id++)), log_(log_component, true, &name_) {}

  void configure(const string_map& options, const std::string&, at_report_function, void*,
                 const object<httpt_password>& password) override {
    library_lock hold;
    if (&options != &options_) options_ = options;
    password_ = password;
  }
  object<Sink> make_sink(const object<rptTransportSink>& user_sink) override;

  const std::string& name() const { return name_; }
  const errlog& log() const { return log_; }
  // Read under the library lock.
  const string_map& options() const { return options_; }
  const object<httpt_password>& password() const { return password_; }

private:
  const std::string name_;
  const errlog log_;
  string_map options_;
  object<httpt_password> password_;
};

// The state of one logical connection, shared by the user's transport, the
// wrapper of the current lower transport and a pending reconnect. Every
// member is used under the library lock.
class filter::sink {
public:
  class wrapper;
  class sender;

  sink(const object<filter>& owner, const object<rptTransportSink>& user, const object<rptTransport>& lower,
       const string_map& parameters, int64_t timeout_s)
      : owner_(owner),
        user_sink_(user),
        lower_(lower),
        last_received_(relative_time()),
        parameters_(parameters),
        timeout_s_(timeout_s) {
    std::string random;
    xstd::crypto_random_bytes(random, key_bytes, true);
    key_ = xstd::hexcode(random);
  }
  sink(const sink&) = delete;
  sink& operator=(const sink&) = delete;

  // Sends the request on lower and waits for the answer, with the lock
  // released meanwhile. False when it could not be sent; otherwise the
  // answered flag tells whether the answer came in time.
  bool send_header_and_wait(const object<rptTransport>& lower, bool broken_early);
  // The request alone, for the variant that waits on its own.
  void send_header(const object<rptTransport>& lower);
  // Waits for the answer, lock released, at most the time-out.
  void wait_for_reply();

  void handle_received(const netbuf& data);
  // Sends one queued packet and hands every complete received one to the
  // user; true when a packet went out.
  bool pump();
  // pump, and tell the user when nothing was left to send.
  void flush();
  // Gives the connection up for good.
  void fail();
  // The lower transport is gone: reconnect an open connection later, close
  // any other.
  void lower_broken();

  // A usable answer to the latest request has arrived.
  bool open() const { return answered_ && !closed_; }
  // The answer on lower came, and lower broke before the waiting thread
  // took the lock again: the break has already scheduled the next
  // reconnect, which now owns the connection.
  bool reopened_and_broken_since(const object<rptTransport>& lower) const {
    return !closed_ && (!lower_ || lower_.get() != lower.get());
  }

private:
  // The wrapper and the sender, nested here, work on these directly.
  object<filter> owner_;
  object<rptTransportSink> user_sink_;
  std::string key_;
  rqueue queue_{false, default_rqueue_api};
  bool answered_ = false;
  xstd::http reply_ = response_parser();
  semaphore reply_ready_{2147483647, 0};
  object<rptTransport> lower_;
  int64_t last_received_;
  bool no_delay_wanted_ = false;
  bool closed_ = false;
  const string_map parameters_;
  const int64_t timeout_s_;
  std::string server_;

  void write_header(netbuf& out) const;
  void handle_reply(const netbuf& data);
  void schedule_reconnect();
};

// The receiver of one lower transport.
class filter::sink::wrapper : public AutoTransportFilter::Sink {
public:
  wrapper(const object<filter>& owner, const object<rptTransportSink>& user)
      : owner_(owner), user_sink_(user), name_(owner->name()) {}

  std::string name() override { return name_; }
  void received(const netbuf& data) override;
  void broken() override;
  void queue_empty() override;
  object<rptTransport> finish(const object<rptTransport>& lower, int64_t timeout_s,
                              string_map* parameters) override;

  // A later connection of state: the wrapper of a fresh lower transport.
  static void reconnect_task(const object<sink>& state);

private:
  bool current() const { return state_ && state_->lower_ && state_->lower_.get() == transport_; }
  object<rptTransport> start_waiting(const object<sink>& state, const object<rptTransport>& lower);
  object<rptTransport> start_deprecated(const object<sink>& state, const object<rptTransport>& lower);
  void reconnect();
  string_map reconnect_options(const sink& state) const;
  object<rptTransport> find_transport(const string_map& options, int64_t timeout_s);
  void apply_no_delay_and_flush(sink& state, const object<rptTransport>& lower);

  object<filter> owner_;
  object<rptTransportSink> user_sink_;
  object<sink> state_;
  // Compared by address only.
  const rptTransport* transport_ = nullptr;
  const std::string name_;
  bool broken_early_ = false;
};

// The transport the user gets.
class filter::sink::sender : public rptTransport {
public:
  explicit sender(const object<sink>& state) : state_(state) {}

  void send(const netbuf& message) override;
  void disconnect() override { state_->fail(); }
  void set_sink(const object<rptTransportSink>& user) override {
    library_lock hold;
    state_->user_sink_ = user;
  }
  void no_delay() override;
  int64_t last_received() override {
    library_lock hold;
    return state_->last_received_;
  }
  void ioctl(const std::string& name, std::string& value) override {
    library_lock hold;
    state_->lower_->ioctl(name, value);
  }

private:
  const object<sink> state_;
};

object<AutoTransportFilter::Sink> filter::make_sink(const object<rptTransportSink>& user_sink) {
  return object<Sink>(new sink::wrapper(object<filter>(this), user_sink));
}

// ---- the state ----

void filter::sink::write_header(netbuf& out) const {
  out.append("RQ / HTTP/1.0\r\n");
  out.append("Key: " + key_ + "\r\n");
  out.append("State: " + std::to_string(queue_.received_state()) + "\r\n");
  int lb = no_lb_server;
  std::string server = server_;
  if (!extract_lb_server(lb, server)) {
    const auto parameter = parameters_.find("lb");
    if (parameter == parameters_.end() || !read_int(parameter->second, lb)) lb = no_lb_server;
  }
  if (lb != no_lb_server) out.append("Lb: " + std::to_string(lb) + "\r\n");
  out.append("\r\n");
}

bool filter::sink::send_header_and_wait(const object<rptTransport>& lower, bool broken_early) {
  const errlog& log = owner_->log();
  if (broken_early) {
    log.log_fmt("connection already broken");
    return false;
  }
  netbuf request;
  write_header(request);
  library_unlock unlocked;
  log.log_fmt("send header and wait for response");
  try {
    lower->send(request);
    reply_ready_.wait_ms(timeout_s_ <= 0 ? 0 : std::min(timeout_s_, INT64_MAX / 1000) * 1000);
    return true;
  } catch (const exception& e) {
    log.log_fmt_s("failed: %1%", e.description());
  } catch (...) {
    log.log_fmt("failed");
  }
  return false;
}

void filter::sink::send_header(const object<rptTransport>& lower) {
  netbuf request;
  {
    library_lock hold;
    write_header(request);
  }
  lower->send(request);
}

void filter::sink::wait_for_reply() {
  library_unlock unlocked;
  reply_ready_.wait_ms(timeout_s_ <= 0 ? 0 : std::min(timeout_s_, INT64_MAX / 1000) * 1000);
}

void filter::sink::handle_reply(const netbuf& data) {
  netbuf rest;
  try {
    if (!reply_.push(data, rest)) return;
    netbuf head;
    reply_.pop(head);
    owner_->log().log_fmt_s("response: [%1%]", head.to_string());
    if (reply_.status != 200) throw exception::function("received");
    const std::string state = reply_.get_field("State");
    if (strict_state_enabled() && (state.empty() || !all_digits(state))) throw exception::function("received");
    answered_ = true;
    reply_ready_.post();
    queue_.reconnected(leading_count(state));
  } catch (...) {
    fail();
    return;
  }
  try {
    if (!rest.empty())
      handle_received(rest);
    else
      pump();
  } catch (...) {
  }
}

void filter::sink::handle_received(const netbuf& data) {
  last_received_ = relative_time();
  if (!user_sink_ || data.empty()) return;
  if (!answered_) {
    handle_reply(data);
    return;
  }
  try {
    netbuf copy(data);
    netmt_packet_handled token;
    queue_.push_by_network(copy, token);
  } catch (...) {
    fail();
  }
  pump();
}

bool filter::sink::pump() {
  if (!user_sink_ || !lower_ || !answered_) return false;
  bool sent = false;
  netbuf out;
  netmt_packet_handled token;
  if (queue_.pop_for_network(out, token)) {
    const object<rptTransport> lower = lower_;
    lower->send(out);
    sent = true;
  }
  netbuf packet;
  // The user may detach or give up from inside received.
  while (user_sink_ && queue_.pop_for_user(packet, token)) {
    const object<rptTransportSink> user = user_sink_;
    user->received(packet);
  }
  return sent;
}

void filter::sink::flush() {
  if (pump()) return;
  try {
    const object<rptTransportSink> user = user_sink_;
    user->queue_empty();
  } catch (...) {
  }
}

void filter::sink::fail() {
  library_lock hold;
  closed_ = true;
  lower_broken();
}

void filter::sink::lower_broken() {
  const object<rptTransport> lower = lower_;
  lower_ = object<rptTransport>();
  object<rptTransportSink> told;
  if (closed_ || !answered_) {
    closed_ = true;
    told = user_sink_;
    user_sink_ = object<rptTransportSink>();
  }
  if (lower) disconnect_quietly(lower);
  if (wait_for_reply_enabled()) reply_ready_.post();
  if (told) {
    try {
      told->broken();
    } catch (...) {
    }
    return;
  }
  if (closed_) return;
  answered_ = false;
  reply_ = response_parser();
  schedule_reconnect();
  owner_->log().log_fmt("restarting the connection after a short delay...");
}

void filter::sink::schedule_reconnect() {
  const object<sink> self(this);
  schedule_task(relative_time() + reconnect_delay_ms, stt_absolute, true,
                runnable_of([self] { wrapper::reconnect_task(self); }));
}

// ---- the wrapper ----

void filter::sink::wrapper::received(const netbuf& data) {
  library_lock hold;
  if (!current()) return;
  const object<sink> state = state_;
  state->handle_received(data);
}

void filter::sink::wrapper::queue_empty() {
  library_lock hold;
  if (!current()) return;
  const object<sink> state = state_;
  state->flush();
}

void filter::sink::wrapper::broken() {
  library_lock hold;
  if (!current()) {
    broken_early_ = true;
    return;
  }
  const object<sink> state = state_;
  owner_ = object<filter>();
  user_sink_ = object<rptTransportSink>();
  state_ = object<sink>();
  transport_ = nullptr;
  state->lower_broken();
}

object<rptTransport> filter::sink::wrapper::finish(const object<rptTransport>& lower, int64_t timeout_s,
                                                   string_map* parameters) {
  library_lock hold;
  transport_ = lower.get();
  const object<sink> state(new sink(owner_, user_sink_, lower, parameters ? *parameters : string_map(), timeout_s));
  state_ = state;
  return wait_for_reply_enabled() ? start_waiting(state, lower) : start_deprecated(state, lower);
}

object<rptTransport> filter::sink::wrapper::start_waiting(const object<sink>& state,
                                                          const object<rptTransport>& lower) {
  // A connection that was given up while its answer was being handled
  // counts as failed, even though the answer came.
  if (state->send_header_and_wait(lower, broken_early_) && state->open()) {
    state->server_ = state->reply_.get_field("Server");
    return object<rptTransport>(new sender(state));
  }
  // This failure is the caller's to report; the user hears nothing of it.
  state->user_sink_ = object<rptTransportSink>();
  state->fail();
  throw exception::function("connect_");
}

object<rptTransport> filter::sink::wrapper::start_deprecated(const object<sink>& state,
                                                             const object<rptTransport>& lower) {
  try {
    {
      library_unlock unlocked;
      state->send_header(lower);
    }
    state->wait_for_reply();
  } catch (...) {
    state->user_sink_ = object<rptTransportSink>();
    state->fail();
    throw;
  }
  if (state->open()) {
    state->server_ = state->reply_.get_field("Server");
    return object<rptTransport>(new sender(state));
  }
  state->user_sink_ = object<rptTransportSink>();
  state->fail();
  throw exception::function("connect_deprecated");
}

void filter::sink::wrapper::reconnect_task(const object<sink>& state) {
  object<wrapper> next;
  {
    library_lock hold;
    if (state->closed_) return;
    next = object<wrapper>(new wrapper(state->owner_, state->user_sink_));
    next->state_ = state;
  }
  try {
    next->reconnect();
  } catch (...) {
    state->fail();
  }
}

string_map filter::sink::wrapper::reconnect_options(const sink& state) const {
  string_map options = owner_->options();
  for (const auto& [key, value] : state.parameters_) options[key] = value;
  std::string& connect = options["connect"];
  const size_t port_part = connect.find(':');
  connect = port_part == std::string::npos ? state.server_ : state.server_ + connect.substr(port_part);
  options.erase("additional");
  return options;
}

object<rptTransport> filter::sink::wrapper::find_transport(const string_map& options, int64_t timeout_s) {
  std::string last_success;
  AutoTransport search(options, last_success, qexecutor{}, name_);
  {
    library_lock hold;
    search.set_httpt_password(owner_->password());
  }
  const object<rptTransport> lower =
      search.get_next(object<rptTransportSink>(this), false, timeout_s, nullptr, nullptr, nullptr);
  if (!lower) throw exception::function("get");
  return lower;
}

void filter::sink::wrapper::apply_no_delay_and_flush(sink& state, const object<rptTransport>& lower) {
  if (state.no_delay_wanted_) {
    try {
      lower->no_delay();
    } catch (...) {
    }
  }
  state.flush();
}

void filter::sink::wrapper::reconnect() {
  const object<sink> state = state_;
  owner_->log().log_fmt("running reconnect");
  const bool waits = wait_for_reply_enabled();
  if (waits) {
    // A post left over from the break must not pass for the answer.
    while (state->reply_ready_.wait_ms(0)) {
    }
  }
  string_map options;
  {
    library_lock hold;
    options = reconnect_options(*state);
    if (waits) broken_early_ = false;
  }
  const object<rptTransport> lower = find_transport(options, state->timeout_s_);

  library_lock hold;
  transport_ = lower.get();
  state->lower_ = lower;
  if (waits) {
    const bool sent = state->send_header_and_wait(lower, broken_early_);
    if (sent && state->open()) {
      apply_no_delay_and_flush(*state, lower);
      return;
    }
    if (sent && state->reopened_and_broken_since(lower)) return;
    state->fail();
    throw exception::function("reconnect_");
  }
  {
    library_unlock unlocked;
    state->send_header(lower);
  }
  state->wait_for_reply();
  if (state->open()) {
    apply_no_delay_and_flush(*state, lower);
    return;
  }
  if (state->reopened_and_broken_since(lower)) return;
  state->fail();
  throw exception::function("reconnect_deprecated");
}

// ---- the sender ----

void filter::sink::sender::send(const netbuf& message) {
  library_lock hold;
  netbuf packet(message);
  netmt_packet_handled token;
  try {
    state_->queue_.push_by_user(packet, token);
  } catch (...) {
    state_->fail();
    throw;
  }
  state_->pump();
}

void filter::sink::sender::no_delay() {
  library_lock hold;
  state_->no_delay_wanted_ = true;
  try {
    state_->lower_->no_delay();
  } catch (...) {
  }
}

}  // namespace

object<AutoTransportFilter> create_reconnect_queue_filter(const std::string& tag) {
  const object<filter> made(new filter(tag));
  return object<AutoTransportFilter>(made.get());
}

}  // namespace vexa
