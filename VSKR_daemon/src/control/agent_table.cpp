#include "daemon/agent_table.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/log/errlog.h"
#include "base/tasks/queued_executor.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "base/threads/locks.h"
#include "base/threads/time.h"
#include "daemon/console_monitor.h"
#include "daemon/osx_session.h"
#include "flags/item.h"

namespace daemon_impl {

namespace {

const flag::item g_decide_console("2021-07-23 LIB-1193 decide on console session on unix", false);

const vexa::errlog g_daemon_log("daemon");

// After the last arrival, departure or withdrawn console report, the
// deciding table waits this long before it chooses, so that a burst of
// reports (a user switch makes several) gives one decision.
constexpr int64_t k_quiet_ms = 1500;

using connection_ref = vexa::refc_obj<proxy_service>;
using agent_map = std::map<std::string, connection_ref>;

// Whether the seat's console owner is the user whose decimal uid is
// session_key. An agent's console report is only its own opinion; an agent
// of a user who is not in front of the seat must not pull the console's
// programs into its session. When the owner cannot be read the claim is
// not believed.
bool owns_seat(const std::string& session_key) {
  try {
    return std::to_string(osx::get_console()) == session_key;
  } catch (...) {
    return false;
  }
}

class plain_table final : public agent_table {
public:
  explicit plain_table(os_sys_console& monitor) : monitor_(monitor) {}

  void set_listener(proxy_state* listener) override {
    const vexa::rec_lock hold(lock_);
    listener_ = listener;
  }

  connection_ref register_proxy(const connection_ref& connection) override {
    const std::string& key = connection->session_key();
    vexa::rec_lock hold(lock_);
    connection_ref& slot = agents_[key];
    connection_ref previous = slot;
    slot = connection;
    proxy_state* const listener = listener_;
    hold.unlock();
    if (!previous && listener) listener->agent_changed(key, true);
    return previous;
  }

  void unregister_proxy(const connection_ref& connection) override {
    const std::string& key = connection->session_key();
    vexa::rec_lock hold(lock_);
    const auto found = agents_.find(key);
    if (found == agents_.end() || found->second.raw() != connection.raw()) return;
    agents_.erase(found);
    console_sessions_.erase(key);
    proxy_state* const listener = listener_;
    hold.unlock();
    if (listener) listener->agent_changed(key, false);
  }

  void set_console(const connection_ref& connection, bool owns_console) override {
    const std::string& key = connection->session_key();
    g_daemon_log.log_fmt_sb("console:%1% enabled: %2%", key, owns_console);
    if (owns_console && !owns_seat(key)) {
      g_daemon_log.log_fmt_s("console claim refused: %1%", key);
      return;
    }
    {
      const vexa::rec_lock hold(lock_);
      if (owns_console) {
        console_sessions_.insert(key);
      } else {
        console_sessions_.erase(key);
      }
    }
    if (owns_console) monitor_.switch_to(key);
  }

  connection_ref find_proxy(const std::string& name) override {
    const vexa::rec_lock hold(lock_);
    std::string key = name;
    if (key.empty() || key == "console") {
      for (const std::string& session : console_sessions_) {
        if (agents_.count(session) != 0) {
          key = session;
          break;
        }
      }
    }
    const auto found = agents_.find(key);
    return found == agents_.end() ? connection_ref() : found->second;
  }

private:
  os_sys_console& monitor_;
  vexa::rec_mutex lock_;
  agent_map agents_;
  // Sessions whose agent last said it owns the console, in key order.
  std::set<std::string> console_sessions_;
  proxy_state* listener_ = nullptr;
};

// The deciding table's state, shared with its timed and queued decisions:
// a decision that is already on its way when the table goes finds the
// state still there and sees that it is closed.
class deciding_state : public std::enable_shared_from_this<deciding_state> {
public:
  explicit deciding_state(os_sys_console& monitor) : monitor_(monitor) {}

  void set_listener(proxy_state* listener) {
    const vexa::rec_lock hold(lock_);
    listener_ = listener;
  }

  connection_ref register_proxy(const connection_ref& connection) {
    const std::string& key = connection->session_key();
    vexa::rec_lock hold(lock_);
    connection_ref& slot = agents_[key];
    connection_ref previous = slot;
    if (previous.raw() == connection.raw()) return {};
    slot = connection;
    connection->last_change = vexa::relative_time();
    schedule_decision_locked();
    proxy_state* const listener = listener_;
    hold.unlock();
    if (!previous && listener) listener->agent_changed(key, true);
    return previous;
  }

  void unregister_proxy(const connection_ref& connection) {
    const std::string& key = connection->session_key();
    vexa::rec_lock hold(lock_);
    const auto found = agents_.find(key);
    if (found == agents_.end() || found->second.raw() != connection.raw()) return;
    agents_.erase(found);
    schedule_decision_locked();
    proxy_state* const listener = listener_;
    hold.unlock();
    if (listener) listener->agent_changed(key, false);
  }

  void set_console(const connection_ref& connection, bool owns_console) {
    const std::string& key = connection->session_key();
    // The connection handler's channel, so the line reads as the agent's.
    const vexa::errlog log(" client", true, &key);
    log.log_fmt_s("console: %1%", owns_console ? "1" : "0");
    if (owns_console && !owns_seat(key)) {
      log.log_fmt_s("console claim refused: %1%", key);
      return;
    }
    const vexa::rec_lock hold(lock_);
    const auto found = agents_.find(key);
    if (found == agents_.end() || found->second.raw() != connection.raw()) return;
    connection->console = owns_console;
    if (!owns_console) {
      schedule_decision_locked();
      return;
    }
    // A true report is news enough to decide at once.
    connection->last_change = vexa::relative_time();
    vexa::cancel_task(timer_);
    timer_ = 0;
    serial_.execute(vexa::runnable_of([state = shared_from_this()] { state->decide(); }));
  }

  connection_ref find_proxy(const std::string& name) {
    const vexa::rec_lock hold(lock_);
    if (name.empty() || name == "console") return choose_locked();
    const auto found = agents_.find(name);
    return found == agents_.end() ? connection_ref() : found->second;
  }

  // Ends the pending decision and any that is already on its way.
  void close() {
    {
      const vexa::rec_lock hold(lock_);
      vexa::cancel_task(timer_);
      timer_ = 0;
    }
    const std::lock_guard<std::mutex> deciding(deciding_);
    closed_ = true;
  }

private:
  void schedule_decision_locked() {
    vexa::cancel_task(timer_);
    timer_ = 0;
    vexa::schedule_task_executor(&timer_, vexa::relative_time() + k_quiet_ms, vexa::stt_absolute,
                                 serial_.as_executor(),
                                 vexa::runnable_of([state = shared_from_this()] { state->decide(); }));
  }

  // The agent with the latest true console report; without one, the
  // listener's word when there is a real choice to make, else the agent
  // that arrived last. Ties keep the first in key order.
  connection_ref choose_locked() {
    connection_ref console_candidate;
    connection_ref other_candidate;
    for (const auto& [key, connection] : agents_) {
      connection_ref& candidate = connection->console ? console_candidate : other_candidate;
      if (!candidate || connection->last_change > candidate->last_change) candidate = connection;
    }
    if (console_candidate) return console_candidate;
    if (listener_ && agents_.size() >= 2) {
      const std::string named = listener_->console_session();
      if (!named.empty()) {
        const auto found = agents_.find(named);
        if (found != agents_.end()) return found->second;
      }
    }
    return other_candidate;
  }

  void decide() {
    const std::lock_guard<std::mutex> deciding(deciding_);
    if (closed_) return;
    try {
      connection_ref choice;
      {
        const vexa::rec_lock hold(lock_);
        choice = choose_locked();
      }
      if (!choice || choice->session_key() == current_console_) return;
      // Set before the monitor hears of it: a monitor that fails must not
      // make every later decision try the same switch again.
      current_console_ = choice->session_key();
      monitor_.switch_to(current_console_);
    } catch (...) {
      // A decision has no caller to tell; the next report decides again.
    }
  }

  os_sys_console& monitor_;
  vexa::rec_mutex lock_;
  agent_map agents_;
  proxy_state* listener_ = nullptr;
  int64_t timer_ = 0;
  vexa::queued_executor serial_{vexa::scheduler_pool()};
  // Held for a whole decision, so that close() waits for one that runs.
  std::mutex deciding_;
  bool closed_ = false;
  // Touched only by decisions, which run one at a time.
  std::string current_console_;
};

class deciding_table final : public agent_table {
public:
  explicit deciding_table(os_sys_console& monitor) : state_(std::make_shared<deciding_state>(monitor)) {}
  ~deciding_table() override { state_->close(); }

  void set_listener(proxy_state* listener) override { state_->set_listener(listener); }
  connection_ref register_proxy(const connection_ref& connection) override { return state_->register_proxy(connection); }
  void unregister_proxy(const connection_ref& connection) override { state_->unregister_proxy(connection); }
  void set_console(const connection_ref& connection, bool owns_console) override {
    state_->set_console(connection, owns_console);
  }
  connection_ref find_proxy(const std::string& name) override { return state_->find_proxy(name); }

private:
  std::shared_ptr<deciding_state> state_;
};

}  // namespace

agent_table& agent_table::get() {
  // Never destroyed: connection handlers on pool threads may still use it
  // while the process ends.
  static agent_table* const table = make(g_decide_console.enabled(), os_sys_console::get()).release();
  return *table;
}

std::unique_ptr<agent_table> agent_table::make(bool deciding, os_sys_console& monitor) {
  if (deciding) return std::make_unique<deciding_table>(monitor);
  return std::make_unique<plain_table>(monitor);
}

}  // namespace daemon_impl
