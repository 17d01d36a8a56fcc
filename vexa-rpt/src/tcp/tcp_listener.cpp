#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "base/core/exception.h"
#include "base/net/ip_address.h"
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

constexpr int listen_backlog = 128;
constexpr int listening_mode = 5;
// A mode that asks for no events at all.
constexpr int no_events_mode = -1;
// How long a listening socket rests after accept ran out of descriptors or
// memory: the pending connection keeps the socket readable, and asking
// again at once would only spin.
constexpr int64_t accept_pause_ms = 100;

class tcp_listener final : public i_tcp_listener {
public:
  class accept_socket;

  tcp_listener() = default;
  // Stops every started socket on its thread; each closes once its thread
  // has let go of it.
  ~tcp_listener() override;

  tcp_listener(const tcp_listener&) = delete;
  tcp_listener& operator=(const tcp_listener&) = delete;

  void add(refc_obj<accept_socket> socket) { sockets_.push_back(std::move(socket)); }
  bool empty() const { return sockets_.empty(); }
  // Hands every socket to its listening event thread.
  void start(const refc_obj<i_netmt_accept_connection>& handler);
  void get_port_type(std::vector<tcp_port_type>& out) override;

private:
  std::vector<refc_obj<accept_socket>> sockets_;
};

// One bound, listening descriptor.
class tcp_listener::accept_socket final : public i_socket_event_listener::i_sink {
public:
  explicit accept_socket(int descriptor) : descriptor_(descriptor) {}
  ~accept_socket() override { ::close(descriptor_); }
  accept_socket(const accept_socket&) = delete;
  accept_socket& operator=(const accept_socket&) = delete;

  // The socket's local port; none when its address cannot be read.
  std::optional<tcp_port_type> port_type() const;

  // Registers the socket on its listening event thread; what it accepts
  // goes to handler.
  void start(const refc_obj<i_netmt_accept_connection>& handler);
  // Unregisters it on that thread; nothing when it was never started.
  void stop();

  // On the listening event thread: accepts one connection.
  void socket_event() override;

private:
  void register_on_thread();
  void pause_accepting(const exception& reason);
  void resume_accepting();

  const int descriptor_;
  refc_obj<i_socket_event_listener> thread_;
  refc_obj<i_netmt_accept_connection> handler_;
  // The fields below belong to the listening event thread.
  refc_obj<i_socket_event_listener::i_registration> registration_;
  int64_t resume_task_ = 0;
};

void tcp_listener::accept_socket::start(const refc_obj<i_netmt_accept_connection>& handler) {
  thread_ = tcpip::listening_thread(descriptor_);
  handler_ = handler;
  refc_obj<accept_socket> self(this);
  executor::of(thread_.get()).execute(runnable_of([self] { self->register_on_thread(); }));
}

void tcp_listener::accept_socket::register_on_thread() {
  registration_ = thread_->listen(refc_obj<i_socket_event_listener::i_sink>(this), descriptor_, listening_mode);
}

void tcp_listener::accept_socket::stop() {
  if (!thread_) return;
  refc_obj<accept_socket> self(this);
  executor::of(thread_.get()).execute(runnable_of([self] {
    cancel_task(std::exchange(self->resume_task_, 0));
    self->registration_.reset();
  }));
}

void tcp_listener::accept_socket::socket_event() {
  const int descriptor = ::accept4(descriptor_, nullptr, nullptr, SOCK_CLOEXEC);
  if (descriptor < 0) {
    const int error = errno;
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
      pause_accepting(exception::system_error("socket_event", "accept"));
    return;
  }
  refc_obj<tcp_socket> connection(new tcp_socket(descriptor));
  fd_utils::set_nonblocking(descriptor, true);
  connection->executor().execute(runnable_of([connection, handler = handler_] {
    connection->init("accept");
    connection->accept_into(*handler);
  }));
}

void tcp_listener::accept_socket::pause_accepting(const exception& reason) {
  if (resume_task_ > 0 || !registration_) return;
  netmt_unix_log().log(fmt("accept paused for %1% ms: %2%")
                           .add(std::to_string(accept_pause_ms))
                           .add(reason.description())
                           .str());
  registration_->set_mode(no_events_mode);
  refc_obj<accept_socket> self(this);
  schedule_task_executor(&resume_task_, relative_time() + accept_pause_ms, stt_absolute, executor::of(thread_.get()),
                         runnable_of([self] { self->resume_accepting(); }));
}

void tcp_listener::accept_socket::resume_accepting() {
  resume_task_ = 0;
  if (registration_) registration_->set_mode(listening_mode);
}

std::optional<tcp_port_type> tcp_listener::accept_socket::port_type() const {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (getsockname(descriptor_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return std::nullopt;
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    unsigned char mapped[4];
    return tcp_port_type{ntohs(v6.sin6_port), ip_address::ipv4_from_ipv6_raw_noexcept(mapped, v6.sin6_addr.s6_addr)};
  }
  if (address.ss_family == AF_INET)
    return tcp_port_type{ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port), true};
  return std::nullopt;
}

tcp_listener::~tcp_listener() {
  for (const refc_obj<accept_socket>& socket : sockets_) socket->stop();
}

void tcp_listener::start(const refc_obj<i_netmt_accept_connection>& handler) {
  for (const refc_obj<accept_socket>& socket : sockets_) socket->start(handler);
}

void tcp_listener::get_port_type(std::vector<tcp_port_type>& out) {
  for (const refc_obj<accept_socket>& socket : sockets_) {
    if (const std::optional<tcp_port_type> port = socket->port_type()) out.push_back(*port);
  }
}

void set_int_option(int descriptor, int level, int option, const char* function, const char* call) {
  const int one = 1;
  if (setsockopt(descriptor, level, option, &one, sizeof one) != 0) throw exception::system_error(function, call);
}

// A descriptor bound to entry and listening, owned by the returned socket.
// Programs the process starts never inherit it: a child holding it would
// keep the port open, accepting into a backlog that nobody takes.
refc_obj<tcp_listener::accept_socket> bind_and_listen(const addrinfo& entry) {
  const int descriptor = ::socket(entry.ai_family, entry.ai_socktype | SOCK_CLOEXEC, entry.ai_protocol);
  if (descriptor < 0) throw exception::system_error("create", "socket");
  refc_obj<tcp_listener::accept_socket> socket(new tcp_listener::accept_socket(descriptor));
  if (entry.ai_family == AF_INET6)
    set_int_option(descriptor, IPPROTO_IPV6, IPV6_V6ONLY, "set_ipv6only", "setsockopt_IPV6_V6ONLY");
  fd_utils::set_nonblocking(descriptor, true);
  set_int_option(descriptor, SOL_SOCKET, SO_REUSEADDR, "create", "setsockopt");
  if (g_netmt_tcpip_resolver_log) {
    sockaddr_storage address{};
    std::memcpy(&address, entry.ai_addr, std::min<size_t>(entry.ai_addrlen, sizeof address));
    netmt_unix_log().log_fmt_s("bind %1%", sockaddr_debug_text(address));
  }
  if (::bind(descriptor, entry.ai_addr, entry.ai_addrlen) != 0) throw exception::system_error("create", "bind");
  if (::listen(descriptor, listen_backlog) != 0) throw exception::system_error("create", "listen");
  return socket;
}

class tcp_bind_staged_ final : public tcp_bind_staged {
public:
  explicit tcp_bind_staged_(refc_obj<tcp_listener> listener) : listener_(std::move(listener)) {}

  refc_obj<i_tcp_listener> start(const refc_obj<i_netmt_accept_connection>& handler) override;

private:
  refc_obj<tcp_listener> listener_;
};

refc_obj<i_tcp_listener> tcp_bind_staged_::start(const refc_obj<i_netmt_accept_connection>& handler) {
  if (!listener_) throw exception::function("start");
  refc_obj<tcp_listener> listener = std::exchange(listener_, {});
  listener->start(handler);
  return listener;
}

}  // namespace

std::unique_ptr<tcp_bind_staged> tcp_bind_staged::create(int port, const std::string& address) {
  const addrinfo_list entries = resolve_tcp(address, port, AI_PASSIVE);

  refc_obj<tcp_listener> listener(new tcp_listener);
  std::optional<exception> first_error;
  for (const addrinfo* entry = entries.get(); entry; entry = entry->ai_next) {
    try {
      listener->add(bind_and_listen(*entry));
    } catch (const exception& e) {
      if (!first_error) first_error = e;
    } catch (...) {
      if (!first_error) first_error = exception::function("create");
    }
  }
  if (listener->empty() && first_error) throw *first_error;
  return std::make_unique<tcp_bind_staged_>(std::move(listener));
}

refc_obj<i_tcp_listener> i_tcp_listener::create(const refc_obj<i_netmt_accept_connection>& handler, int port,
                                                const std::string& address) {
  return tcp_bind_staged::create(port, address)->start(handler);
}

}  // namespace vexa
