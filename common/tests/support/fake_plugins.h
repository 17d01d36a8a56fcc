#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/core/exception.h"
#include "base/net-buffers/netbuf.h"
#include "common/plugin-host/plugins.h"
#include "common/session/session.h"

// The plug-in host as the session's tests see it: every session gets a
// part that records each call it receives, with its arguments, and answers
// what the test told it to answer.

namespace fake_plugins {

// The calls one session made of its plug-in host, in the order they came,
// from whichever thread made them.
class call_record {
public:
  call_record() = default;
  call_record(const call_record&) = delete;
  call_record& operator=(const call_record&) = delete;

  void add(std::string call, std::string payload = {}) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(call);
    payloads_.emplace_back(std::move(call), std::move(payload));
    changed_.notify_all();
  }

  // Each call as its operation name, a blank and its first text argument
  // ("init client", "forward_to_deskop req_control", "connected").
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  size_t count(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count(calls_.begin(), calls_.end(), call));
  }
  // The bytes that came with each call named call, in order (the payload
  // of invoke_callback, the data of received_channel).
  std::vector<std::string> payloads(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> found;
    for (const auto& [name, bytes] : payloads_) {
      if (name == call) found.push_back(bytes);
    }
    return found;
  }
  // Waits a generous while until call has been made count times.
  bool wait_for(const std::string& call, size_t count = 1) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      return static_cast<size_t>(std::count(calls_.begin(), calls_.end(), call)) >= count;
    });
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
    payloads_.clear();
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::vector<std::pair<std::string, std::string>> payloads_;
};

// What the host's parts answer: the plug-ins that count as loaded, the
// message names the plug-ins take, and the operations that fail.
class answers {
public:
  void set_loaded(const std::string& plugin) {
    std::lock_guard<std::mutex> lock(mutex_);
    loaded_.insert(plugin);
  }
  void take_message(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    taken_.insert(name);
  }
  // The operation (by its name, "connected", "reconnected", ...) throws
  // vexa::exception with its name from now on.
  void fail(const std::string& operation) {
    std::lock_guard<std::mutex> lock(mutex_);
    failing_.insert(operation);
  }

  bool loaded(const std::string& plugin) {
    std::lock_guard<std::mutex> lock(mutex_);
    return loaded_.count(plugin) != 0;
  }
  bool takes(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    return taken_.count(name) != 0;
  }
  void throw_if_failing(const char* operation) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failing_.count(operation) != 0) throw vexa::exception::function(operation);
  }

private:
  std::mutex mutex_;
  std::set<std::string> loaded_;
  std::set<std::string> taken_;
  std::set<std::string> failing_;
};

// The host's part of one session.
class session_part : public quor_lumvar::session_plugins_i {
public:
  session_part(std::shared_ptr<call_record> record, std::shared_ptr<answers> answers)
      : record_(std::move(record)), answers_(std::move(answers)) {}

  void init(bool client) override { note("init", client ? "client" : "desk"); }
  void query_server_plugins() override { note("query_server_plugins"); }
  void reconnected() override { note("reconnected"); }
  void reconnecting_session() override { note("reconnecting_session"); }
  void connected() override { note("connected"); }
  bool plugin_is_loaded(const std::string& name) override {
    note("plugin_is_loaded", name);
    return answers_->loaded(name);
  }
  bool session_message(const std::string& name, netbuf& payload) override {
    note("session_message", name, payload.to_string());
    return answers_->takes(name);
  }
  void received_channel(int32_t code, const netbuf& data) override {
    note("received_channel", std::to_string(code), data.to_string());
  }
  void plugins_handle_message(const std::string& text) override { note("plugins_handle_message", text); }
  void forward_to_deskop(const std::string& text) override { note("forward_to_deskop", text); }
  void forward_to_sysinfo(const std::string& packet) override { note("forward_to_sysinfo", {}, packet); }
  void forward_to_sysinfo_init(const std::string& text) override { note("forward_to_sysinfo_init", text); }
  void remote_call(const std::string& text) override { note("remote_call", {}, text); }
  void invoke_callback(const std::string& name, const netbuf& payload) override {
    note("invoke_callback", name, payload.to_string());
  }
  void clear() override { note("clear"); }

  void plugins_prepare_download(const vexa::refc_obj<quor_lumvar::plugin_def>& definition) override {
    note("plugins_prepare_download", definition->get_full_name());
  }

private:
  // Records the call first, so that a failing call is on the record too.
  void note(const char* operation, const std::string& text = {}, std::string payload = {}) {
    record_->add(text.empty() ? std::string(operation) : std::string(operation) + " " + text, std::move(payload));
    answers_->throw_if_failing(operation);
  }

  std::shared_ptr<call_record> record_;
  std::shared_ptr<answers> answers_;
};

// Installs itself as the plug-in host while it lives; each session that
// initialises its plug-in list gets a part of its own, recorded apart.
class fake_host {
public:
  fake_host() : answers_(std::make_shared<answers>()) {
    quor_lumvar::install_session_plugins_factory([this](quor_lumvar::session& owner) {
      return std::make_unique<session_part>(record_of(owner), answers_);
    });
  }
  ~fake_host() { quor_lumvar::install_session_plugins_factory({}); }
  fake_host(const fake_host&) = delete;
  fake_host& operator=(const fake_host&) = delete;

  // The record of owner's part; it exists before the session makes the
  // part, so a test may hold it from the start. Records go by the session's
  // log name, which is numbered once per process: a session made where an
  // earlier one was freed shares its address, never its name.
  std::shared_ptr<call_record> record_of(const quor_lumvar::session& owner) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<call_record>& record = records_[owner.m_log_name];
    if (!record) record = std::make_shared<call_record>();
    return record;
  }
  // Shared by every part of this host.
  answers& answer() { return *answers_; }

private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<call_record>> records_;
  std::shared_ptr<answers> answers_;
};

}  // namespace fake_plugins
