#include <pthread.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/system/process.h"
#include "base/tasks/timed_task.h"
#include "base/text/text.h"
#include "tunnel_core.h"

namespace quor_port_forward {
namespace {

constexpr int64_t k_which_seconds = 30;
// A tunnel's program may run for as long as the session does.
constexpr int64_t k_program_seconds = 31536000;

// Counts the program's output streams that have ended.
class streams_done {
public:
  void post() {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }
  void wait(int count) {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [&] { return count_ >= count; });
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// Logs one output stream of the program under the component of its
// process id.
class capture_output final : public vexa::process::capture_output {
public:
  capture_output(std::shared_ptr<streams_done> done, const std::string& prefix)
      : done_(std::move(done)), prefix_(prefix) {}
  ~capture_output() override { done_->post(); }
  void output(const char* bytes, size_t length) override {
    vexa::errlog(component_.c_str(), true, &prefix_).log(std::string(bytes, length));
  }
  void pid(int child) override { component_ = "pf_" + std::to_string(child); }

private:
  const std::shared_ptr<streams_done> done_;
  const std::string prefix_;
  std::string component_;
};

// The end of a watched program, told to the tunnel while its socket runs.
class exec_stopped final : public vexa::refc_obj_class {
public:
  exec_stopped(vexa::refc_obj<common::weak> core, std::string rule_name, bool stop_session)
      : core_(std::move(core)), rule_name_(std::move(rule_name)), stop_session_(stop_session) {}
  ~exec_stopped() override {
    if (!started) return;
    const vexa::refc_obj<common> core = core_->lock();
    if (!core) return;
    const vexa::errlog log("executor", true, &core->name);
    log.log(log_line("%1% exited", rule_name_));
    core->post_stop_listening(rule_name_, "executable exited");
    if (stop_session_) core->post_stop_session();
  }

  std::atomic<bool> started{false};

private:
  const vexa::refc_obj<common::weak> core_;
  const std::string rule_name_;
  const bool stop_session_;
};

class exec_monitor final : public vexa::refc_obj_class {
public:
  exec_monitor(const std::string& name, vexa::fut<bool> started, vexa::refc_obj<exec_stopped> stopped,
               std::vector<std::string> program, bool watch)
      : name_(name),
        log_("port_forward", true, &name_),
        started_(std::move(started)),
        stopped_(std::move(stopped)),
        program_(std::move(program)),
        watch_(watch) {}

  // Returns when the program has ended or could not start.
  void run() {
    std::string joined;
    for (const std::string& part : program_) joined += (joined.empty() ? "" : ",") + part;
    log_.log(log_line("starting execute: %1% watch: %2%", joined, watch_ ? "1" : "0"));
    try {
      const auto done = std::make_shared<streams_done>();
      const std::vector<std::string> arguments(program_.begin() + 1, program_.end());
      std::string found = vexa::process::system_immediate("which", {program_.front()}, nullptr, k_which_seconds);
      vexa::trim(&found);
      log_.log(log_line("which: %1%", found));
      if (found.empty() || !vexa::file_exists(found)) throw vexa::exception("cannot find specified executable");
      vexa::process::options options;
      options.out_executor = vexa::scheduler_pool();
      options.out_capture = std::make_unique<capture_output>(done, name_);
      options.err_executor = vexa::scheduler_pool();
      options.err_capture = std::make_unique<capture_output>(done, name_);
      vexa::process child(found, arguments, options);
      child.close_write();
      if (watch_) stopped_->started = true;
      started_.set(true);
      done->wait(2);
      int64_t status = 0;
      if (!child.wait(k_program_seconds, &status)) throw vexa::exception("process wait failed");
      log_.log(log_line("proc exited: %1%", std::to_string(status)));
    } catch (const vexa::exception& error) {
      fail(error.description());
    } catch (...) {
      fail("na");
    }
    stopped_.reset();
  }

private:
  void fail(const std::string& reason) {
    log_.log(log_line("proc error: %1%", reason));
    if (started_.status() == vexa::fut_pending) {
      try {
        started_.set_exception(vexa::exception(reason));
      } catch (const vexa::exception&) {
      }
    }
  }

  const std::string name_;
  const vexa::errlog log_;
  vexa::fut<bool> started_;
  vexa::refc_obj<exec_stopped> stopped_;
  const std::vector<std::string> program_;
  const bool watch_;
};

}  // namespace

vexa::fut<bool> start_program(const vexa::refc_obj<common>& core, std::vector<std::string> program, bool watch,
                              const std::string& rule_name, bool stop_session) {
  vexa::fut<bool> started;
  const vexa::refc_obj<exec_monitor> monitor(
      new exec_monitor(core->name, started,
                       vexa::refc_obj<exec_stopped>(new exec_stopped(core->weak_handle(), rule_name, stop_session)),
                       std::move(program), watch));
  // A thread of its own, named, for as long as the program runs: a pool
  // thread would be taken for the session's lifetime.
  std::thread([monitor] {
    pthread_setname_np(pthread_self(), "pf_execute");
    monitor->run();
  }).detach();
  return started;
}

}  // namespace quor_port_forward
