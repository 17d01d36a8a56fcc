// The root service's link to its session agents beside its peers, in the
// same run:
// - 64 MiB of a program's output (head -c 67108864 /dev/zero) reaching a
//   cout receiver of the service through the agent's process runner, the
//   agent socket and the service end, beside the same program's output
//   piped through cat and read here;
// - a run request (run_control) until its started report reaches the
//   receiver, beside a bare fork and exec of the same program here, timed
//   until the exec has happened;
// - a process's exit until the future of watch_exit completes, beside
//   waitpid in the parent.
// The service end and the agent end both run in this process under a
// platform root of the bench's own, each loop on a pool thread as in the
// daemon; every run of a link row makes a listener and an agent of its own
// and ends both before it returns.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "bench_peer.h"
#include "bench_runtime.h"
#include "daemon/agent_end.h"
#include "daemon/agent_link.h"
#include "daemon/agent_table.h"
#include "daemon/exit_watch.h"
#include "daemon/installation.h"
#include "daemon/service_end.h"
#include "daemon_testing/platform_root.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

constexpr int64_t k_output_bytes = int64_t{64} << 20;
const std::string k_head = "/usr/bin/head";
const std::string k_cat = "/usr/bin/cat";
const std::string k_true = "/usr/bin/true";
const std::vector<std::string> k_head_arguments = {"-c", std::to_string(k_output_bytes), "/dev/zero"};

// Generous: a wait that runs out means a broken link, not a slow one.
constexpr auto k_bound = std::chrono::seconds(60);
constexpr int64_t k_bound_ms = 60000;

double seconds_between(clock_type::time_point from, clock_type::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

// Waits for condition, looking again every millisecond, at most k_bound.
template <class F>
bool eventually(F condition) {
  const auto due = clock_type::now() + k_bound;
  while (!condition()) {
    if (clock_type::now() > due) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The median and the 99th percentile of a row's iteration times, in
// microseconds, beside the mean that the row's own time shows.
void add_percentiles(benchmark::State& state, std::vector<double> seconds) {
  if (seconds.empty()) return;
  std::sort(seconds.begin(), seconds.end());
  state.counters["p50_us"] = seconds[seconds.size() / 2] * 1e6;
  state.counters["p99_us"] = seconds[seconds.size() * 99 / 100] * 1e6;
}

// A folder of the bench's own in the temporary folder, removed at the end.
class own_folder {
public:
  own_folder() {
    std::string pattern = (fs::temp_directory_path() / "agent_link.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path_ = pattern;
  }
  ~own_folder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  own_folder(const own_folder&) = delete;
  own_folder& operator=(const own_folder&) = delete;

  const std::string& path() const { return path_; }

private:
  std::string path_;
};

// Told by the agent table about agents; the console is nobody's here.
class quiet_listener final : public daemon_impl::proxy_state {
public:
  void agent_changed(const std::string&, bool) override {}
  std::string console_session() override { return std::string(); }
};

// The daemon's fixed locations and its log, in a folder of the bench's own
// for the whole run. The agent table is the process's and keeps its
// listener, so the listener lives as long.
struct bench_root {
  bench_root() : root(folder.path(), ::getuid()) {
    // The service logs every frame it reads, as the installed one does, to
    // its file; nothing goes to the terminal.
    vexa::errlog::set_log_file(folder.path() + "/vskr_daemon.out");
    vexa::errlog::enable_errlog_stderr(false);
    const std::string sockets = daemon_service::installation::get().socket_folder();
    fs::create_directories(sockets);
    fs::permissions(sockets, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  }
  ~bench_root() { vexa::errlog::flush_quietly(); }

  own_folder folder;
  daemon_testing::platform_root root;
  quiet_listener listener;
};

bench_root& shared_root() {
  bench::start_runtime();
  static bench_root instance;
  return instance;
}

// The end of a loop run on the pool.
class loop_end {
public:
  void post() {
    const std::lock_guard<std::mutex> hold(lock_);
    ended_ = true;
    changed_.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, k_bound, [this] { return ended_; });
  }

private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool ended_ = false;
};

// Runs handler's loop on a pool thread, as the daemon runs both ends.
std::shared_ptr<loop_end> run_on_pool(const vexa::refc_obj<daemon_impl::proxy_handler>& handler) {
  auto end = std::make_shared<loop_end>();
  vexa::scheduler_pool().execute(vexa::runnable_of([handler, end] {
    try {
      handler->handle();
    } catch (...) {
      // The loop logs its own failures; the link's wait sees it ended.
    }
    end->post();
  }));
  return end;
}

// One listener of the service with one agent connected to it, both in this
// process. Throws std::runtime_error when the link does not come up.
class agent_link {
public:
  // Both ends check the installed daemon's version as they connect; under
  // the bench's root there is none, so the check returns at once, which
  // the time to bring the link up shows.
  agent_link() : key_(std::to_string(::getuid())) {
    const auto asked = clock_type::now();
    try {
      daemon_impl::agent_table& table = daemon_impl::agent_table::get();
      acceptor_ = daemon_impl::create_proxy_acceptor(shared_root().listener);
      accepting_ = run_on_pool(acceptor_);
      servant_ = daemon_impl::create_servant(key_);
      serving_ = run_on_pool(servant_);
      servant_->wait_started();
      // The service has the agent once it has read its hello.
      if (!eventually([&] { return static_cast<bool>(service_ = table.find_proxy(key_)); }))
        throw std::runtime_error("the agent never registered");
    } catch (...) {
      end();
      throw;
    }
    up_seconds_ = seconds_between(asked, clock_type::now());
  }
  ~agent_link() { end(); }
  agent_link(const agent_link&) = delete;
  agent_link& operator=(const agent_link&) = delete;

  daemon_impl::proxy_service& service() { return *service_; }
  // From the listener's creation until the service had the agent.
  double up_seconds() const { return up_seconds_; }

private:
  // The agent first, so that the service sees its connection end and
  // forgets it before the listener goes; the next link starts afresh.
  void end() {
    service_ = {};
    if (servant_) {
      servant_->stop();
      if (serving_) serving_->wait();
      eventually([&] { return !daemon_impl::agent_table::get().find_proxy(key_); });
      servant_ = {};
    }
    if (acceptor_) {
      acceptor_->stop();
      if (accepting_) accepting_->wait();
      acceptor_ = {};
    }
  }

  const std::string key_;
  vexa::refc_obj<daemon_impl::proxy_handler> acceptor_;
  std::shared_ptr<loop_end> accepting_;
  vexa::refc_obj<daemon_impl::proxy_handler_console> servant_;
  std::shared_ptr<loop_end> serving_;
  vexa::refc_obj<daemon_impl::proxy_service> service_;
  double up_seconds_ = 0;
};

// Makes a link for a row; false with the row failed when it cannot be made.
bool open_link(benchmark::State& state, std::optional<agent_link>& link) {
  try {
    link.emplace();
    return true;
  } catch (const vexa::exception& e) {
    state.SkipWithError(e.description().c_str());
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
  return false;
}

// One run's events as the service's receiver gets them, with the moments
// of its started report, of its last expected output byte and of its end.
class timed_receiver final : public daemon_impl::os_proc_cb {
public:
  explicit timed_receiver(int64_t expected_bytes) : expected_bytes_(expected_bytes) {}

  void started(uint64_t) override {
    const std::lock_guard<std::mutex> hold(lock_);
    started_at_ = clock_type::now();
  }
  void cout(const std::string& text) override {
    const std::lock_guard<std::mutex> hold(lock_);
    bytes_ += static_cast<int64_t>(text.size());
    if (!output_at_ && bytes_ >= expected_bytes_) output_at_ = clock_type::now();
  }
  void error(const char* message) override { finish(std::string("error: ") + (message ? message : "")); }
  void stopped(int32_t exit_code) override {
    finish(exit_code == 0 ? std::string() : "stopped with " + std::to_string(exit_code));
  }

  // Waits for the run's end; false when it did not come.
  bool wait_end() {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, k_bound, [this] { return ended_at_.has_value(); });
  }

  // Empty for a clean run that gave what was expected, else what went wrong.
  std::string fault() const {
    const std::lock_guard<std::mutex> hold(lock_);
    if (!failure_.empty()) return failure_;
    if (!started_at_) return "no started report";
    if (bytes_ != expected_bytes_)
      return "got " + std::to_string(bytes_) + " bytes of " + std::to_string(expected_bytes_);
    return std::string();
  }

  clock_type::time_point started_at() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return *started_at_;
  }
  clock_type::time_point output_at() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return output_at_.value_or(*ended_at_);
  }
  clock_type::time_point ended_at() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return *ended_at_;
  }

private:
  void finish(std::string failure) {
    const std::lock_guard<std::mutex> hold(lock_);
    ended_at_ = clock_type::now();
    failure_ = std::move(failure);
    changed_.notify_all();
  }

  const int64_t expected_bytes_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  int64_t bytes_ = 0;
  std::optional<clock_type::time_point> started_at_;
  std::optional<clock_type::time_point> output_at_;
  std::optional<clock_type::time_point> ended_at_;
  std::string failure_;
};

// Runs binary through the link to its end; the receiver, or empty with the
// row failed.
vexa::refc_obj<timed_receiver> run_through(benchmark::State& state, agent_link& link, const std::string& binary,
                                           const std::vector<std::string>& arguments, int64_t expected_bytes,
                                           clock_type::time_point& requested) {
  vexa::refc_obj<timed_receiver> receiver(new timed_receiver(expected_bytes));
  requested = clock_type::now();
  const vexa::refc_obj<daemon_impl::os_proc_ctrl> control =
      link.service().run_control(receiver, {}, binary, arguments);
  if (!control) {
    state.SkipWithError(("the run was not sent: " + receiver->fault()).c_str());
    return {};
  }
  if (!receiver->wait_end()) {
    state.SkipWithError("the run did not end");
    return {};
  }
  if (const std::string fault = receiver->fault(); !fault.empty()) {
    state.SkipWithError(fault.c_str());
    return {};
  }
  return receiver;
}

void BM_agent_link_output_64MiB(benchmark::State& state) {
  shared_root();
  std::optional<agent_link> link;
  if (!open_link(state, link)) return;
  double until_end = 0;
  for (auto _ : state) {
    clock_type::time_point requested;
    const vexa::refc_obj<timed_receiver> run =
        run_through(state, *link, k_head, k_head_arguments, k_output_bytes, requested);
    if (!run) break;
    state.SetIterationTime(seconds_between(requested, run->output_at()));
    until_end += seconds_between(requested, run->ended_at());
  }
  state.SetBytesProcessed(state.iterations() * k_output_bytes);
  // Beyond the last byte: the runner's wait for the program's exit status
  // and the stopped report.
  if (state.iterations() > 0)
    state.counters["to_stopped_ms"] = until_end * 1e3 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_agent_link_output_64MiB)->UseManualTime()->Unit(benchmark::kMillisecond);

// A child of path with standard input and output on the given descriptors
// (-1: this process's); its pid, or -1.
pid_t spawn(const std::string& path, const std::vector<std::string>& arguments, int input, int output) {
  std::vector<std::string> strings{path};
  strings.insert(strings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& s : strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input >= 0) posix_spawn_file_actions_adddup2(&actions, input, 0);
  if (output >= 0) posix_spawn_file_actions_adddup2(&actions, output, 1);
  pid_t child = -1;
  const int failed = posix_spawn(&child, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? child : -1;
}

bool reaped_clean(pid_t child) {
  int status = 0;
  pid_t got;
  do got = ::waitpid(child, &status, 0);
  while (got < 0 && errno == EINTR);
  return got == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_pipe_through_cat_64MiB(benchmark::State& state) {
  std::vector<char> buffer(size_t{1} << 16);
  for (auto _ : state) {
    int first[2];
    int second[2];
    if (::pipe2(first, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      break;
    }
    if (::pipe2(second, O_CLOEXEC) != 0) {
      ::close(first[0]);
      ::close(first[1]);
      state.SkipWithError("pipe");
      break;
    }
    const auto started = clock_type::now();
    const pid_t head = spawn(k_head, k_head_arguments, -1, first[1]);
    const pid_t cat = spawn(k_cat, {}, first[0], second[1]);
    ::close(first[0]);
    ::close(first[1]);
    ::close(second[1]);
    int64_t bytes = 0;
    for (;;) {
      const ssize_t got = ::read(second[0], buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      bytes += got;
    }
    const auto read_all = clock_type::now();
    ::close(second[0]);
    const bool head_clean = head > 0 && reaped_clean(head);
    const bool cat_clean = cat > 0 && reaped_clean(cat);
    const bool clean = head_clean && cat_clean;
    if (!clean || bytes != k_output_bytes) {
      state.SkipWithError(("head | cat gave " + std::to_string(bytes) + " bytes").c_str());
      break;
    }
    state.SetIterationTime(seconds_between(started, read_all));
  }
  state.SetBytesProcessed(state.iterations() * k_output_bytes);
}
BENCHMARK(BM_pipe_through_cat_64MiB)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_agent_link_run_to_started(benchmark::State& state) {
  shared_root();
  std::optional<agent_link> link;
  if (!open_link(state, link)) return;
  std::vector<double> times;
  double until_end = 0;
  for (auto _ : state) {
    clock_type::time_point requested;
    const vexa::refc_obj<timed_receiver> run = run_through(state, *link, k_true, {}, 0, requested);
    if (!run) break;
    times.push_back(seconds_between(requested, run->started_at()));
    state.SetIterationTime(times.back());
    until_end += seconds_between(requested, run->ended_at());
  }
  add_percentiles(state, std::move(times));
  // The whole run of a program that ends at once, until its stopped report.
  if (state.iterations() > 0)
    state.counters["to_stopped_us"] = until_end * 1e6 / static_cast<double>(state.iterations());
  state.counters["link_up_ms"] = link->up_seconds() * 1e3;
}
BENCHMARK(BM_agent_link_run_to_started)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_fork_exec(benchmark::State& state) {
  std::string path = k_true;
  char* const argv[] = {path.data(), nullptr};
  std::vector<double> times;
  for (auto _ : state) {
    // Closed by the exec: its end of file says the program runs.
    int exec_seen[2];
    if (::pipe2(exec_seen, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      break;
    }
    const auto started = clock_type::now();
    const pid_t child = ::fork();
    if (child == 0) {
      ::execv(argv[0], argv);
      ::_exit(127);
    }
    ::close(exec_seen[1]);
    char byte = 0;
    while (::read(exec_seen[0], &byte, 1) < 0 && errno == EINTR) {
    }
    const auto execed = clock_type::now();
    ::close(exec_seen[0]);
    if (child < 0 || !reaped_clean(child)) {
      state.SkipWithError("fork or exec failed");
      break;
    }
    times.push_back(seconds_between(started, execed));
    state.SetIterationTime(times.back());
  }
  add_percentiles(state, std::move(times));
}
BENCHMARK(BM_fork_exec)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A small program of its own (cat) that exits as soon as it is told to: at
// the end of its input. Exec'd rather than a fork of the bench, whose exit
// would spend its time taking down a copy of the bench's memory. Ready once
// it has echoed a byte, so that what is timed is its exit, not its start.
class waiting_child {
public:
  waiting_child() {
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return;
    go_ = input[1];
    if (::pipe2(output, O_CLOEXEC) != 0) {
      ::close(input[0]);
      return;
    }
    pid_ = spawn(k_cat, {}, input[0], output[1]);
    ::close(input[0]);
    ::close(output[1]);
    char byte = 'x';
    ssize_t got = -1;
    if (pid_ > 0 && ::write(go_, &byte, 1) == 1) {
      do got = ::read(output[0], &byte, 1);
      while (got < 0 && errno == EINTR);
    }
    ::close(output[0]);
    ready_ = got == 1;
  }
  ~waiting_child() {
    tell_exit();
    if (pid_ > 0 && !reaped_) reaped_clean(pid_);
  }
  waiting_child(const waiting_child&) = delete;
  waiting_child& operator=(const waiting_child&) = delete;

  pid_t pid() const { return pid_; }
  bool ready() const { return ready_; }
  void tell_exit() {
    if (go_ >= 0) ::close(go_);
    go_ = -1;
  }
  bool reap() {
    reaped_ = true;
    return reaped_clean(pid_);
  }

private:
  int go_ = -1;
  pid_t pid_ = -1;
  bool ready_ = false;
  bool reaped_ = false;
};

void BM_watch_exit(benchmark::State& state) {
  shared_root();
  std::vector<double> times;
  for (auto _ : state) {
    waiting_child child;
    if (!child.ready()) {
      state.SkipWithError("cat did not start");
      break;
    }
    std::optional<daemon_impl::exit_watch> watch;
    try {
      watch = daemon_impl::watch_exit(child.pid());
    } catch (const vexa::exception& e) {
      state.SkipWithError(e.description().c_str());
      break;
    }
    const auto told = clock_type::now();
    child.tell_exit();
    const bool exited = watch->exited().wait(k_bound_ms, false);
    const auto seen = clock_type::now();
    if (!exited || !child.reap()) {
      state.SkipWithError("the exit was not seen");
      break;
    }
    times.push_back(seconds_between(told, seen));
    state.SetIterationTime(times.back());
  }
  add_percentiles(state, std::move(times));
}
BENCHMARK(BM_watch_exit)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_waitpid(benchmark::State& state) {
  std::vector<double> times;
  for (auto _ : state) {
    waiting_child child;
    if (!child.ready()) {
      state.SkipWithError("cat did not start");
      break;
    }
    const auto told = clock_type::now();
    child.tell_exit();
    const bool exited = child.reap();
    const auto seen = clock_type::now();
    if (!exited) {
      state.SkipWithError("the child did not exit cleanly");
      break;
    }
    times.push_back(seconds_between(told, seen));
    state.SetIterationTime(times.back());
  }
  add_percentiles(state, std::move(times));
}
BENCHMARK(BM_waitpid)->UseManualTime()->Unit(benchmark::kMicrosecond);

[[maybe_unused]] const bool g_peers = bench::name_peers({{"BM_agent_link_output_64MiB", "BM_pipe_through_cat_64MiB"},
                                            {"BM_agent_link_run_to_started", "BM_fork_exec"},
                                            {"BM_watch_exit", "BM_waitpid"}});

}  // namespace
