#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/log/errlog.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/fut.h"
#include "base/threads/locks.h"
#include "common/session/session.h"
#include "vexa-rpt/relay-mux/rpt_mux.h"

// A session as the GUI's object would hold it, for tests and the demo:
// every GUI hook writes a log line and is recorded with its arguments, in
// the order the hooks were called, whatever thread called them.

namespace logging_session {

struct hook_call {
  std::string hook;
  std::vector<std::string> args;

  // The hook and its arguments, one blank between each.
  std::string line() const {
    std::string text = hook;
    for (const std::string& arg : args) text += " " + arg;
    return text;
  }
};

class hook_record {
public:
  hook_record() = default;
  hook_record(const hook_record&) = delete;
  hook_record& operator=(const hook_record&) = delete;

  // Called with every call as it is recorded, on the hook's thread.
  void set_observer(std::function<void(const hook_call&)> observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    observer_ = std::move(observer);
  }

  void add(hook_call call) {
    std::function<void(const hook_call&)> observer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(call);
      observer = observer_;
      changed_.notify_all();
    }
    if (observer) observer(call);
  }

  std::vector<hook_call> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  // The hooks' names in calling order.
  std::vector<std::string> hooks() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> names;
    for (const hook_call& call : calls_) names.push_back(call.hook);
    return names;
  }
  size_t count(const std::string& hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_locked(hook);
  }
  // The arguments of the hook's calls, in order.
  std::vector<std::vector<std::string>> args_of(const std::string& hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::vector<std::string>> found;
    for (const hook_call& call : calls_) {
      if (call.hook == hook) found.push_back(call.args);
    }
    return found;
  }
  // Waits until hook was called count times, at most within.
  bool wait_for(const std::string& hook, size_t count = 1,
                std::chrono::milliseconds within = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, within, [&] { return count_locked(hook) >= count; });
  }

private:
  size_t count_locked(const std::string& hook) const {
    return static_cast<size_t>(
        std::count_if(calls_.begin(), calls_.end(), [&](const hook_call& call) { return call.hook == hook; }));
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<hook_call> calls_;
  std::function<void(const hook_call&)> observer_;
};

class logging_session : public quor_lumvar::session {
public:
  logging_session() = default;

  hook_record& record() { return record_; }

  // What the hooks answer: the credentials of cb_auth, the remote calls of
  // cb_remote_call and the button cb_question presses ("yes", "no", or
  // empty to leave the question unanswered).
  void set_auth(std::string user, std::string password) {
    std::lock_guard<std::mutex> lock(answers_mutex_);
    user_ = std::move(user);
    password_ = std::move(password);
  }
  void set_remote_calls(std::map<std::string, std::string> calls) {
    std::lock_guard<std::mutex> lock(answers_mutex_);
    remote_calls_ = std::move(calls);
  }
  void set_question_answer(std::string action) {
    std::lock_guard<std::mutex> lock(answers_mutex_);
    question_answer_ = std::move(action);
  }

  // Queues a result for the posting at the session's end, as the GUI's
  // end-of-session page does: the kind's name, then its map.
  void queue_result(const std::string& kind, const std::map<std::string, std::string>& values) {
    netbuf packet;
    vexa_packet<std::string>::push(packet, kind);
    vexa::push_string_map(packet, values);
    queue_session_data(packet);
  }
  size_t results_pending() {
    vexa::rec_lock lock(m_lock);
    return m_results.size();
  }

  void cb_message(const std::string& title, const std::string& text, int style) override {
    note({"cb_message", {title, text, std::to_string(style)}});
  }
  vexa::fut<quorjson::element> cb_question(const std::string& title, const std::string& text,
                                           const std::string& yes, const std::string& no) override {
    note({"cb_question", {title, text, yes, no}});
    std::string action;
    {
      std::lock_guard<std::mutex> lock(answers_mutex_);
      action = question_answer_;
    }
    if (action.empty()) return session::cb_question(title, text, yes, no);
    quorjson::element answer;
    answer.get("action").make_string() = action;
    vexa::fut<quorjson::element> pressed;
    pressed.set(answer);
    return pressed;
  }
  void cb_connecting() override { note({"cb_connecting", {}}); }
  void cb_canceled() override { note({"cb_canceled", {}}); }
  void cb_before_connect(int reserved) override { note({"cb_before_connect", {std::to_string(reserved)}}); }
  void cb_connected() override { note({"cb_connected", {}}); }
  void cb_running() override { note({"cb_running", {}}); }
  void cb_session_continue() override { note({"cb_session_continue", {}}); }
  void cb_session_connect() override { note({"cb_session_connect", {}}); }
  void cb_stopped() override { note({"cb_stopped", {}}); }
  void cb_restarting() override { note({"cb_restarting", {}}); }
  void cb_reconnecting() override { note({"cb_reconnecting", {}}); }
  void cb_connect_error(const std::string& text) override { note({"cb_connect_error", {text}}); }
  void cb_service_seen(const std::string& address) override { note({"cb_service_seen", {address}}); }
  void cb_service_address(const std::string& address, const std::string& second) override {
    note({"cb_service_address", {address, second}});
  }
  void cb_rpc(const netbuf& payload) override { note({"cb_rpc", {payload.to_string()}}); }
  bool cb_auth(std::string& user, std::string& password) override {
    note({"cb_auth", {}});
    std::lock_guard<std::mutex> lock(answers_mutex_);
    user = user_;
    password = password_;
    return true;
  }
  void cb_got_code(const std::string& code, const std::string& sid, const std::string& grid,
                   const std::string& server_number, const std::string& dbid) override {
    note({"cb_got_code", {code, sid, grid, server_number, dbid}});
  }
  void cb_test(const std::string& text) override { note({"cb_test", {text}}); }
  void cb_query_plugins(std::vector<quor_lumvar::plugin_description>& list) override {
    note({"cb_query_plugins", {}});
    session::cb_query_plugins(list);
  }
  void cb_remote_call(std::map<std::string, std::string>& calls) override {
    note({"cb_remote_call", {}});
    std::lock_guard<std::mutex> lock(answers_mutex_);
    calls = remote_calls_;
  }
  void cb_attached_sessions(const netbuf& payload) override {
    note({"cb_attached_sessions", {payload.to_string()}});
    session::cb_attached_sessions(payload);
  }

private:
  void note(hook_call call) {
    log_.log("hook " + call.line());
    record_.add(std::move(call));
  }

  const vexa::errlog log_{"hooks", true, &m_log_name};
  hook_record record_;
  std::mutex answers_mutex_;
  std::string user_;
  std::string password_;
  std::map<std::string, std::string> remote_calls_;
  std::string question_answer_;
};

}  // namespace logging_session
