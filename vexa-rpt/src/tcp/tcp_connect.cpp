#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "base/core/exception.h"
#include "base/tasks/queued_executor.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "base/threads/time.h"
#include "resolver.h"
#include "tcp_socket.h"
#include "tcpip_state.h"
#include "vexa-rpt/tcp/socket_event_listener.h"
#include "vexa-rpt/tcp/tcp.h"

namespace vexa {
namespace {

// While no attempt has connected, the next address is tried this long
// after the previous one started.
constexpr int64_t attempt_interval_ms = 500;
constexpr int pending_connect_mode = 4;

// The exception's own text, or a function error for anything else.
template <class F>
std::optional<exception> failure_of(F&& work, const char* function) {
  try {
    work();
  } catch (const exception& e) {
    return e;
  } catch (...) {
    return exception::function(function);
  }
  return std::nullopt;
}

namespace connect_init {

// One outgoing connect over a resolved address list. Every decision runs
// on its queue, one at a time; attempts and timers only post there.
class connector final : public refc_obj_class {
public:
  class wait_for_connect;

  connector(addrinfo_list addresses, const refc_obj<i_netmt_connect_sink>& sink)
      : queue_(tcpip::worker_pool().as_executor()),
        addresses_(std::move(addresses)),
        next_(addresses_.get()),
        sink_(sink) {}
  connector(const connector&) = delete;
  connector& operator=(const connector&) = delete;

  // Any thread.
  void post_start_new() {
    refc_obj<connector> self(this);
    queue_.execute(runnable_of([self] { self->start_new(); }));
  }
  void post_success(const refc_obj<tcp_socket>& connection) {
    refc_obj<connector> self(this);
    queue_.execute(runnable_of([self, connection] { self->succeeded(connection); }));
  }
  void post_failure(const exception& reason) {
    refc_obj<connector> self(this);
    queue_.execute(runnable_of([self, reason] { self->attempt_failed(reason); }));
  }

private:
  void start_new();
  // Opens a socket for entry and starts its connect; throws when that
  // fails at once.
  void start_attempt(const addrinfo& entry);
  void schedule_next_attempt();
  void cancel_timer();
  void succeeded(const refc_obj<tcp_socket>& connection);
  void attempt_failed(const exception& reason);
  void check_finished();

  queued_executor queue_;
  addrinfo_list addresses_;
  const addrinfo* next_;
  refc_obj<i_netmt_connect_sink> sink_;
  int64_t timer_id_ = -1;
  std::optional<exception> first_error_;
  int outstanding_ = 0;
  bool finished_ = false;
};

// One attempt: a socket whose connect is pending on its connection event
// thread.
class connector::wait_for_connect final : public i_socket_event_listener::i_sink {
public:
  wait_for_connect(int descriptor, const refc_obj<connector>& owner)
      : descriptor_(descriptor), listener_(tcpip::connection_thread(descriptor)), connector_(owner) {}
  ~wait_for_connect() override {
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  wait_for_connect(const wait_for_connect&) = delete;
  wait_for_connect& operator=(const wait_for_connect&) = delete;

  // Hands the attempt to its event thread: a connect that completed at
  // once is decided there, a pending one is watched for writability.
  void watch(bool connected) {
    refc_obj<wait_for_connect> self(this);
    executor::of(listener_.get()).execute(runnable_of([self, connected] {
      if (connected) {
        self->socket_event();
        return;
      }
      if (const std::optional<exception> failure = failure_of(
              [&] {
                self->registration_ = self->listener_->listen(refc_obj<i_socket_event_listener::i_sink>(self),
                                                              self->descriptor_, pending_connect_mode);
              },
              "start_new"))
        self->connector_->post_failure(*failure);
    }));
  }

  void socket_event() override {
    registration_.reset();
    refc_obj<tcp_socket> connection;
    if (const std::optional<exception> failure = failure_of([&] { connection = take_connection(); }, "socket_event")) {
      connector_->post_failure(*failure);
      return;
    }
    connector_->post_success(connection);
  }

  // The event thread is gone; this connect can no longer be decided.
  void listener_stopped(const exception& reason) override {
    registration_.reset();
    connector_->post_failure(reason);
  }

private:
  refc_obj<tcp_socket> take_connection() {
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(descriptor_, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
      throw exception::system_error("socket_error", "getsockopt_SO_ERROR");
    if (error != 0)
      throw exception::system_error("socket_event", "connect", std::to_string(error) + ", " + safe_strerror(error));
    refc_obj<tcp_socket> connection(new tcp_socket(descriptor_));
    descriptor_ = -1;
    return connection;
  }

  int descriptor_;
  const refc_obj<i_socket_event_listener> listener_;
  const refc_obj<connector> connector_;
  // Made and released on the event thread.
  refc_obj<i_socket_event_listener::i_registration> registration_;
};

void connector::start_new() {
  if (finished_) return;
  check_finished();
  if (!next_) return;
  const addrinfo& entry = *next_;
  next_ = next_->ai_next;
  if (const std::optional<exception> failure = failure_of([&] { start_attempt(entry); }, "start_new")) {
    if (!first_error_) first_error_ = *failure;
    post_start_new();
    return;
  }
  ++outstanding_;
  schedule_next_attempt();
}

void connector::start_attempt(const addrinfo& entry) {
  // Not inherited by programs the process starts, which would hold the
  // connection open after its close.
  const int descriptor = ::socket(entry.ai_family, entry.ai_socktype | SOCK_CLOEXEC, entry.ai_protocol);
  if (descriptor < 0) throw exception::system_error("start_new", "socket");
  refc_obj<wait_for_connect> attempt(new wait_for_connect(descriptor, refc_obj<connector>(this)));
  fd_utils::set_nonblocking(descriptor, true);
  if (g_netmt_tcpip_resolver_log) {
    sockaddr_storage address{};
    std::memcpy(&address, entry.ai_addr, std::min<size_t>(entry.ai_addrlen, sizeof address));
    netmt_unix_log().log_fmt_s("connect %1%", sockaddr_debug_text(address));
  }
  int result;
  do {
    result = ::connect(descriptor, entry.ai_addr, entry.ai_addrlen);
  } while (result != 0 && errno == EINTR);
  if (result != 0 && errno != EINPROGRESS) throw exception::system_error("start_new", "connect");
  attempt->watch(result == 0);
}

void connector::schedule_next_attempt() {
  cancel_timer();
  refc_obj<connector> self(this);
  schedule_task_executor(&timer_id_, relative_time() + attempt_interval_ms, stt_absolute, queue_.as_executor(),
                         runnable_of([self] { self->start_new(); }));
}

void connector::cancel_timer() {
  try {
    cancel_task(std::exchange(timer_id_, -1));
  } catch (...) {
  }
}

void connector::succeeded(const refc_obj<tcp_socket>& connection) {
  --outstanding_;
  if (finished_) return;
  finished_ = true;
  cancel_timer();
  connection->executor().execute(runnable_of([connection, sink = std::exchange(sink_, {})] {
    if (const std::optional<exception> failure = failure_of([&] { connection->init("connect"); }, "run")) {
      try {
        sink->failed(*failure);
      } catch (...) {
      }
      return;
    }
    connection->accept_into(*sink);
  }));
}

void connector::attempt_failed(const exception& reason) {
  --outstanding_;
  if (!first_error_) first_error_ = reason;
  check_finished();
  if (!finished_ && next_ && outstanding_ == 0) {
    cancel_timer();
    post_start_new();
  }
}

void connector::check_finished() {
  if (finished_ || next_ || outstanding_ > 0) return;
  finished_ = true;
  const refc_obj<i_netmt_connect_sink> sink = std::exchange(sink_, {});
  try {
    sink->failed(first_error_ ? *first_error_
                              : exception("failed to start connection to any of the addresses provided by getaddrinfo"));
  } catch (...) {
  }
}

}  // namespace connect_init
}  // namespace

void connect_to_addresses(addrinfo_list addresses, const refc_obj<i_netmt_connect_sink>& sink) {
  refc_obj<connect_init::connector> connector(new connect_init::connector(std::move(addresses), sink));
  connector->post_start_new();
}

void tcp_connect(const refc_obj<i_netmt_connect_sink>& sink, const std::string& host, int port) {
  tcpip::connect_pool().execute(runnable_of([sink, host, port] {
    const std::optional<exception> failure = failure_of(
        [&] { connect_to_addresses(resolve_tcp(host, port, AI_ADDRCONFIG), sink); }, "run");
    if (!failure) return;
    try {
      sink->failed(*failure);
    } catch (...) {
    }
  }));
}

}  // namespace vexa
