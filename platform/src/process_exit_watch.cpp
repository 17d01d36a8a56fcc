#include "platform/process_exit_watch.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace platform {
namespace {

// An interrupted call is repeated, but not for ever: the hundredth EINTR
// counts as a failure like any other error.
template <class Call>
long retry_eintr(Call call) {
  long result = -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    result = call();
    if (result != -1 || errno != EINTR) return result;
  }
  return result;
}

[[noreturn]] void throw_errno(const char* call, bool registering) { throw exit_watch_error(errno, call, registering); }

}  // namespace

struct process_exit_watch::state {
  int queue = -1;
  mutable std::mutex mutex;
  // The watches whose exit has not come yet, by their descriptor; the
  // registration holds each one alive until its exit is reported.
  std::unordered_map<int, std::shared_ptr<watched_process>> waiting;
};

watched_process::watched_process(int pid, int descriptor) : pid_(pid), descriptor_(descriptor) {}

watched_process::~watched_process() { close(descriptor_); }

bool watched_process::signal(int sig) const {
  return retry_eintr([&] { return syscall(SYS_pidfd_send_signal, descriptor_, sig, nullptr, 0); }) == 0;
}

process_exit_watch& process_exit_watch::instance() {
  static process_exit_watch* watcher = new process_exit_watch();
  return *watcher;
}

process_exit_watch::process_exit_watch() : state_(new state) {
  state_->queue = static_cast<int>(retry_eintr([] { return epoll_create1(EPOLL_CLOEXEC); }));
  if (state_->queue == -1) {
    int err = errno;
    delete state_;
    errno = err;
    throw_errno("epoll_create1", false);
  }
  try {
    std::thread([this] { run(); }).detach();
  } catch (const std::system_error& failure) {
    close(state_->queue);
    delete state_;
    throw exit_watch_error(failure.code().value(), "pthread_create", false);
  }
}

std::shared_ptr<watched_process> process_exit_watch::watch(int pid, std::function<void()> on_exit) {
  int descriptor = static_cast<int>(retry_eintr([&] { return syscall(SYS_pidfd_open, pid, 0); }));
  if (descriptor == -1) throw_errno("pidfd_open", true);
  // The process descriptor must not leak into programs the daemon starts.
  fcntl(descriptor, F_SETFD, FD_CLOEXEC);
  auto process = std::make_shared<watched_process>(pid, descriptor);
  process->on_exit_ = std::move(on_exit);
  {
    std::lock_guard lock(state_->mutex);
    state_->waiting[descriptor] = process;
  }
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.fd = descriptor;
  if (retry_eintr([&] { return epoll_ctl(state_->queue, EPOLL_CTL_ADD, descriptor, &event); }) == -1) {
    int err = errno;
    {
      std::lock_guard lock(state_->mutex);
      state_->waiting.erase(descriptor);
    }
    errno = err;
    throw_errno("epoll_ctl", true);
  }
  return process;
}

size_t process_exit_watch::pending() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting.size();
}

void process_exit_watch::run() {
  // The limit only bounds each wait; an exit wakes the wait at once.
  constexpr int wait_limit_ms = 300 * 1000;
  for (;;) {
    epoll_event event{};
    int ready = epoll_wait(state_->queue, &event, 1, wait_limit_ms);
    if (ready != 1) continue;
    std::shared_ptr<watched_process> process;
    {
      std::lock_guard lock(state_->mutex);
      auto found = state_->waiting.find(event.data.fd);
      if (found == state_->waiting.end()) continue;
      process = std::move(found->second);
      state_->waiting.erase(found);
    }
    epoll_ctl(state_->queue, EPOLL_CTL_DEL, process->descriptor_, nullptr);
    // A failing receiver must not end the thread that serves every watch.
    try {
      if (process->on_exit_) process->on_exit_();
    } catch (...) {
    }
    process->on_exit_ = nullptr;
  }
}

}  // namespace platform
