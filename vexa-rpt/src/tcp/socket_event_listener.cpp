#include "vexa-rpt/tcp/socket_event_listener.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <random>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/crash/crash.h"
#include "base/log/errlog.h"
#include "base/tasks/piggyback_executor.h"
#include "base/threads/semaphore.h"
#include "base/threads/thread.h"

namespace vexa {

void i_socket_event_listener::i_sink::listener_stopped(const exception&) {}

namespace fd_utils {

void set_nonblocking(int descriptor, bool on) {
  int value = on ? 1 : 0;
  if (::ioctl(descriptor, FIONBIO, &value) < 0) throw exception::system_error("set_nonblocking", "ioctl_FIONBIO");
}

}  // namespace fd_utils

namespace {

const errlog& socket_log() {
  static const errlog log("socket");
  return log;
}

short events_of_mode(int mode) {
  switch (mode) {
    case 0:
    case 5:
      return POLLIN;
    case 1:
      return POLLIN | POLLOUT;
    case 2:
    case 4:
      return POLLOUT;
    case 3:
      return POLLERR;
    default:
      return 0;
  }
}

class elst : public virtual i_socket_event_listener {
public:
  class common_data;
  class registration;
  class lthread;

  explicit elst(const refc_obj<common_data>& data) : data_(data) {}
  ~elst() override;
  elst(const elst&) = delete;
  elst& operator=(const elst&) = delete;

  refc_obj<i_registration> listen(const refc_obj<i_sink>& sink, int descriptor, int mode) override;
  void execute(const runnable& task) override;

private:
  refc_obj<common_data> data_;
};

// The state of one event thread, shared by the listener object, the thread
// and every registration. Only the queue and the flags below are touched
// off the thread.
class elst::common_data : public refc_obj_class, public piggyback_executor {
public:
  common_data() = default;
  ~common_data() override {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  bool on_owner_thread() const { return owner.load(std::memory_order_acquire) == get_current_thread_id(); }
  void require_owner_thread() const {
    if (!on_owner_thread()) drop_dead();
  }

  // Queues the task unless the thread has ended, in which case it is
  // deleted unrun: nobody would ever run it.
  void post(const runnable& task) {
    posting.fetch_add(1);
    if (ended.load()) {
      posting.fetch_sub(1);
      delete_unrun(task);
      return;
    }
    execute(task);
    posting.fetch_sub(1);
  }

  // The thread's last word on its queue: after this no task is queued any
  // more, and those queued before have run.
  void end_queue() {
    ended.store(true);
    while (posting.load() != 0) std::this_thread::yield();
    execute_tasks();
  }

  void add(const refc_obj<i_sink>& sink, int descriptor, int mode) {
    if (receivers.count(descriptor) != 0) throw exception::function("listen");
    receivers.emplace(descriptor, receiver{sink, polled.size()});
    polled.push_back(pollfd{descriptor, events_of_mode(mode), 0});
  }

  void change_mode(int descriptor, int mode) {
    auto it = receivers.find(descriptor);
    if (it != receivers.end()) polled[it->second.index].events = events_of_mode(mode);
  }

  // Keeps the array dense: the last entry takes the freed place.
  void remove(int descriptor) {
    auto it = receivers.find(descriptor);
    if (it == receivers.end()) return;
    const size_t index = it->second.index;
    const size_t last = polled.size() - 1;
    if (index != last) {
      polled[index] = polled[last];
      receivers.at(polled[index].fd).index = index;
    }
    polled.pop_back();
    refc_obj<i_sink> dropped = std::move(it->second.sink);
    receivers.erase(it);
  }

  struct receiver {
    refc_obj<i_sink> sink;
    size_t index;
  };

  std::atomic<uint64_t> owner{0};
  int wake_fd = -1;
  // A byte is in the wake pipe, or about to be, that the thread has not
  // taken out yet: later posts need not write one more. The thread clears
  // it after emptying the pipe and before it runs the queue.
  std::atomic<bool> wake_pending{false};
  bool running = true;
  std::atomic<bool> ended{false};
  std::atomic<int> posting{0};
  std::vector<pollfd> polled;
  std::map<int, receiver> receivers;

protected:
  void wake() override {
    if (on_owner_thread() || wake_pending.exchange(true)) return;
    const char byte = 'X';
    // A full pipe is readable already, so a failed write loses nothing.
    [[maybe_unused]] ssize_t written = ::write(wake_fd, &byte, 1);
  }
};

class elst::registration : public i_registration {
public:
  registration(const refc_obj<common_data>& data, int descriptor, int mode)
      : data_(data), descriptor_(descriptor), mode_(mode) {}
  ~registration() override;
  registration(const registration&) = delete;
  registration& operator=(const registration&) = delete;

  void set_mode(int mode) override {
    data_->require_owner_thread();
    if (mode == mode_) return;
    data_->change_mode(descriptor_, mode);
    mode_ = mode;
  }

private:
  refc_obj<common_data> data_;
  int descriptor_;
  int mode_;
};

elst::registration::~registration() {
  // Once the thread has ended it has emptied the map, and nothing is left
  // that could race with this release.
  if (data_->ended.load()) return;
  data_->require_owner_thread();
  try {
    data_->remove(descriptor_);
  } catch (...) {
  }
}

static_assert(std::is_same_v<nfds_t, unsigned long>, "poll_function must have poll's form");

struct start_record {
  i_socket_event_listener::poll_function poll_call;
  semaphore started{1, 0};
  exception error;
  bool failed = false;
  refc_obj<elst::common_data> data;
};

class elst::lthread : public thread {
public:
  explicit lthread(start_record* start) : thread(true, "", 0), start_(start), poll_call_(start->poll_call) {}

protected:
  void run() override;

private:
  // Returns false when the thread cannot run; the error is in the record.
  bool prepare();
  void loop();
  void serve_ready();
  void drain_wake_pipe();
  void stop_receivers(const exception& reason);
  void drop_receivers();

  start_record* start_;
  i_socket_event_listener::poll_function poll_call_;
  refc_obj<common_data> data_;
  int read_fd_ = -1;
  std::vector<int> ready_;
  std::minstd_rand shuffle_random_{std::random_device{}()};
};

bool elst::lthread::prepare() {
  data_ = start_->data;
  data_->owner.store(get_current_thread_id(), std::memory_order_release);
  int ends[2];
  if (::pipe(ends) < 0) {
    start_->error = exception::system_error("run", "pipe");
    return false;
  }
  read_fd_ = ends[0];
  data_->wake_fd = ends[1];
  try {
    fd_utils::set_nonblocking(ends[0], true);
    fd_utils::set_nonblocking(ends[1], true);
  } catch (const exception& e) {
    start_->error = e;
    ::close(read_fd_);
    read_fd_ = -1;
    return false;
  }
  data_->polled.push_back(pollfd{read_fd_, POLLIN, 0});
  return true;
}

void elst::lthread::run() {
  if (!prepare()) {
    start_->failed = true;
    data_.reset();
    start_->started.post();
    return;
  }
  start_->started.post();
  start_ = nullptr;
  loop();
  data_->end_queue();
  drop_receivers();
  ::close(read_fd_);
  data_.reset();
}

void elst::lthread::loop() {
  while (data_->running) {
    const int result = poll_call_(data_->polled.data(), data_->polled.size(), -1);
    if (result == 0) continue;
    if (result < 0) {
      if (errno == EINTR) continue;
      const exception reason = exception::system_error("run", "poll");
      socket_log().log_fmt_s("event thread ends: %1%", reason.description());
      data_->execute_tasks();
      stop_receivers(reason);
      return;
    }
    // The pipe first, then the flag: a post that comes after the flag is
    // cleared writes a byte that stays in the pipe for the next poll.
    if (data_->polled.front().revents != 0) drain_wake_pipe();
    data_->wake_pending.exchange(false);
    data_->execute_tasks();
    serve_ready();
    data_->execute_tasks();
  }
}

void elst::lthread::serve_ready() {
  ready_.clear();
  for (const pollfd& entry : data_->polled)
    if (entry.revents & (POLLIN | POLLOUT | POLLERR | POLLHUP | POLLNVAL)) ready_.push_back(entry.fd);
  std::shuffle(ready_.begin(), ready_.end(), shuffle_random_);
  for (int descriptor : ready_) {
    if (descriptor == read_fd_) continue;
    auto it = data_->receivers.find(descriptor);
    if (it == data_->receivers.end()) continue;
    refc_obj<i_sink> sink = it->second.sink;
    try {
      sink->socket_event();
    } catch (...) {
    }
  }
}

// Posts write at most one byte between two drains, so one read empties
// the pipe; should more be there, the next poll returns at once for it.
void elst::lthread::drain_wake_pipe() {
  char block[128];
  [[maybe_unused]] const ssize_t got = ::read(read_fd_, block, sizeof block);
}

// A receiver may release its own or another's registration while it hears
// the news, so each one is looked up again before its call.
void elst::lthread::stop_receivers(const exception& reason) {
  std::vector<int> descriptors;
  for (const auto& [descriptor, entry] : data_->receivers) descriptors.push_back(descriptor);
  for (int descriptor : descriptors) {
    auto it = data_->receivers.find(descriptor);
    if (it == data_->receivers.end()) continue;
    refc_obj<i_sink> sink = it->second.sink;
    try {
      sink->listener_stopped(reason);
    } catch (...) {
    }
  }
}

// The receivers still registered are released here, on the thread, so
// that the registrations they hold can go with them.
void elst::lthread::drop_receivers() {
  std::map<int, common_data::receiver> left;
  left.swap(data_->receivers);
  data_->polled.clear();
  left.clear();
}

elst::~elst() {
  struct stop_task {
    refc_obj<common_data> data;
    void run() { data->running = false; }
  };
  try {
    data_->post(runnable_f<stop_task>(new stop_task{data_}));
  } catch (...) {
  }
}

refc_obj<i_socket_event_listener::i_registration> elst::listen(const refc_obj<i_sink>& sink, int descriptor,
                                                                int mode) {
  data_->require_owner_thread();
  data_->add(sink, descriptor, mode);
  return refc_obj<i_registration>(new registration(data_, descriptor, mode));
}

void elst::execute(const runnable& task) { data_->post(task); }

}  // namespace

refc_obj<i_socket_event_listener> i_socket_event_listener::create() { return create(&::poll); }

refc_obj<i_socket_event_listener> i_socket_event_listener::create(poll_function poll_call) {
  start_record start;
  start.poll_call = poll_call;
  start.data = refc_obj<elst::common_data>(new elst::common_data());
  auto* worker = new elst::lthread(&start);
  try {
    worker->detach(0);
  } catch (...) {
    delete worker;
    throw;
  }
  start.started.wait();
  if (start.failed) throw start.error;
  return refc_obj<i_socket_event_listener>(new elst(start.data));
}

}  // namespace vexa
