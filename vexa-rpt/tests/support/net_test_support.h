#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <utility>
#include <vector>

#include "base/core/exception.h"
#include "base/core/refc.h"
#include "base/log/errlog.h"
#include "base/tasks/executor.h"
#include "base/tasks/runnable.h"
#include "base/threads/semaphore.h"
#include "vexa-rpt/tcp/netmt.h"

// Helpers of the network tests: waiting for work on another thread,
// loopback sockets made by hand, the log texts of loopback addresses, and
// recorders of what the TCP layer reports from its own threads.

namespace net_test {

// How long a test waits for something that happens on another thread.
constexpr int64_t generous_ms = 20000;
constexpr std::chrono::milliseconds generous(generous_ms);

// Closes its descriptor when it goes.
class unique_fd {
public:
  explicit unique_fd(int descriptor) : descriptor_(descriptor) {}
  ~unique_fd() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  int get() const { return descriptor_; }

private:
  int descriptor_;
};

// Runs fn on executor and waits until it has run, or has been dropped
// unrun.
inline void run_on(vexa::executor executor, std::function<void()> fn) {
  struct call {
    std::function<void()> fn;
    vexa::semaphore* done;
    void run() { fn(); }
    ~call() { done->post(); }
  };
  vexa::semaphore done(1, 0);
  executor.execute(vexa::runnable_f<call>(new call{std::move(fn), &done}));
  ASSERT_TRUE(done.wait_ms(generous_ms));
}

// Holds an executor's thread inside a task of its own until release() or
// the object's end, so that what is posted to the executor meanwhile waits.
class executor_held {
public:
  explicit executor_held(vexa::executor executor) {
    executor.execute(vexa::runnable_f<hold>(new hold{gates_}));
    EXPECT_TRUE(gates_->held.try_acquire_for(generous)) << "the executor did not take the hold";
  }
  ~executor_held() { release(); }
  executor_held(const executor_held&) = delete;
  executor_held& operator=(const executor_held&) = delete;

  void release() {
    if (released_) return;
    released_ = true;
    gates_->release.release();
  }

private:
  // Shared with the hold, which may still be inside its acquire when the
  // test has gone on.
  struct gates {
    std::binary_semaphore held{0};
    std::binary_semaphore release{0};
  };
  struct hold {
    std::shared_ptr<gates> shared;
    void run() {
      shared->held.release();
      shared->release.acquire();
    }
  };
  const std::shared_ptr<gates> gates_ = std::make_shared<gates>();
  bool released_ = false;
};

// 127.0.0.1 or ::1 (by family) with port.
inline sockaddr_storage loopback(int family, int port) {
  sockaddr_storage storage{};
  if (family == AF_INET) {
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else {
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    v6.sin6_addr = in6addr_loopback;
  }
  return storage;
}

inline socklen_t length_of(int family) { return family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }

// The local port of a bound socket.
inline int port_of(int descriptor) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  EXPECT_EQ(::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length), 0);
  return ntohs(address.ss_family == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                            : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
}

// A loopback socket bound to port (0: any); listening when asked, else a
// port that refuses connections. An IPv6 one is IPv6-only.
inline int bound_socket(int family, int port, bool listening) {
  const int descriptor = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
  const int one = 1;
  if (family == AF_INET6) ::setsockopt(descriptor, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  const sockaddr_storage address = loopback(family, port);
  EXPECT_EQ(::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), length_of(family)), 0);
  if (listening) {
    EXPECT_EQ(::listen(descriptor, 8), 0);
  }
  return descriptor;
}

// A blocking client socket of the family; connect_loopback() then reaches a
// listener's backlog without anyone accepting.
inline int client_socket(int family) {
  const int descriptor = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
  EXPECT_GE(descriptor, 0);
  return descriptor;
}

// Connects descriptor to the loopback address of the family: 0, or errno.
inline int connect_loopback(int descriptor, int family, int port) {
  const sockaddr_storage address = loopback(family, port);
  return ::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), length_of(family)) == 0 ? 0 : errno;
}

// A loopback port that was free a moment ago.
inline int free_port() {
  unique_fd probe(bound_socket(AF_INET, 0, false));
  return port_of(probe.get());
}

// Whether something listens on 127.0.0.1:port.
inline bool accepts_connections(int port) {
  unique_fd probe(client_socket(AF_INET));
  return connect_loopback(probe.get(), AF_INET, port) == 0;
}

// Whether a command of that name can be run.
inline bool have_tool(const std::string& name) {
  return std::system(("command -v " + name + " > /dev/null 2>&1").c_str()) == 0;
}

// How the log writes 127.0.0.1 and ::1 with port.
inline std::string ipv4_text(int port) {
  return "{ss_family=AF_INET,sin_addr=127.0.0.1,sin_port=" + std::to_string(port) + "}";
}
inline std::string ipv6_text(int port) {
  return "{ss_family=AF_INET6,sin6_addr=::1,sin6_port=" + std::to_string(port) +
         ",sin6_flowinfo=0x0,sin6_scope_id=0x0}";
}

// Records the outcomes of one connect; waits on the real clock, so it also
// works under a manual one.
class recording_connect_sink final : public vexa::i_netmt_connect_sink {
public:
  void failed(const vexa::exception& reason) override { add(failures_, reason.description()); }
  void accepted(const vexa::refc_obj<vexa::i_netmt_transport>& transport, vexa::refc_obj<vexa::i_netmt_sink>&) override {
    add(transports_, transport);
  }

  // False when no outcome came within limit.
  bool wait_outcome(std::chrono::milliseconds limit = generous) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, limit, [&] { return failures_.size() + transports_.size() > 0; });
  }
  std::vector<std::string> failures() {
    std::lock_guard<std::mutex> hold(mutex_);
    return failures_;
  }
  size_t accepted_count() {
    std::lock_guard<std::mutex> hold(mutex_);
    return transports_.size();
  }

private:
  template <class T>
  void add(std::vector<T>& outcomes, T outcome) {
    std::lock_guard<std::mutex> hold(mutex_);
    outcomes.push_back(std::move(outcome));
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> failures_;
  std::vector<vexa::refc_obj<vexa::i_netmt_transport>> transports_;
};

// Counts the connections a listener hands over, from any thread; gives
// them no sink.
class counting_handler final : public vexa::i_netmt_accept_connection {
public:
  void accepted(const vexa::refc_obj<vexa::i_netmt_transport>&, vexa::refc_obj<vexa::i_netmt_sink>&) override {
    ++count;
  }
  std::atomic<int> count{0};
};

// While it lives, collects the log lines that start with prefix from
// whatever thread writes them, and keeps them out of the log; other lines
// pass. One at a time. What it collects is stored beyond its life, since a
// thread may still call the filter just after it was removed; such a call
// finds the collector switched off and lets the line pass.
class log_collector {
public:
  explicit log_collector(std::string prefix) {
    {
      std::lock_guard<std::mutex> hold(shared().mutex);
      shared().prefix = std::move(prefix);
      shared().lines.clear();
      shared().collecting = true;
    }
    vexa::errlog::set_log_filter(&keep);
  }
  ~log_collector() {
    vexa::errlog::set_log_filter(nullptr);
    std::lock_guard<std::mutex> hold(shared().mutex);
    shared().collecting = false;
  }
  log_collector(const log_collector&) = delete;
  log_collector& operator=(const log_collector&) = delete;

  // The collected lines that go on with start after the prefix, without
  // the prefix, in the order they were written.
  std::vector<std::string> starting(const std::string& start) const {
    std::lock_guard<std::mutex> hold(shared().mutex);
    return starting_locked(start);
  }

  // False when no such line came within the generous bound.
  bool wait_for(const std::string& start) const {
    std::unique_lock<std::mutex> hold(shared().mutex);
    return shared().added.wait_for(hold, generous, [&] { return !starting_locked(start).empty(); });
  }

private:
  struct state {
    std::mutex mutex;
    std::condition_variable added;
    std::string prefix;
    std::vector<std::string> lines;
    bool collecting = false;
  };
  static state& shared() {
    static state s;
    return s;
  }

  static std::vector<std::string> starting_locked(const std::string& start) {
    const std::string& prefix = shared().prefix;
    std::vector<std::string> found;
    for (const std::string& line : shared().lines)
      if (line.rfind(prefix + start, 0) == 0) found.push_back(line.substr(prefix.size()));
    return found;
  }

  static int keep(const char* text, int length) {
    std::string line(text, static_cast<size_t>(length));
    std::lock_guard<std::mutex> hold(shared().mutex);
    if (!shared().collecting || line.rfind(shared().prefix, 0) != 0) return 1;
    shared().lines.push_back(std::move(line));
    shared().added.notify_all();
    return 0;
  }
};

}  // namespace net_test
