#include "base/system/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/log/errlog.h"
#include "base/net/socket.h"
#include "base/system/process_control.h"
#include "base/tasks/runnable.h"
#include "base/threads/time.h"
#include "flags/item.h"

extern char** environ;

namespace vexa {

namespace {

flag::item flag_2020_02_04_LIB_1076_wait_for_child_process_in_process_immediate(
    "2020-02-04 LIB-1076 wait for child process in process immediate", false);

constexpr auto k_poll_interval = std::chrono::milliseconds(100);

// Holds the process's mutex when it has one.
class optional_lock {
public:
  explicit optional_lock(rec_mutex* mutex) {
    if (mutex) lock_.emplace(mutex);
  }

private:
  std::optional<rec_lock> lock_;
};

void close_fd(int& fd) {
  if (fd != -1) ::close(fd);
  fd = -1;
}

// The pipe ends made while starting; whatever is still held is closed when
// the start fails.
struct pipe_pair {
  int read = -1;
  int write = -1;

  ~pipe_pair() {
    close_fd(read);
    close_fd(write);
  }
  // Close-on-exec from the start, so that a child started at the same time
  // by another thread does not get them.
  void open(const char* function) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw exception::system_error(function, "pipe");
    read = ends[0];
    write = ends[1];
  }
};

// The argument vector of a child, built before it is started: a forked
// child of a threaded process may not allocate.
class argument_vector {
public:
  argument_vector(const std::string& arg0, const std::vector<std::string>& arguments) : strings_{arg0} {
    strings_.insert(strings_.end(), arguments.begin(), arguments.end());
    for (std::string& s : strings_) pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
  }
  argument_vector(const argument_vector&) = delete;
  argument_vector& operator=(const argument_vector&) = delete;

  char* const* get() const { return pointers_.data(); }

private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

// Closes every descriptor from `from` up, except those in keep (sorted).
// Only system calls: it runs in a forked child.
void close_descriptors_from(int from, const std::vector<int>& keep) {
  unsigned low = static_cast<unsigned>(from);
  for (int fd : keep) {
    if (fd < from) continue;
    if (static_cast<unsigned>(fd) > low) ::close_range(low, static_cast<unsigned>(fd) - 1, 0);
    low = static_cast<unsigned>(fd) + 1;
  }
  if (::close_range(low, ~0U, 0) != 0) {
    // Kernels before close_range: walk the table.
    for (int fd = get_max_fds() - 1; fd >= static_cast<int>(low); --fd)
      if (!std::binary_search(keep.begin(), keep.end(), fd)) ::close(fd);
  }
}

// A copy of fd above the standard numbers when fd sits on one of them
// other than target; closed again once the child is started.
class lifted {
public:
  lifted(int fd, int target) : fd_(fd) {
    if (fd < 3 && fd != target) {
      copy_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (copy_ == -1) throw exception::system_error("init_", "pipe");
      fd_ = copy_;
    }
  }
  ~lifted() { close_fd(copy_); }
  lifted(const lifted&) = delete;
  lifted& operator=(const lifted&) = delete;

  int fd() const { return fd_; }

private:
  int fd_;
  int copy_ = -1;
};

// How a child is started: posix_spawn, whose child runs nothing of this
// process's code between its creation and exec, so that no lock that
// another thread held at that moment (the allocator's, a log's) can stop
// it. The child's descriptors are its standard ones and the kept ones; its
// SIGPIPE is the default again (see restore_child_signals).
class spawn_plan {
public:
  spawn_plan() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attributes_);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigdefault(&attributes_, &defaults);
    ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF);
  }
  ~spawn_plan() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  spawn_plan(const spawn_plan&) = delete;
  spawn_plan& operator=(const spawn_plan&) = delete;

  // fd becomes target in the child, open across exec (also when fd is
  // target already: the library then clears its close-on-exec).
  void put_on(int fd, int target) { check(::posix_spawn_file_actions_adddup2(&actions_, fd, target)); }

  // Every descriptor from 3 up is closed except those in keep (sorted),
  // which stay open although they are close-on-exec here.
  void keep_only(const std::vector<int>& keep) {
    int low = 3;
    for (int fd : keep) {
      check(::posix_spawn_file_actions_adddup2(&actions_, fd, fd));
      if (fd < low) continue;
      // Closing a number that is not open is no error for the child.
      for (; low < fd; ++low) check(::posix_spawn_file_actions_addclose(&actions_, low));
      low = fd + 1;
    }
    check(::posix_spawn_file_actions_addclosefrom_np(&actions_, low));
  }

  // The child becomes the leader of a new process group.
  void own_group() {
    check(::posix_spawnattr_setpgroup(&attributes_, 0));
    check(::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP));
  }

  void change_folder(const std::string& folder) {
    check(::posix_spawn_file_actions_addchdir_np(&actions_, folder.c_str()));
  }

  // Starts argv (looked up through PATH unless it holds a "/"). False when
  // the program or its folder was refused; throws "init_"/"fork" when no
  // child could be made.
  bool spawn(const argument_vector& argv, pid_t& child) {
    const int failed = ::posix_spawnp(&child, argv.get()[0], &actions_, &attributes_, argv.get(), environ);
    if (failed == 0) return true;
    child = -1;
    if (failed == EAGAIN || failed == ENOMEM) {
      errno = failed;
      throw exception::system_error("init_", "fork");
    }
    return false;
  }

private:
  static void check(int result) {
    if (result != 0) {
      errno = result;
      throw exception::system_error("init_", "fork");
    }
  }

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// Start-up ignores SIGPIPE for this process; an ignored signal stays
// ignored across exec, so a child would otherwise never die of a closed
// pipe the way programs expect to.
void restore_child_signals() { ::signal(SIGPIPE, SIG_DFL); }

int64_t status_of(int wait_status) {
  return WIFSIGNALED(wait_status) ? -int64_t{WTERMSIG(wait_status)} : int64_t{WEXITSTATUS(wait_status)};
}

pid_t wait_for(pid_t pid, int* status, int flags) {
  pid_t got;
  do got = ::waitpid(pid, status, flags);
  while (got == -1 && errno == EINTR);
  return got;
}

// Reads a child's output into its capture; runs once on the capture's
// executor.
struct capture_reader {
  int pid;
  int fd;
  std::unique_ptr<process::capture_output> capture;

  capture_reader(int child, int descriptor, std::unique_ptr<process::capture_output> c)
      : pid(child), fd(descriptor), capture(std::move(c)) {}
  ~capture_reader() { close_fd(fd); }
  capture_reader(const capture_reader&) = delete;
  capture_reader& operator=(const capture_reader&) = delete;

  void run() {
    try {
      capture->pid(pid);
    } catch (...) {
    }
    char piece[8192];
    for (;;) {
      const ssize_t got = ::read(fd, piece, sizeof piece);
      if (got == -1 && errno == EINTR) continue;
      if (got <= 0) return;
      try {
        capture->output(piece, static_cast<size_t>(got));
      } catch (...) {
      }
    }
  }
};

void hand_to_reader(const executor& on, int pid, int& fd, std::unique_ptr<process::capture_output>& capture) {
  auto* reader = new capture_reader(pid, fd, std::move(capture));
  fd = -1;
  on.execute(runnable_f<capture_reader>(reader));
}

}  // namespace

process::capture_output::~capture_output() = default;

process::capture_output_lines::capture_output_lines(std::unique_ptr<capture_output> inner)
    : inner_(std::move(inner)) {}

process::capture_output_lines::~capture_output_lines() {
  if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
  if (!partial_.empty()) deliver(partial_);
}

void process::capture_output_lines::deliver(const std::string& line) {
  try {
    inner_->output(line.data(), line.size());
  } catch (...) {
  }
}

void process::capture_output_lines::output(const char* bytes, size_t length) {
  const char* end = bytes + length;
  for (;;) {
    const char* feed = std::find(bytes, end, '\n');
    partial_.append(bytes, feed);
    if (feed == end) return;
    if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
    deliver(partial_);
    partial_.clear();
    bytes = feed + 1;
  }
}

void process::capture_output_lines::pid(int child) {
  try {
    inner_->pid(child);
  } catch (...) {
  }
}

process::process(const std::string& command, const std::vector<std::string>& arguments) {
  options defaults;
  init_(command, arguments, defaults);
}

process::process(const std::string& command, const std::vector<std::string>& arguments, options& opts) {
  init_(command, arguments, opts);
}

void process::init_(const std::string& command, const std::vector<std::string>& arguments, options& opts) {
  if ((opts.out_capture && opts.out_executor.empty()) || (opts.err_capture && opts.err_executor.empty()))
    throw exception::function("init_");
  exit_status_ = -1;
  std::unique_ptr<rec_mutex> mutex;
  if (opts.use_mutex) mutex = std::make_unique<rec_mutex>();
  pipe_pair in, out, err;
  in.open("init_");
  out.open("init_");
  if (opts.err_capture) err.open("init_");

  // Everything the child needs is worked out here: after fork only system
  // calls are safe.
  std::string arg0 = command;
  std::string folder;
  if (opts.workdir) {
    arg0 = expand_filename(command);
    folder = *opts.workdir;
  } else if (opts.run_in_exe_dir) {
    arg0 = "./" + basename(command);
    folder = dirname(command);
  }
  const argument_vector argv(arg0, arguments);
  std::vector<int> keep;
  if (opts.keep_fds) keep.assign(opts.keep_fds->begin(), opts.keep_fds->end());
  const bool capture_err = static_cast<bool>(opts.err_capture);

  // A pipe end on a standard number other than its target (a parent
  // without standard descriptors) is moved up first, so that putting
  // another one in place cannot overwrite it.
  lifted stdin_source(in.read, 0);
  lifted stdout_source(out.write, 1);
  lifted stderr_source(capture_err ? err.write : 2, 2);
  spawn_plan plan;
  plan.put_on(stdin_source.fd(), 0);
  plan.put_on(stdout_source.fd(), 1);
  if (capture_err) plan.put_on(stderr_source.fd(), 2);
  plan.keep_only(keep);
  if (!folder.empty()) plan.change_folder(folder);
  if (opts.own_process_group) plan.own_group();

  pid_t child = -1;
  if (!plan.spawn(argv, child)) {
    // The program or its folder was refused: the same as a child that
    // ended by SIGKILL at once, with nothing on its output.
    exit_status_ = -9;
  }

  mutex_ = std::move(mutex);
  pid_ = child;
  if (opts.own_process_group && child != -1) group_ = child;
  write_fd_ = std::exchange(in.write, -1);
  read_fd_ = std::exchange(out.read, -1);
  if (opts.out_capture) hand_to_reader(opts.out_executor, child, read_fd_, opts.out_capture);
  if (capture_err) hand_to_reader(opts.err_executor, child, err.read, opts.err_capture);
}

process::~process() {
  close_fd(write_fd_);
  close_fd(read_fd_);
  if (!detached_) kill(-9);
}

void process::close_write() { close_fd(write_fd_); }

void process::close_read() { close_fd(read_fd_); }

void process::write(const char* bytes, size_t length) {
  while (length > 0) {
    if (write_fd_ == -1) throw exception::function("write");
    const ssize_t put = ::write(write_fd_, bytes, length);
    if (put == -1 && errno == EINTR) continue;
    if (put <= 0) throw exception::function("write");
    bytes += put;
    length -= static_cast<size_t>(put);
  }
}

bool process::read(read_callback callback, void* context, int64_t timeout_seconds) {
  return read(callback, context, timeout_seconds, buffer_, sizeof buffer_);
}

bool process::read(read_callback callback, void* context, int64_t timeout_seconds, char* buffer, size_t size) {
  if (read_fd_ == -1 || buffer == nullptr || size == 0) throw exception::function("read");
  if (timeout_seconds >= 1) {
    bool readable = false;
    bool error = false;
    wait_for_event(read_fd_, &readable, nullptr, &error, timeout_seconds);
    if (!readable && !error) {
      kill(-9);
      throw exception::function("read");
    }
  }
  ssize_t got;
  do got = ::read(read_fd_, buffer, size);
  while (got == -1 && errno == EINTR);
  if (got == -1) throw exception::function("read");
  if (got == 0) return false;
  callback(context, buffer, static_cast<size_t>(got));
  return true;
}

void process::string_reader(void* context, const char* bytes, size_t length) {
  static_cast<std::string*>(context)->append(bytes, length);
}

bool process::done() {
  const optional_lock hold(mutex_.get());
  if (pid_ == -1) return true;
  int status = 0;
  const pid_t got = wait_for(pid_, &status, WNOHANG);
  if (got == -1) throw exception::function("done");
  if (got == 0 || !(WIFEXITED(status) || WIFSIGNALED(status))) return false;
  exit_status_ = status_of(status);
  pid_ = -1;
  return true;
}

bool process::wait(int64_t seconds, int64_t* status) {
  const int64_t deadline = relative_time() + seconds * 1000;
  for (;;) {
    if (done()) {
      const optional_lock hold(mutex_.get());
      if (status) *status = exit_status_;
      return true;
    }
    if (relative_time() >= deadline) return false;
    std::this_thread::sleep_for(k_poll_interval);
  }
}

void process::kill(int64_t value) {
  const optional_lock hold(mutex_.get());
  // The group outlives its reaped leader while a member lives, and its id
  // is not given to a new process before the group is empty.
  if (group_ != -1) ::kill(-std::exchange(group_, -1), SIGKILL);
  if (pid_ == -1) return;
  ::kill(pid_, SIGKILL);
  wait_for(pid_, nullptr, 0);
  pid_ = -1;
  exit_status_ = value;
}

int process::system(const std::string& command, const std::vector<std::string>& arguments,
                    int64_t timeout_seconds) {
  const argument_vector argv(command, arguments);
  const bool detached = timeout_seconds == -1;
  const pid_t child = ::fork();
  if (child == -1) throw exception::system_error("system", "fork");
  if (child == 0) {
    close_descriptors_from(3, {});
    restore_child_signals();
    if (detached) {
      ::setsid();
      // The program runs as a grandchild that nobody here waits for.
      if (::fork() != 0) silent_terminate(false);
    }
    ::execvp(argv.get()[0], argv.get());
    silent_terminate(false);
  }
  if (detached) {
    wait_for(child, nullptr, 0);
    return 0;
  }
  const int64_t deadline = relative_time() + timeout_seconds * 1000;
  for (;;) {
    if (relative_time() > deadline) {
      ::kill(child, SIGKILL);
      wait_for(child, nullptr, 0);
      throw exception::function("system");
    }
    int status = 0;
    const pid_t got = wait_for(child, &status, WNOHANG);
    if (got == -1) throw exception::function("system");
    if (got == child && (WIFEXITED(status) || WIFSIGNALED(status))) return static_cast<int>(status_of(status));
    std::this_thread::sleep_for(k_poll_interval);
  }
}

std::string process::system_immediate(const std::string& command, const std::vector<std::string>& arguments,
                                      int64_t* status, int64_t timeout_seconds) {
  const bool wait_for_child = flag_2020_02_04_LIB_1076_wait_for_child_process_in_process_immediate.enabled();
  process child(command, arguments);
  if (wait_for_child) child.close_write();
  std::string result;
  while (child.read(&string_reader, &result, timeout_seconds)) {
  }
  if (wait_for_child) {
    if (!child.wait(timeout_seconds == 0 ? 5 : timeout_seconds, status)) throw exception::function("system_immediate");
  } else if (status) {
    *status = child.done() ? child.exit_status() : -1;
  }
  return result;
}

int get_max_fds() { return ::getdtablesize(); }

}  // namespace vexa
