#include "tcp_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/log/fmt.h"
#include "base/net-buffers/zstream.h"
#include "base/net/ip_address.h"
#include "base/text/text.h"
#include "base/threads/semaphore.h"
#include "base/threads/thread.h"
#include "tcpip_state.h"
#include "vexa-rpt/tcp/tcp.h"

namespace vexa {

uint8_t g_netmt_tcpip_resolver_log = 1;

std::atomic<tcp_socket::send_observer> tcp_socket::g_send_observer{nullptr};
std::atomic<tcp_socket::receive_observer> tcp_socket::g_receive_observer{nullptr};

const errlog& netmt_unix_log() {
  static const errlog log("NetMT UNIX");
  return log;
}

namespace {

std::string hex_text(unsigned long value) { return "0x" + itoa(static_cast<int>(value), 16); }

// An IPv4-mapped IPv6 address becomes the IPv4 address it stands for.
void unmap_ipv4(sockaddr_storage& address) {
  if (address.ss_family != AF_INET6) return;
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  unsigned char v4[4];
  if (!ip_address::ipv4_from_ipv6_raw_noexcept(v4, v6.sin6_addr.s6_addr)) return;
  const in_port_t port = v6.sin6_port;
  std::memset(&address, 0, sizeof address);
  auto& plain = reinterpret_cast<sockaddr_in&>(address);
  plain.sin_family = AF_INET;
  plain.sin_port = port;
  std::memcpy(&plain.sin_addr, v4, sizeof v4);
}

std::string address_text(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN];
  const void* raw = nullptr;
  socklen_t room = 0;
  if (address.ss_family == AF_INET) {
    raw = &reinterpret_cast<const sockaddr_in&>(address).sin_addr;
    room = INET_ADDRSTRLEN;
  } else if (address.ss_family == AF_INET6) {
    raw = &reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    room = INET6_ADDRSTRLEN;
  } else {
    throw exception::function("get_address");
  }
  if (!::inet_ntop(address.ss_family, raw, text, room)) throw exception::system_error("address_to_string_raw", "inet_ntop");
  return text;
}

int port_of(const sockaddr_storage& address, const char* error) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  throw exception::function(error);
}

void describe_address(const sockaddr_storage& address, std::string* text, int* port, std::string* text_port) {
  if (text) *text = address_text(address);
  if (port) *port = port_of(address, "get_port");
  if (text_port) {
    if (address.ss_family != AF_INET && address.ss_family != AF_INET6) throw exception::function("get_addressport");
    const bool bracketed = address.ss_family == AF_INET6;
    std::string joined;
    if (bracketed) joined += '[';
    joined += address_text(address);
    if (bracketed) joined += ']';
    joined += ':';
    joined += std::to_string(port_of(address, "get_addressport"));
    *text_port = std::move(joined);
  }
}

int read_int_option(int descriptor, int level, int option, const char* call) {
  int value = 0;
  socklen_t length = sizeof value;
  if (::getsockopt(descriptor, level, option, &value, &length) < 0) throw exception::system_error("run", call);
  return value;
}

void set_flag_option(int descriptor, int level, int option, int value, const char* function, const char* call) {
  const int flag = value != 0 ? 1 : 0;
  if (::setsockopt(descriptor, level, option, &flag, sizeof flag) < 0) throw exception::system_error(function, call);
}

}  // namespace

std::string sockaddr_debug_text(const sockaddr_storage& address) {
  std::string text = "{ss_family=";
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    text += "AF_INET6,sin6_addr=" + ip_address::ipv6_from_raw_noexcept(v6.sin6_addr.s6_addr) +
            ",sin6_port=" + std::to_string(ntohs(v6.sin6_port)) + ",sin6_flowinfo=" + hex_text(v6.sin6_flowinfo) +
            ",sin6_scope_id=" + hex_text(v6.sin6_scope_id);
  } else if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    text += "AF_INET,sin_addr=" +
            ip_address::ipv4_from_raw_noexcept(reinterpret_cast<const unsigned char*>(&v4.sin_addr)) +
            ",sin_port=" + std::to_string(ntohs(v4.sin_port));
  } else {
    text += hex_text(address.ss_family);
  }
  return text + "}";
}

// The object behind the handle of one received block. Its release may come
// on any thread, also after the connection has closed: it holds the
// connection, so the connection outlives it.
class tcp_socket::packet_handled : public refc_obj_class {
public:
  packet_handled(tcp_socket* connection, int32_t size, int32_t limit)
      : connection_(connection), size_(size), limit_(limit) {}
  ~packet_handled() override;
  packet_handled(const packet_handled&) = delete;
  packet_handled& operator=(const packet_handled&) = delete;

private:
  refc_obj<tcp_socket> connection_;
  int32_t size_;
  int32_t limit_;
};

// What other threads ask of the connection, run on its event thread.
struct tcp_socket::task {
  refc_obj<tcp_socket> connection;
  task_kind kind;
  queue_entry entry;
  tcpip_common::setting_type type = tcpip_common::send_buffer;
  int value = 0;

  void run() { connection->run_task(*this); }
};

// Reading goes on by itself while it is not paused, so only a paused
// connection needs a task for its resume. Should the event thread pause it
// just now, after this release, it sees the lower count itself (see
// deliver).
tcp_socket::packet_handled::~packet_handled() {
  const int32_t left = connection_->unhandled_.fetch_sub(size_) - size_;
  if (!connection_->reading_paused_.load()) return;
  if (left == 0 || (left < limit_ && left + size_ >= limit_)) {
    try {
      connection_->post(new task{connection_, resume_task, {}});
    } catch (...) {
    }
  }
}

tcp_socket::tcp_socket(int descriptor) : descriptor_(descriptor), context_(&tcpip::connection_context(descriptor)) {
  ++g_netmt_transport_counter;
}

tcp_socket::~tcp_socket() {
  drop_queue();
  if (!closed_) ::close(descriptor_);
  --g_netmt_transport_counter;
}

void tcp_socket::init(const char* kind) {
  event_thread_.store(get_current_thread_id());
  socklen_t length = sizeof local_;
  if (::getsockname(descriptor_, reinterpret_cast<sockaddr*>(&local_), &length) < 0)
    throw exception::system_error("init", "getsockname");
  length = sizeof remote_;
  if (::getpeername(descriptor_, reinterpret_cast<sockaddr*>(&remote_), &length) < 0)
    throw exception::system_error("init", "getpeername");
  if (g_netmt_tcpip_resolver_log) {
    fmt line("(ok) %1% local=%2% remote=%3%");
    line.add(kind).add(sockaddr_debug_text(local_)).add(sockaddr_debug_text(remote_));
    netmt_unix_log().log(line.str());
  }
  unmap_ipv4(local_);
  unmap_ipv4(remote_);
  // Blocks go out in few large calls, so Nagle's algorithm has nothing to
  // merge; all it does is hold the short end of a burst until the peer
  // acknowledges what went before, and a peer that answers holds that
  // acknowledgement back for its delayed-acknowledgement timer (40 ms on
  // Linux) in the hope of sending it with the answer. A process-wide
  // default applied next still decides.
  apply_setting_cb(tcpip_common::no_delay, 1);
  // The kernel takes only a little more than it can send soon; the rest
  // stays in the queue here, which then reports empty late enough for the
  // layers above, which wait for the report, to keep a backlog and order it
  // (a small packet does not queue behind seconds of a burst in the
  // kernel's send buffer). What is on its way and not yet acknowledged
  // does not count, so a long fast path still fills. Kernels without the
  // option just keep their whole buffer.
  const int unsent_low_water = k_unsent_low_water;
  ::setsockopt(descriptor_, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent_low_water, sizeof unsent_low_water);
  context_->settings.add(this);
  try {
    registration_ = context_->listener->listen(refc_obj<i_socket_event_listener::i_sink>(this), descriptor_, 0);
  } catch (...) {
    context_->settings.remove(this);
    throw;
  }
}

void tcp_socket::accept_into(i_netmt_accept_connection& handler) {
  try {
    handler.accepted(refc_obj<i_netmt_transport>(this), sink_);
  } catch (...) {
  }
}

void tcp_socket::get_local_address(std::string* address, int* port, std::string* address_port) {
  describe_address(local_, address, port, address_port);
}

void tcp_socket::get_remote_address(std::string* address, int* port, std::string* address_port) {
  describe_address(remote_, address, port, address_port);
}

void tcp_socket::change_setting(tcpip_common::setting_type type, int value) {
  auto* work = new task{refc_obj<tcp_socket>(this), setting_task, {}};
  work->type = type;
  work->value = value;
  post_ahead(work);
}

vexa::executor tcp_socket::executor() { return vexa::executor::of(context_->listener.get()); }

void tcp_socket::send(netbuf& data, netmt_packet_handled& handled) {
  auto* work = new task{refc_obj<tcp_socket>(this), send_task, {}};
  work->entry.data.swap(data);
  work->entry.handled.swap(handled);
  posted_sends_.fetch_add(1);
  post_ahead(work);
}

bool tcp_socket::send_at_once(netbuf& data, netmt_packet_handled& handled) {
  {
    // The event thread holds the lock through a whole flush, and a sender
    // that waited for it would hold what its caller holds (the library
    // lock, say) as long. Taken, it means a flush is under way: the send
    // queues behind it.
    std::unique_lock<std::mutex> lock(send_mutex_, std::try_to_lock);
    if (lock.owns_lock() && !closed_ && !write_error_ && !write_blocked_ && !close_write_requested_ &&
        queue_.empty() && posted_ahead_.load() == 0 && context_->settings_on_the_way.load() == 0 &&
        at_once_writer_.exchange(get_current_thread_id()) != get_current_thread_id()) {
      // The event thread's iovec array is its own; a sender brings one.
      thread_local std::vector<iovec> pieces(64);
      queue_entry entry;
      entry.data.swap(data);
      entry.handled.swap(handled);
      try {
        if (send_entry(entry, pieces)) {
          // The lock is never held while a handle is released.
          lock.unlock();
          entry.handled.reset();
          return true;
        }
        queue_.push_back(std::move(entry));
      } catch (const exception& e) {
        // Only the event thread may close the connection. It closes with
        // this error: the socket may not report it again (a reset is
        // reported once), and a passing one (no buffers) would leave the
        // connection up.
        write_error_ = e;
      }
      lock.unlock();
      post(new task{refc_obj<tcp_socket>(this), flush_task, {}});
      return false;
    }
  }
  send(data, handled);
  return false;
}

bool tcp_socket::drained() {
  const std::lock_guard<std::mutex> lock(send_mutex_);
  return queue_.empty() && posted_sends_.load() == 0;
}

void tcp_socket::disconnect() { post_ahead(new task{refc_obj<tcp_socket>(this), disconnect_task, {}}); }

void tcp_socket::post(task* work) { executor().execute(runnable_f<task>(work)); }

// Counted before it is posted: the event thread may run it at once.
void tcp_socket::post_ahead(task* work) {
  posted_ahead_.fetch_add(1);
  post(work);
}

void tcp_socket::run_task(task& work) {
  if (closed_) return;
  at_once_writer_.store(0);
  try {
    switch (work.kind) {
      case disconnect_task:
        close_with_error(exception("disconnect"));
        break;
      case send_task: {
        bool first = false;
        {
          // Counted off only once queued: a send at once in between would
          // overtake it.
          const std::lock_guard<std::mutex> lock(send_mutex_);
          posted_ahead_.fetch_sub(1);
          posted_sends_.fetch_sub(1);
          if (close_write_requested_) break;
          queue_.push_back(std::move(work.entry));
          first = queue_.size() == 1;
        }
        if (first) flush_send_();
        break;
      }
      case flush_task:
        flush_send_();
        break;
      case setting_task:
        apply_setting_cb(work.type, work.value);
        break;
      case resume_task:
        update_read_pause(get_setting(tcpip_common::max_unhandled), unhandled_.load());
        socket_event();
        break;
      case close_write_task:
        {
          const std::lock_guard<std::mutex> lock(send_mutex_);
          close_write_requested_ = true;
        }
        check_close_write_();
        break;
    }
  } catch (const exception& e) {
    close_with_error(e);
  } catch (...) {
    close_with_error(exception::function("run"));
  }
  // Counted off once it has taken effect, so that a send at once that
  // finds nothing ahead of it sees its effect.
  if (work.kind == disconnect_task || work.kind == setting_task || work.kind == close_write_task)
    posted_ahead_.fetch_sub(1);
}

void tcp_socket::ioctl(const std::string& name, std::string& value) {
  if (name == "tcpip::tcp::close_write") {
    post_ahead(new task{refc_obj<tcp_socket>(this), close_write_task, {}});
    value.assign(1, '1');
    return;
  }
  if (tcpip_common::tcp_implement_ioctl(*this, name, value)) return;
  if (name != "tcpip::tcp_settings_string") throw exception::function("ioctl");

  if (event_thread_.load() == get_current_thread_id()) {
    try {
      value += settings_text();
    } catch (const std::exception& e) {
      value = e.what();
    }
    return;
  }
  // Answered on the event thread; the semaphore is posted also when the
  // task is dropped without running.
  struct settings_task {
    refc_obj<tcp_socket> connection;
    semaphore* done;
    std::string* value;
    bool answered = false;
    void run() {
      try {
        *value += connection->settings_text();
      } catch (const std::exception& e) {
        *value = e.what();
      }
      answered = true;
    }
    ~settings_task() {
      if (!answered) *value = exception::function("run").what();
      done->post();
    }
  };
  semaphore done(1, 0);
  executor().execute(runnable_f<settings_task>(new settings_task{refc_obj<tcp_socket>(this), &done, &value}));
  done.wait();
}

std::string tcp_socket::settings_text() {
  if (closed_) throw exception::function("run");
  const int sndbuf = read_int_option(descriptor_, SOL_SOCKET, SO_SNDBUF, "getsockopt_SO_SNDBUF");
  const int rcvbuf = read_int_option(descriptor_, SOL_SOCKET, SO_RCVBUF, "getsockopt_SO_RCVBUF");
  const int keepalive = read_int_option(descriptor_, SOL_SOCKET, SO_KEEPALIVE, "getsockopt_SO_KEEPALIVE");
  const int nodelay = read_int_option(descriptor_, IPPROTO_TCP, TCP_NODELAY, "getsockopt_TCP_NODELAY");
  return "sndbuf=" + std::to_string(sndbuf) + ";rcvbuf=" + std::to_string(rcvbuf) +
         ";keepalive=" + std::to_string(keepalive != 0 ? 1 : 0) + ";nodelay=" + std::to_string(nodelay != 0 ? 1 : 0) +
         ";maxsend=" + std::to_string(get_setting(tcpip_common::max_send)) +
         ";maxunhandled=" + std::to_string(get_setting(tcpip_common::max_unhandled)) + ";";
}

void tcp_socket::set_socket_option(tcpip_common::setting_type type, int value) {
  if (closed_) return;
  switch (type) {
    case tcpip_common::send_buffer:
      set_buffer(true, value);
      break;
    case tcpip_common::receive_buffer:
      set_buffer(false, value);
      break;
    case tcpip_common::no_delay:
      set_flag_option(descriptor_, IPPROTO_TCP, TCP_NODELAY, value, "set_tcp_no_delay", "setsockopt_TCP_NODELAY");
      break;
    case tcpip_common::keep_alive:
      set_flag_option(descriptor_, SOL_SOCKET, SO_KEEPALIVE, value, "set_tcp_keep_alive", "setsockopt_SO_KEEPALIVE");
      break;
    case tcpip_common::max_send:
      max_send_.store(get_setting(tcpip_common::max_send));
      break;
    case tcpip_common::max_unhandled:
      break;
  }
}

// Linux doubles what it is given; asking again with the size scaled by the
// answer undoes that and insists on the exact size.
void tcp_socket::set_buffer(bool send_side, int bytes) {
  const int option = send_side ? SO_SNDBUF : SO_RCVBUF;
  const char* set_call = send_side ? "setsockopt_SO_SNDBUF" : "setsockopt_SO_RCVBUF";
  const char* get_call = send_side ? "getsockopt_SO_SNDBUF" : "getsockopt_SO_RCVBUF";
  auto set = [&](int value) {
    if (::setsockopt(descriptor_, SOL_SOCKET, option, &value, sizeof value) < 0)
      throw exception::system_error("set_buffer", set_call);
  };
  auto get = [&] {
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(descriptor_, SOL_SOCKET, option, &value, &length) < 0)
      throw exception::system_error("get_buffer", get_call);
    return value;
  };
  set(bytes);
  int granted = get();
  if (granted == bytes) return;
  if (granted == 0) throw exception::function("set_buffer");
  const double scaled = static_cast<double>(bytes) / granted * bytes;
  if (scaled < 0 || scaled > 2147483647.0) throw exception::function("set_buffer");
  set(static_cast<int>(scaled));
  granted = get();
  if (granted != bytes) throw exception::function("set_buffer");
}

void tcp_socket::socket_event() {
  if (closed_) return;
  at_once_writer_.store(0);
  refc_obj<tcp_socket> keep(this);
  try {
    // Before the read, which would meet the end the error left instead.
    raise_write_error_();
    check_close_write_();
    if (closed_) return;
    netbuf block;
    const bool got = read_block(block);
    flush_send_();
    if (got && sink_ && !closed_) deliver(block);
  } catch (const exception& e) {
    close_with_error(e);
  } catch (...) {
    close_with_error(exception::function("socket_event"));
  }
}

bool tcp_socket::read_block(netbuf& block) {
  if (input_ended_) {
    // Nothing more comes to read: a wake-up is room to write, unless the
    // peer went (a reset).
    if (peer_finished()) raise_hang_up_();
    return false;
  }
  if (reading_paused_ && !peer_finished()) return false;
  int ready = 0;
  if (::ioctl(descriptor_, FIONREAD, &ready) < 0 || ready < 0) ready = 0;
  char* region = nullptr;
  int room = 0;
  block.wish_allocate_back(std::max(ready, 1), region, room);
  ssize_t got;
  do {
    got = ::recv(descriptor_, region, static_cast<size_t>(room), 0);
  } while (got < 0 && errno == EINTR);
  if (receive_observer observer = g_receive_observer.load()) observer(descriptor_, got);
  if (got > 0) {
    block.erase_back(room - static_cast<int>(got));
    return true;
  }
  block.clear();
  if (got == 0) {
    auto* half_close = dynamic_cast<i_netmt_half_close_sink*>(sink_.raw());
    if (!half_close) throw exception("remote closed");
    input_ended_ = true;
    set_event_mode();
    const refc_obj<i_netmt_sink> keep_sink = sink_;
    try {
      half_close->input_ended();
    } catch (...) {
    }
    return false;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
  throw exception::system_error("socket_event", "recv");
}

// A receive call would only repeat the end of the input, so the socket's
// pending error tells why.
void tcp_socket::raise_hang_up_() {
  const int error = read_int_option(descriptor_, SOL_SOCKET, SO_ERROR, "getsockopt_SO_ERROR");
  if (error == 0) throw exception("remote closed");
  errno = error;
  throw exception::system_error("socket_event", "SO_ERROR");
}

bool tcp_socket::peer_finished() {
  pollfd entry{descriptor_, 0, 0};
  return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLERR | POLLHUP)) != 0;
}

void tcp_socket::deliver(netbuf& block) {
  const int limit = get_setting(tcpip_common::max_unhandled);
  netmt_packet_handled handled;
  if (limit > 0) {
    const int32_t size = block.size();
    auto* holder = new packet_handled(this, size, limit);
    const int32_t unhandled = unhandled_.fetch_add(size) + size;
    handled = netmt_packet_handled(refc_voidp::of(holder));
    update_read_pause(limit, unhandled);
    // A release that came before the pause was visible asked for no resume.
    if (reading_paused_.load()) update_read_pause(limit, unhandled_.load());
  }
  refc_obj<i_netmt_sink> sink = sink_;
  try {
    sink->received(block, handled);
  } catch (...) {
  }
}

void tcp_socket::drop_queue() {
  std::deque<queue_entry> dropped;
  {
    const std::lock_guard<std::mutex> lock(send_mutex_);
    dropped.swap(queue_);
  }
  while (!dropped.empty()) dropped.pop_front();
}

void tcp_socket::raise_write_error_() {
  const std::lock_guard<std::mutex> lock(send_mutex_);
  if (write_error_) throw *write_error_;
}

void tcp_socket::flush_send_() {
  raise_write_error_();
  // The handles go after their entries have left the queue and the lock
  // is free, so that whatever their release sets off (a send, say) finds
  // the queue consistent.
  std::vector<queue_entry> written;
  {
    std::unique_lock<std::mutex> lock(send_mutex_);
    // With nothing queued nothing can be blocked, and the mode is right.
    if (queue_.empty()) {
      lock.unlock();
      check_close_write_();
      return;
    }
    while (!queue_.empty()) {
      if (!send_entry(queue_.front(), context_->send_vector)) {
        write_blocked_ = true;
        lock.unlock();
        written.clear();
        set_event_mode();
        return;
      }
      written.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    write_blocked_ = false;
  }
  written.clear();
  set_event_mode();
  if (sink_) {
    refc_obj<i_netmt_sink> sink = sink_;
    try {
      sink->queue_empty();
    } catch (...) {
    }
  }
  check_close_write_();
}

bool tcp_socket::send_entry(queue_entry& entry, std::vector<iovec>& pieces) {
  const int max_send = max_send_.load();
  while (entry.data.size() > 0) {
    int limit = std::min(static_cast<int>(network_chunk), entry.data.size());
    if (max_send > 0 && max_send < limit) limit = max_send;
    size_t count = 0;
    int total = 0;
    for (netbuf::iterator it(entry.data); it.valid() && total < limit && count < pieces.size(); it.next()) {
      const char* piece = nullptr;
      int length = 0;
      it.get(piece, length);
      if (length <= 0) continue;
      length = std::min(length, limit - total);
      pieces[count].iov_base = const_cast<char*>(piece);
      pieces[count].iov_len = static_cast<size_t>(length);
      ++count;
      total += length;
    }
    if (send_observer observer = g_send_observer.load()) observer(descriptor_, static_cast<size_t>(total));
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = count;
    ssize_t sent;
    do {
      sent = ::sendmsg(descriptor_, &message, 0);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      throw exception::system_error("flush_send_", "send");
    }
    entry.data.erase_front(static_cast<int>(sent));
  }
  return true;
}

void tcp_socket::check_close_write_() {
  {
    const std::lock_guard<std::mutex> lock(send_mutex_);
    if (close_write_requested_ && !write_side_shut_ && queue_.empty()) {
      write_side_shut_ = true;
      int result;
      do {
        result = ::shutdown(descriptor_, SHUT_WR);
      } while (result < 0 && errno == EINTR);
      if (result < 0) throw exception::system_error("check_close_write_", "ret");
    }
  }
  // Both directions have ended: nothing is left to read, so the close lets
  // the kernel send what it still holds, then the end.
  if (input_ended_ && write_side_shut_) close_with_error(exception("remote closed"));
}

// At exactly the limit nothing changes in either direction.
void tcp_socket::update_read_pause(int max_unhandled, int unhandled) {
  if (reading_paused_) {
    if (max_unhandled > 0 && unhandled >= max_unhandled) return;
    reading_paused_ = false;
  } else {
    if (!(max_unhandled > 0 && unhandled > max_unhandled)) return;
    reading_paused_ = true;
  }
  set_event_mode();
}

void tcp_socket::set_event_mode() {
  if (!registration_) return;
  const bool reading = !reading_paused_ && !input_ended_;
  const int mode = reading ? (write_blocked_ ? 1 : 0) : (write_blocked_ ? 2 : 3);
  registration_->set_mode(mode);
}

void tcp_socket::listener_stopped(const exception& reason) { close_with_error(reason); }

void tcp_socket::close_with_error(const exception& reason) {
  if (closed_) return;
  {
    // No send at once writes to the descriptor from here on (its number
    // may soon be another's).
    const std::lock_guard<std::mutex> lock(send_mutex_);
    closed_ = true;
  }
  refc_obj<tcp_socket> keep(this);
  refc_obj<i_socket_event_listener::i_registration> registration = std::move(registration_);
  refc_obj<i_netmt_sink> sink = std::move(sink_);
  context_->settings.remove(this);
  registration.reset();
  ::close(descriptor_);
  drop_queue();
  if (!sink) return;
  try {
    sink->broken(reason);
  } catch (...) {
  }
}

}  // namespace vexa
