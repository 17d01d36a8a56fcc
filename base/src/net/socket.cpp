#include "base/net/socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <set>
#include <vector>

#include "base/log/errlog.h"
#include "base/threads/locks.h"

namespace vexa {

int32_t (*x_make_socket)(int32_t, int32_t, int32_t) = nullptr;
int32_t (*x_make_socket2)(int32_t, int32_t, int32_t, socket_create_fn) = nullptr;
int32_t (*x_make_socket3)(int32_t, int32_t, int32_t, socket_create_fn, socket_close_fn) = nullptr;
int32_t (*x_make_forbidden_socket)(int32_t, int32_t, int32_t) = nullptr;
int32_t (*x_make_forbidden_socket2)(int32_t, int32_t, int32_t, socket_create_fn) = nullptr;
void (*x_remove_forbidden_socket)(int32_t) = nullptr;

namespace {

struct socket_registry {
  rec_mutex lock;
  std::set<int32_t> forbidden;
};

// Never destroyed: sockets may still be made while statics are torn down.
socket_registry& registry() {
  static socket_registry* instance = new socket_registry;
  return *instance;
}

int default_create(int domain, int type, int protocol) { return ::socket(domain, type, protocol); }
int default_close(int descriptor) { return ::close(descriptor); }

// Closes the descriptors that were set aside, oldest first, keeping the
// errno of the last socket() call for the caller.
class set_aside_descriptors {
public:
  explicit set_aside_descriptors(socket_close_fn close) : close_(close ? close : default_close) {}
  ~set_aside_descriptors() {
    const int saved = errno;
    for (int descriptor : descriptors_) close_(descriptor);
    errno = saved;
  }
  set_aside_descriptors(const set_aside_descriptors&) = delete;
  set_aside_descriptors& operator=(const set_aside_descriptors&) = delete;

  void keep(int descriptor) { descriptors_.push_back(descriptor); }

private:
  socket_close_fn close_;
  std::vector<int> descriptors_;
};

}  // namespace

void init_make_socket() { registry(); }

int32_t make_socket(int32_t domain, int32_t type, int32_t protocol, socket_create_fn create, socket_close_fn close) {
  if (x_make_socket3) {
    return x_make_socket3(domain, type, protocol, create ? create : default_create, close ? close : default_close);
  }
  if (x_make_socket2) return x_make_socket2(domain, type, protocol, create ? create : default_create);
  if (x_make_socket) return x_make_socket(domain, type, protocol);

  socket_registry& r = registry();
  rec_lock hold(r.lock);
  set_aside_descriptors aside(close);
  if (!create) create = default_create;
  for (;;) {
    const int descriptor = create(domain, type, protocol);
    if (descriptor == -1) return -1;
    if (!r.forbidden.count(descriptor)) return descriptor;
    aside.keep(descriptor);
  }
}

int32_t make_forbidden_socket(int32_t domain, int32_t type, int32_t protocol, socket_create_fn create) {
  if (x_make_forbidden_socket2) return x_make_forbidden_socket2(domain, type, protocol, create ? create : default_create);
  if (x_make_forbidden_socket) return x_make_forbidden_socket(domain, type, protocol);

  socket_registry& r = registry();
  rec_lock hold(r.lock);
  const int32_t descriptor = make_socket(domain, type, protocol, create, nullptr);
  if (descriptor != -1) r.forbidden.insert(descriptor);
  return descriptor;
}

void remove_forbidden_socket(int32_t descriptor) {
  if (x_remove_forbidden_socket) {
    x_remove_forbidden_socket(descriptor);
    return;
  }
  socket_registry& r = registry();
  rec_lock hold(r.lock);
  r.forbidden.erase(descriptor);
}

void wait_for_event(int descriptor, bool* readable, bool* writable, bool* error, int64_t timeout_seconds) {
  pollfd entry{};
  entry.fd = descriptor;
  if (readable) entry.events |= POLLIN;
  if (writable) entry.events |= POLLOUT;

  // Cut to 32 bits, a long time-out would turn into a random one, or into
  // no limit at all.
  int timeout_ms = -1;
  if (timeout_seconds >= 0) {
    timeout_ms = timeout_seconds > INT_MAX / 1000 ? INT_MAX : static_cast<int>(timeout_seconds * 1000);
  }

  int ready;
  do {
    ready = ::poll(&entry, 1, timeout_ms);
  } while (ready == -1 && errno == EINTR);
  if (ready == -1) throw exception::system_error("wait_for_event", "poll");

  const short got = ready == 0 ? 0 : entry.revents;
  if (readable) *readable = (got & (POLLIN | POLLHUP)) != 0;
  if (writable) *writable = (got & POLLOUT) != 0;
  if (error) *error = (got & (POLLERR | POLLNVAL)) != 0;
}

void init_ssl(bool) {}

namespace socket {

bool g_nodelay = false;

int set_tcp_no_delay(int descriptor, bool on) {
  const int value = on ? 1 : 0;
  if (::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0) {
    throw get_socket_exception("set_nodelay", "setsockopt(TCP_NODELAY)");
  }
  return 0;
}

void set_nodelay(int descriptor) {
  if (g_nodelay) set_tcp_no_delay(descriptor, true);
}

vexa::exception get_socket_exception(const char* function, const char* call) {
  static const errlog log("socket");
  vexa::exception e = exception::system_error(function, call);
  log.log_fmt_s("exception: %1%", e.description());
  return e;
}

void socket_foreach(const std::function<void(int)>& fn) {
  library_lock hold_library;
  std::set<int32_t> descriptors;
  {
    socket_registry& r = registry();
    rec_lock hold(r.lock);
    descriptors = r.forbidden;
  }
  for (int32_t descriptor : descriptors) {
    try {
      fn(descriptor);
    } catch (...) {
    }
  }
}

}  // namespace socket

}  // namespace vexa
