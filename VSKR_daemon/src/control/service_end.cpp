#include "daemon/service_end.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "base/threads/locks.h"
#include "base/threads/time.h"
#include "daemon/agent_protocol.h"
#include "daemon/agent_table.h"
#include "daemon/agent_version_check.h"
#include "daemon/commands.h"
#include "daemon/ipc_socks.h"
#include "service_connection.h"
#include "socket_calls.h"

namespace daemon_impl {

namespace {

const vexa::errlog g_client_log("client");
const vexa::errlog g_proxy_log("proxy");

// A peer that connected but never said a valid hello holds a pool thread
// and a descriptor; it gets this long on the relative clock.
constexpr int64_t k_hello_limit_ms = 10000;

// The service's end of one accepted agent connection; its handler runs on
// a pool thread for the connection's whole life and is the only reader.
class connection final : public proxy_service {
public:
  connection(std::string session_key, int fd, agent_table& table)
      : proxy_service(std::move(session_key)), table_(table), fd_(fd) {}

  ~connection() override {
    // The handler never ran to its end (its task was refused).
    if (fd_ >= 0) {
      log_.log("done");
      ::close(fd_);
    }
  }

  vexa::refc_obj<os_proc_ctrl> run_control(const vexa::refc_obj<os_proc_cb>& receiver,
                                           const std::map<std::string, std::string>& options,
                                           const std::string& binary, const std::vector<std::string>& args) override;

  bool send(const std::string& packet) override {
    // Too long for the agent to read: refused here, and the connection,
    // which has not been written to, stays usable.
    if (packet.size() > agent_protocol::k_max_frame) return false;
    const vexa::rec_lock hold(lock());
    if (fd_ < 0) return false;
    if (agent_protocol::write_frame(fd_, packet)) return true;
    // A frame cut short leaves the agent out of step; the handler's read
    // ends and so does the connection.
    ::shutdown(fd_, SHUT_RDWR);
    return false;
  }

  // The connection's loop, on its pool thread.
  void handle();

  // Forgets run_id when it is still pending; whether it was.
  bool forget(const std::string& run_id) {
    const vexa::rec_lock hold(lock());
    return pending_.erase(run_id) != 0;
  }

private:
  void serve();
  // False when the hello ends the connection.
  bool on_hello(std::string& packet);
  void on_report(std::string& packet);
  void agent_gone();
  void start_hello_limit();

  vexa::refc_obj<proxy_service> self() { return vexa::refc_obj<proxy_service>(this); }

  agent_table& table_;
  // Lines read like "501 client: got: hello".
  const vexa::errlog log_{" client", true, &session_key()};
  // -1 once closed; written under lock(), and closed only by the handler.
  int fd_;
  // Under lock(): the receiver of every run not yet finished.
  std::map<std::string, vexa::refc_obj<os_proc_cb>> pending_;
  // Set by the handler; read by the hello limit's task, which may still
  // run once after its cancel.
  std::atomic<bool> accepted_{false};
  std::atomic<bool> ended_{false};
  // The handler's own.
  int64_t hello_timer_ = 0;
};

// The stop handle of one run: its first stop sends "terminate", later ones
// nothing.
class run_ctrl final : public os_proc_ctrl {
public:
  run_ctrl(std::string run_id, vexa::refc_obj<connection> owner)
      : run_id_(std::move(run_id)), owner_(std::move(owner)) {}

  void stop() override {
    vexa::refc_obj<connection> owner;
    {
      const std::lock_guard<std::mutex> hold(lock_);
      owner = std::move(owner_);
    }
    // Whether it went is not asked: the program's end comes later as its
    // "stopped" or "error" report, or as "agent gone".
    if (owner) owner->send(agent_protocol::terminate(run_id_));
  }

private:
  const std::string run_id_;
  std::mutex lock_;
  vexa::refc_obj<connection> owner_;
};

vexa::refc_obj<os_proc_ctrl> connection::run_control(const vexa::refc_obj<os_proc_cb>& receiver,
                                                     const std::map<std::string, std::string>& options,
                                                     const std::string& binary, const std::vector<std::string>& args) {
  const std::string run_id = agent_protocol::next_run_id();
  vexa::refc_obj<os_proc_ctrl> control(new run_ctrl(run_id, vexa::refc_obj<connection>(this)));
  {
    const vexa::rec_lock hold(lock());
    pending_[run_id] = receiver;
  }
  if (send(agent_protocol::run(run_id, binary, args, options))) return control;
  // The connection's end may have told the receiver already.
  if (forget(run_id)) {
    try {
      receiver->error("agent gone");
    } catch (...) {
    }
  }
  return {};
}

void connection::handle() {
  start_hello_limit();
  try {
    serve();
  } catch (const vexa::exception& e) {
    log_.log_fmt_s("failed to handle socket: %1%", e.description());
  } catch (...) {
    log_.log("unknown error");
  }
  ended_ = true;
  vexa::cancel_task(hello_timer_);
  try {
    table_.unregister_proxy(self());
  } catch (...) {
    // The listener's failure must not keep the pending runs waiting.
  }
  {
    const vexa::rec_lock hold(lock());
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  log_.log("done");
  agent_gone();
}

void connection::start_hello_limit() {
  vexa::refc_obj<connection> held(this);
  vexa::schedule_task_executor(&hello_timer_, vexa::relative_time() + k_hello_limit_ms, vexa::stt_absolute,
                               vexa::scheduler_pool(), vexa::runnable_of([held] {
                                 if (held->accepted_ || held->ended_) return;
                                 held->log_.log("no hello");
                                 // The shutdown ends the handler's read; the
                                 // handler closes the descriptor itself.
                                 const vexa::rec_lock hold(held->lock());
                                 if (held->fd_ >= 0) ::shutdown(held->fd_, SHUT_RDWR);
                               }));
}

void connection::serve() {
  for (;;) {
    std::string packet;
    // "frame too long" is logged by the reader; only this connection ends.
    if (agent_protocol::read_frame(fd_, packet) != agent_protocol::frame_status::ok) return;
    const std::string command = agent_protocol::pop_text(packet);
    log_.log_fmt_s("got: %1%", command);
    if (command == "hello") {
      if (!accepted_ && !on_hello(packet)) return;
    } else if (command == "console") {
      table_.set_console(self(), agent_protocol::pop_console(packet));
    } else if (command == "cb") {
      if (!accepted_) throw vexa::exception("run");
      on_report(packet);
    } else {
      log_.log_fmt_s("unknown command: %1%", command);
    }
  }
}

bool connection::on_hello(std::string& packet) {
  const agent_protocol::hello_fields hello = agent_protocol::pop_hello(packet);
  if (hello.version != agent_protocol::k_version) {
    log_.log_fmt_i("invalid version: %1%", hello.version);
    return false;
  }
  if (hello.session_key && *hello.session_key != session_key()) {
    log_.log("session mismatch");
    return false;
  }
  const vexa::refc_obj<proxy_service> previous = table_.register_proxy(self());
  accepted_ = true;
  vexa::cancel_task(hello_timer_);
  hello_timer_ = 0;
  if (previous && previous.raw() != this) send_stop_agent(previous);
  return true;
}

void connection::on_report(std::string& packet) {
  std::string run_id;
  try {
    run_id = agent_protocol::pop_text(packet);
  } catch (const vexa::exception&) {
    run_id.clear();
  }
  vexa::refc_obj<os_proc_cb> receiver;
  if (!run_id.empty()) {
    const vexa::rec_lock hold(lock());
    const auto found = pending_.find(run_id);
    if (found != pending_.end()) receiver = found->second;
  }
  if (!receiver) {
    g_proxy_log.log_fmt_s("unknown cb: %1%", run_id);
    return;
  }
  bool finished = false;
  try {
    const agent_protocol::report report = agent_protocol::pop_report(packet);
    if (report.name == "starting") {
      receiver->starting();
    } else if (report.name == "session") {
      if (report.text != session_key()) {
        vexa::fmt line("invalid session received: %1% expecting: %2%");
        line.add(report.text).add(session_key());
        g_proxy_log.log(line.str());
      }
    } else if (report.name == "started") {
      try {
        receiver->session(session_key());
      } catch (...) {
      }
      receiver->started(report.pid);
    } else if (report.name == "cout") {
      receiver->cout(report.text);
    } else if (report.name == "error") {
      finished = true;
      receiver->error(report.text.c_str());
    } else if (report.name == "stopped") {
      finished = true;
      receiver->stopped(report.exit_code);
    } else {
      g_proxy_log.log_fmt_s("unknown command: %1%", report.name);
    }
  } catch (...) {
    // A broken report or a failing receiver drops that run only; the
    // receiver gets no final event from here.
    finished = true;
  }
  if (finished) {
    g_proxy_log.log_fmt_s("removing cb: %1%", run_id);
    forget(run_id);
  }
}

void connection::agent_gone() {
  std::map<std::string, vexa::refc_obj<os_proc_cb>> runs;
  {
    const vexa::rec_lock hold(lock());
    runs.swap(pending_);
    set_alive(false);
  }
  for (const auto& [run_id, receiver] : runs) {
    try {
      receiver->error("agent gone");
    } catch (...) {
      // One receiver's failure must not keep the others from hearing it.
    }
  }
}

// The listener on the agent socket.
class acceptor final : public proxy_handler, public ipc_socks {
public:
  explicit acceptor(agent_table& table) : ipc_socks(true), table_(table) {}

  void handle() override {
    set_non_blocking(socket(), true);
    while (wait_event()) {
      const int listener = socket();
      if (listener < 0) break;
      const int fd = retry_eintr([&] { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); });
      if (fd >= 0) serve_new(fd);
    }
    close_socket();
    finished().post();
    started().post();
  }

  void stop() override {
    wake();
    finished().wait_ms(3000);
  }

private:
  void serve_new(int fd) {
    set_non_blocking(fd, false);
    g_client_log.log("checking new sock ...");
    const uid_t uid = peer_uid(fd);
    if (uid == k_no_uid) {
      ::close(fd);
      return;
    }
    check_proxy_version();
    daemon_client::ifc_caller_info caller;
    bool known = false;
    try {
      caller = caller_info(fd);
      known = caller.pid != 0 && !caller.session.empty();
    } catch (...) {
      known = false;
    }
    if (!known) {
      ::close(fd);
      return;
    }
    vexa::fmt line("pid: %1% uid: %2% sid: %3%");
    line.add(std::to_string(caller.pid)).add(std::to_string(uid)).add(caller.session);
    g_client_log.log(line.str());
    vexa::refc_obj<proxy_service> served = make_agent_connection(caller.session, fd, table_);
    // A refused task drops its reference; the connection then closes its
    // socket itself.
    vexa::scheduler_pool().execute(vexa::runnable_of([served] { serve_agent_connection(*served); }));
  }

  agent_table& table_;
};

}  // namespace

vexa::refc_obj<proxy_service> make_agent_connection(const std::string& session_key, int fd, agent_table& table) {
  return vexa::refc_obj<proxy_service>(new connection(session_key, fd, table));
}

void serve_agent_connection(proxy_service& served) {
  auto* const own = dynamic_cast<connection*>(&served);
  if (!own) throw vexa::exception::function("serve");
  own->handle();
}

vexa::refc_obj<proxy_handler> create_proxy_acceptor(proxy_state& listener) {
  agent_table& table = agent_table::get();
  table.set_listener(&listener);
  return vexa::refc_obj<proxy_handler>(new acceptor(table));
}

void send_stop_agent(const vexa::refc_obj<proxy_service>& connection) {
  if (connection) connection->send(agent_protocol::stop_agent());
}

}  // namespace daemon_impl
