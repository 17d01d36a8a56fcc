#pragma once

// What the first generation's service-side tests share: agents of the
// simulated login sessions, which encode and frame their messages from the
// wire layout themselves instead of through the daemon's codec; the service
// executor drained on a thread as the main loop drains it; the seat records
// under a platform root of the test's own; and a counter of the touches of
// the agents' start file.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "asession.h"
#include "base/core/exception.h"
#include "base/system/process_control.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "base/threads/time.h"
#include "daemon/daemon_main.h"
#include "daemon/installation.h"
#include "daemon/service.h"
#include "daemon_testing/packets.h"
#include "daemon_testing/platform_root.h"
#include "testing/support.h"

namespace agents_testing {

// Generous: a loaded sanitizer build is slow, and a fault still ends.
constexpr std::chrono::seconds k_bound{60};
constexpr int k_bound_ms = 60000;

using daemon_testing::wire::bool_field;
using daemon_testing::wire::frame;
using daemon_testing::wire::int_field;
using daemon_testing::wire::text_field;

// The agent's messages: fields in writing order, the reader takes the last
// one first.
inline std::string console_message(bool on) { return bool_field(on) + text_field("console"); }
inline std::string pid_message(const std::string& key, int32_t pid) {
  return int_field(pid) + text_field("pid") + text_field(key);
}
inline std::string cout_message(const std::string& key, const std::string& text) {
  return text_field(text) + text_field("cout") + text_field(key);
}
inline std::string exit_message(const std::string& key, int32_t code) {
  return int_field(code) + text_field("exit") + text_field(key);
}

// The service's run request as an agent reads it.
struct run_request {
  std::string key;
  std::string executable;
  std::vector<std::string> arguments;
  bool session_switch = false;

  static run_request of(const std::string& packet) {
    daemon_testing::wire::field_reader fields(packet);
    run_request request;
    request.key = fields.text();
    request.executable = fields.text();
    for (int64_t n = fields.number(); n > 0; --n) request.arguments.push_back(fields.text());
    request.session_switch = fields.flag();
    if (!fields.empty()) throw std::runtime_error("bytes left over");
    return request;
  }
};

// One agent's connection, made as the user uid: a child takes the uid,
// connects and hands the socket over, so that the service reads that uid
// from the socket's credentials. Needs root.
class agent {
public:
  agent(const std::string& socket_path, uid_t uid) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pair[0]);
      // Only system calls in the child of a threaded process; they change
      // the calling thread alone, the child's only one.
      if (::syscall(SYS_setresgid, uid, uid, uid) != 0 || ::syscall(SYS_setresuid, uid, uid, uid) != 0) ::_exit(2);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
      char byte = 'f';
      iovec part{&byte, 1};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr message{};
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
      ::_exit(::sendmsg(pair[1], &message, 0) == 1 ? 0 : 4);
    }
    ::close(pair[1]);
    char byte = 0;
    iovec part{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = child > 0 ? ::recvmsg(pair[0], &message, MSG_CMSG_CLOEXEC) : -1;
    ::close(pair[0]);
    int status = 0;
    if (child > 0) ::waitpid(child, &status, 0);
    const cmsghdr* header = got == 1 ? CMSG_FIRSTHDR(&message) : nullptr;
    if (!header || header->cmsg_type != SCM_RIGHTS) throw std::runtime_error("no agent socket: " + std::to_string(status));
    std::memcpy(&fd_, CMSG_DATA(header), sizeof fd_);
  }
  ~agent() { close(); }
  agent(const agent&) = delete;
  agent& operator=(const agent&) = delete;

  void send_bytes(const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send");
      done += static_cast<size_t>(n);
    }
  }
  void send(const std::string& body) { send_bytes(frame(body)); }

  // The next frame from the service; false when the connection ended or
  // nothing came within the bound.
  bool receive(std::string& body) {
    uint32_t length = 0;
    if (!read_exactly(reinterpret_cast<char*>(&length), sizeof length)) return false;
    body.resize(length);
    return read_exactly(body.data(), length);
  }
  run_request receive_run() {
    std::string body;
    if (!receive(body)) throw std::runtime_error("no run request");
    return run_request::of(body);
  }
  // Whether anything waits to be read now, without waiting.
  bool pending_input() const {
    pollfd watched{fd_, POLLIN, 0};
    return ::poll(&watched, 1, 0) == 1;
  }
  // True once the service has ended the connection (within the bound).
  bool ended_by_service() {
    char byte;
    pollfd watched{fd_, POLLIN, 0};
    if (::poll(&watched, 1, k_bound_ms) != 1) return false;
    return ::recv(fd_, &byte, 1, 0) == 0;
  }
  // The agent reads nothing more: the service's writes fail.
  void stop_reading() { ::shutdown(fd_, SHUT_RD); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

private:
  bool read_exactly(char* into, size_t size) {
    for (size_t done = 0; done < size;) {
      pollfd watched{fd_, POLLIN, 0};
      if (::poll(&watched, 1, k_bound_ms) != 1) return false;
      const ssize_t n = ::recv(fd_, into + done, size - done, 0);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
};

// The process-wide service executor, drained on a thread as the service's
// main loop drains it, for the object's life.
class service_loop {
public:
  service_loop()
      : thread_([this] {
          bool empty = false;
          while (!quit_.load()) daemon_impl::service::get().run_once(empty);
        }) {}
  ~service_loop() {
    daemon_impl::service_executor().execute(vexa::runnable_of([this] { quit_ = true; }));
    thread_.join();
  }
  service_loop(const service_loop&) = delete;
  service_loop& operator=(const service_loop&) = delete;

  // Runs work on the service executor and returns what it returns (or
  // throws what it throws) once it has run.
  template <class F>
  auto on_service(F work) -> decltype(work()) {
    using result = decltype(work());
    auto promise = std::make_shared<std::promise<result>>();
    std::future<result> done = promise->get_future();
    daemon_impl::service_executor().execute(vexa::runnable_of([promise, work]() mutable {
      try {
        if constexpr (std::is_void_v<result>) {
          work();
          promise->set_value();
        } else {
          promise->set_value(work());
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    }));
    if (done.wait_for(k_bound) != std::future_status::ready) throw std::runtime_error("service executor stuck");
    return done.get();
  }

  // Returns once every timed task due by now on the relative clock has run
  // on the service executor: the scheduler hands due tasks over in the
  // order of their due times, and the executor runs them in that order.
  void settle() {
    auto promise = std::make_shared<std::promise<void>>();
    std::future<void> done = promise->get_future();
    vexa::schedule_task_executor(vexa::relative_time(), vexa::stt_absolute, daemon_impl::service_executor(),
                                 vexa::runnable_of([promise] { promise->set_value(); }));
    if (done.wait_for(k_bound) != std::future_status::ready) throw std::runtime_error("scheduler stuck");
  }

private:
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

// A platform root of the test's own with the login manager's seat records:
// who owns the console is the user of seat0's active session.
class seat {
public:
  explicit seat(const std::string& root) : root_(root) {
    // The agents' users reach the socket folder through it.
    std::filesystem::permissions(root_, std::filesystem::perms(0755));
    std::filesystem::create_directories(root_ + "/run/systemd/seats");
    std::filesystem::create_directories(root_ + "/run/systemd/sessions");
  }
  // Session c<uid> of uid comes in front on seat0; moved in whole, as the
  // login manager writes its records.
  void give_console_to(uid_t uid) {
    const std::string id = "c" + std::to_string(uid);
    vexa_testing::place_file(root_ + "/run/systemd/sessions/" + id,
                             "UID=" + std::to_string(uid) + "\nUSER=user" + std::to_string(uid) +
                                 "\nSEAT=seat0\nACTIVE=1\nTYPE=x11\nCLASS=user\nSTATE=active\n");
    vexa_testing::place_file(root_ + "/run/systemd/seats/seat0", "ACTIVE=" + id + "\nSESSIONS=" + id + "\n");
  }

private:
  std::string root_;
};

// Counts the writes of the agents' start file.
class touch_counter {
public:
  touch_counter() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    const std::string file = daemon_service::installation::get().agent_start_file();
    name_ = std::filesystem::path(file).filename();
    ::inotify_add_watch(fd_, std::filesystem::path(file).parent_path().c_str(), IN_CLOSE_WRITE);
  }
  ~touch_counter() { ::close(fd_); }
  touch_counter(const touch_counter&) = delete;
  touch_counter& operator=(const touch_counter&) = delete;

  // The touches since the last call. A write is queued by the time the
  // writing call returns, so only writes still to come are missed; two
  // touches with no call between them count once (the kernel folds
  // identical events that nobody has read).
  int take() {
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && name_ == event->name) ++count_;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return std::exchange(count_, 0);
  }

private:
  int fd_;
  std::string name_;
  int count_ = 0;
};

inline bool running_as_root() { return ::geteuid() == 0; }

// The first generation's service under a root of the test's own: a
// registry, its listener and its process control, seat0 in front for 501,
// the service executor drained by loop_. Skipped unless root, which agents
// of other users need.
class service_fixture : public ::testing::Test {
protected:
  using asession = daemon_impl::agents_v1::asession;

  // A derived fixture's SetUp calls this first and returns when
  // IsSkipped().
  void SetUp() override {
    if (!running_as_root()) GTEST_SKIP() << "agents of other users need root to be made";
    vexa::disable_sigpipe();
    seat_.give_console_to(501);
    registry_ = asession::singleton::make();
    acceptor_ = std::make_unique<daemon_impl::agents_v1::acceptor>(registry_);
    control_ = std::make_unique<daemon_impl::agents_v1::os_sys_impl>(registry_);
  }

  // An agent of uid, once the registry has it as uid's agent in place of
  // the one it had before.
  std::unique_ptr<agent> connect(uid_t uid) {
    const asession* before = agent_of(uid);
    auto connected = std::make_unique<agent>(acceptor_->path(), uid);
    EXPECT_TRUE(vexa_testing::eventually([&] {
      const asession* now = agent_of(uid);
      return now && now != before;
    }));
    return connected;
  }
  const asession* agent_of(uint32_t uid) {
    return loop_.on_service([&]() -> const asession* {
      const auto found = registry_->agents.find(uid);
      return found == registry_->agents.end() ? nullptr : found->second.raw();
    });
  }
  static bool ended(const vexa::fut<int>& run) { return run.wait(k_bound_ms, false); }
  static std::string failure(const vexa::fut<int>& run) {
    return run.exception() ? run.exception()->description() : "no failure";
  }

  vexa_testing::temp_folder folder_;
  daemon_testing::platform_root root_{folder_.path(), ::getuid()};
  seat seat_{folder_.path()};
  service_loop loop_;
  vexa::refc_obj<asession::singleton> registry_;
  std::unique_ptr<daemon_impl::agents_v1::acceptor> acceptor_;
  std::unique_ptr<daemon_impl::agents_v1::os_sys_impl> control_;
};

}  // namespace agents_testing
