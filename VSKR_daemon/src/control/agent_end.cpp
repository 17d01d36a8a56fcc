#include "daemon/agent_end.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "daemon/agent_protocol.h"
#include "daemon/agent_version_check.h"
#include "daemon/ipc_socks.h"
#include "daemon/proc_runner.h"
#include "proxy_agent.h"
#include "socket_calls.h"

namespace daemon_impl {

namespace {

const vexa::errlog g_servant_log("servant");
const vexa::errlog g_proxy_log("proxy");

// How long the callers of wait_started and stop wait for the loop; they
// go on either way.
constexpr int64_t k_start_wait_ms = 5000;
constexpr int64_t k_stop_wait_ms = 3000;

// A placeholder in the run table while the run is being started, so that
// the program's own end, which may come first, finds its id.
class tmp_ctrl final : public os_proc_ctrl {
public:
  explicit tmp_ctrl(vexa::rec_mutex& table_lock) : table_lock_(&table_lock) {}

  void stop() override {
    const vexa::rec_lock hold(*table_lock_);
    stop_requested_ = true;
  }
  // Read under the table lock.
  bool stop_requested() const { return stop_requested_; }

private:
  vexa::rec_mutex* table_lock_;
  bool stop_requested_ = false;
};

// One run's events, each a "cb" report of its id. The run's pool thread
// alone calls it (the refusal of a run, before it starts, the loop).
class tmp_cb final : public proxy_proc_cb {
public:
  tmp_cb(std::string run_id, vexa::refc_obj<proxy_agent> agent) : run_id_(std::move(run_id)), agent_(std::move(agent)) {}

  void send(const std::string& packet) override {
    if (!agent_) return;
    try {
      agent_->send(packet);
    } catch (...) {
      // A report that cannot go is lost; the run goes on.
    }
  }

  void starting() override { send(agent_protocol::report_starting(run_id_)); }
  void session(const std::string& key) override { send(agent_protocol::report_session(run_id_, key)); }
  void started(uint64_t pid) override {
    g_proxy_log.log_fmt_s("started: %1%", std::to_string(pid));
    send(agent_protocol::report_started(run_id_, pid));
  }
  void cout(const std::string& text) override { send(agent_protocol::report_cout(run_id_, text)); }
  void error(const char* message) override { finish(agent_protocol::report_error(run_id_, message ? message : "")); }
  void stopped(int32_t exit_code) override {
    g_proxy_log.log_fmt_i("exit: %1%", exit_code);
    finish(agent_protocol::report_stopped(run_id_, exit_code));
  }

private:
  // A final report. The run leaves the table before it goes, so that a
  // request the service makes on reading it finds the id unknown; nothing
  // more of this run is sent.
  void finish(const std::string& report) {
    vexa::refc_obj<proxy_agent> agent = std::move(agent_);
    if (!agent) return;
    agent->forget(run_id_);
    try {
      agent->send(report);
    } catch (...) {
      // A report that cannot go is lost.
    }
  }

  const std::string run_id_;
  vexa::refc_obj<proxy_agent> agent_;
};

class servant final : public proxy_handler_console, public ipc_socks {
public:
  explicit servant(std::string session_key) : ipc_socks(false), session_key_(std::move(session_key)) {}

  void handle() override;

  void stop() override {
    g_servant_log.log("got stop");
    wake();
    finished().wait_ms(k_stop_wait_ms);
  }

  void wait_started() override {
    try {
      started().wait_ms(k_start_wait_ms);
    } catch (...) {
      g_servant_log.log("not started - possible bug");
    }
  }

  // Throws vexa::exception "cannot send".
  void console(bool owns_console) override { send_packet(agent_protocol::console(owns_console)); }

private:
  void serve(proxy_agent& agent) {
    try {
      send_packet(agent_protocol::hello(session_key_));
      started().post();
      for (;;) {
        if (!wait_event()) break;
        std::string body;
        // A frame over the bound ends the connection like a broken one.
        if (agent_protocol::read_frame(socket(), body) != agent_protocol::frame_status::ok) break;
        agent.received(std::move(body));
      }
    } catch (const vexa::exception& e) {
      g_servant_log.log_fmt_s("error handling: %1%", e.description());
    } catch (...) {
      g_servant_log.log("unknown error");
    }
  }

  const std::string session_key_;
};

class proxy_agent_impl final : public proxy_agent {
public:
  vexa::refc_obj<os_proc_ctrl> run_control(const vexa::refc_obj<os_proc_cb>& receiver,
                                           const std::map<std::string, std::string>&, const std::string& binary,
                                           const std::vector<std::string>& args) override {
    // The agent runs in its session already: no session key to report.
    return start_proc(receiver, binary, args, std::string());
  }

  void send(const std::string& packet) override;

  void attach(const vexa::refc_obj<servant>& connection) {
    const vexa::rec_lock hold(lock());
    servant_ = connection;
  }
  // The connection has ended: later reports are dropped, the programs run
  // on unstopped.
  void detach() {
    vexa::refc_obj<servant> gone;
    {
      const vexa::rec_lock hold(lock());
      gone = std::move(servant_);
    }
    forget_all();
  }

private:
  vexa::refc_obj<servant> servant_;
};

void proxy_agent_impl::send(const std::string& packet) {
  vexa::refc_obj<servant> connection;
  {
    const vexa::rec_lock hold(lock());
    connection = servant_;
  }
  if (!connection) return;
  try {
    connection->send_packet(packet);
  } catch (...) {
    // Lost with the connection.
  }
}

void servant::handle() {
  vexa::refc_obj<proxy_agent_impl> agent(new proxy_agent_impl);
  agent->attach(vexa::refc_obj<servant>(this));
  const std::string own_uid = std::to_string(::getuid());
  g_servant_log.log_fmt_s("starting: %1%", own_uid);
  check_proxy_version();
  set_non_blocking(socket(), false);
  const uid_t uid = peer_uid(socket());
  g_servant_log.log_fmt_s("checking uid: %1%", std::to_string(uid));
  if (trusted_service(uid)) {
    serve(*agent);
    g_servant_log.log_fmt_s("done: %1%", own_uid);
    try {
      send_packet(agent_protocol::exit_message());
    } catch (...) {
      // The service may be gone already.
    }
  }
  agent->detach();
  // The connection is over and never used again: the service sees its
  // end now, not when the last holder of this object lets it go.
  close_socket();
  finished().post();
  started().post();
}

}  // namespace

void proxy_agent::forget(const std::string& run_id) {
  const vexa::rec_lock hold(lock_);
  runs_.erase(run_id);
}

void proxy_agent::forget_all() {
  std::map<std::string, vexa::refc_obj<os_proc_ctrl>> taken;
  {
    const vexa::rec_lock hold(lock_);
    taken.swap(runs_);
  }
  // The controls end outside the lock: a last reference may take the run's
  // own end with it.
}

size_t proxy_agent::running() const {
  const vexa::rec_lock hold(lock_);
  return runs_.size();
}

void proxy_agent::received(std::string packet) {
  const std::string run_id = agent_protocol::pop_text(packet);
  if (run_id.empty()) {
    g_proxy_log.log("empty id");
    if (agent_protocol::pop_text(packet) != "stop_agent") return;
    std::map<std::string, vexa::refc_obj<os_proc_ctrl>> taken;
    {
      const vexa::rec_lock hold(lock_);
      taken.swap(runs_);
    }
    for (auto& [id, control] : taken) {
      try {
        control->stop();
      } catch (...) {
        // The others are stopped all the same.
      }
    }
    throw vexa::exception("stopping agent");
  }

  vexa::refc_obj<os_proc_ctrl> running_control;
  {
    const vexa::rec_lock hold(lock_);
    if (auto found = runs_.find(run_id); found != runs_.end()) running_control = found->second;
  }
  if (running_control) {
    try {
      const std::string command = agent_protocol::pop_text(packet);
      if (command == "terminate") {
        running_control->stop();
        forget(run_id);
      } else {
        g_proxy_log.log_fmt_s("unknown command: %1%", command);
      }
    } catch (...) {
      // Only this run is dropped; the connection goes on.
      forget(run_id);
    }
    return;
  }

  const std::string command = agent_protocol::pop_text(packet);
  if (command != "run") {
    g_proxy_log.log(vexa::fmt("unknown id: %1% or cmd: %2%").add(run_id).add(command).str());
    return;
  }
  const agent_protocol::run_request request = agent_protocol::pop_run(packet);
  vexa::refc_obj<tmp_ctrl> placeholder(new tmp_ctrl(lock_));
  vexa::refc_obj<tmp_cb> reports(new tmp_cb(run_id, vexa::refc_obj<proxy_agent>(this)));
  bool full = false;
  {
    const vexa::rec_lock hold(lock_);
    full = runs_.size() >= k_max_runs;
    if (!full) runs_[run_id] = placeholder;
  }
  if (full) {
    reports->error("too many programs running");
    return;
  }
  vexa::refc_obj<os_proc_ctrl> control = run_control(reports, request.options, request.binary, request.args);
  bool stop_now = false;
  {
    const vexa::rec_lock hold(lock_);
    // A run that has ended already took its id out itself.
    if (auto found = runs_.find(run_id); found != runs_.end() && found->second.raw() == placeholder.raw()) {
      stop_now = placeholder->stop_requested();
      if (control) {
        found->second = control;
      } else {
        runs_.erase(found);
      }
    }
  }
  if (stop_now && control) control->stop();
}

bool answer_proxy_version(const std::vector<std::string>& arguments) {
  if (arguments.size() < 2 || arguments[0] != "--service-agent" || arguments[1] != "--proxy-version") return false;
  const std::string answer = agent_protocol::version_answer();
  std::fwrite(answer.data(), 1, answer.size(), stdout);
  std::fflush(stdout);
  return true;
}

vexa::refc_obj<proxy_handler_console> create_servant(const std::string& session_key) {
  try {
    return vexa::refc_obj<proxy_handler_console>(new servant(session_key));
  } catch (const vexa::exception& e) {
    g_servant_log.log_fmt_s("error: %1%", e.description());
    throw;
  } catch (...) {
    g_servant_log.log("error: na");
    throw;
  }
}

}  // namespace daemon_impl
