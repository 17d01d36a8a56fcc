#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "base/tasks/fut.h"
#include "filexfer/plugin_session.h"

// A session object for the file manager's tests: what it answers is set by
// the test, what it is asked to do it notes as short texts, and what it
// sends goes to a function of the test's choosing.
class fm_session_standin final : public ft_common::v4_ifc {
public:
  explicit fm_session_standin(bool client = false, std::string history = "fm_session_standin")
      : client(client), key(std::move(history)) {}

  bool is_client_side() override { return client; }
  std::string history_key() override { return key; }
  std::string translate(const std::string& text) override { return "tr:" + text; }
  void set_audit_count(int64_t count) override {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      counts_.push_back(count);
    }
    changed_.notify_all();
  }
  vexa::tr_callback* translator() override { return nullptr; }

  bool system_disabled() override { return disabled; }
  bool feature_enabled(const std::string& name) override {
    const std::lock_guard<std::mutex> hold(mutex_);
    const auto found = features.find(name);
    return found != features.end() && found->second;
  }
  vexa::fut<quorjson::element> message(const quorjson::element& element, bool to_peer, bool modal) override {
    vexa::fut<quorjson::element> answer;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      messages.push_back(element.to_javascript() + (to_peer ? " to_peer" : "") + (modal ? " modal" : ""));
      answers.push_back(answer);
    }
    changed_.notify_all();
    return answer;
  }
  std::string desktop_folder() override { return desktop; }
  std::string default_destination() override { return destination; }
  bool peer_has_rpc() override { return has_rpc; }
  bool peer_rpc_v2() override { return rpc_v2; }
  std::string start_transfer(const std::vector<std::string>& files, const std::string& to, bool peer_initiated,
                             const std::string& group_id, const std::string& request_key) override {
    std::string text = "transfer";
    for (const std::string& file : files) text += " " + file;
    text += " => " + to + (peer_initiated ? " peer" : " local") + " group=" + group_id + " key=" + request_key;
    note(text);
    return transfer_number;
  }
  bool skip_permission_check() override { return skip_check; }
  void set_managed_by_me(bool managed) override { note(std::string("managed_by_me ") + (managed ? "true" : "false")); }
  bool set_managed_remotely(bool managed) override {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      consent = managed ? "true" : "false";
    }
    note("managed_remotely " + std::string(managed ? "true" : "false"));
    return managed;
  }
  bool managed_remotely(bool& is_set) override {
    const std::lock_guard<std::mutex> hold(mutex_);
    is_set = !consent.empty();
    return consent == "true";
  }
  bool audit_history_opened() override { return history_opened; }
  void mark_audit_history_opened() override { history_opened = true; }
  void note_history_view_open() override { note("history view open"); }
  void park_group_id(const std::string& parked_key, const std::string& group_id) override {
    note("park " + parked_key + " " + group_id);
  }
  vexa::fut<std::string> topic_link(const std::string& topic) override {
    note("topic " + topic);
    vexa::fut<std::string> answer;
    answer.set(link);
    return answer;
  }
  void send(const netbuf& packet) override {
    std::function<void(const netbuf&)> to;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      to = peer;
      ++sent;
    }
    changed_.notify_all();
    if (to) to(packet);
  }

  void note(const std::string& text) {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      notes.push_back(text);
    }
    changed_.notify_all();
  }
  std::vector<std::string> noted() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return notes;
  }
  std::vector<std::string> shown() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return messages;
  }
  // Waits (generously bounded) until count messages were shown; the
  // futures of their answers.
  std::vector<vexa::fut<quorjson::element>> wait_shown(size_t count) {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait_for(hold, std::chrono::seconds(60), [&] { return answers.size() >= count; });
    return answers;
  }
  void set_feature(const std::string& name, bool on) {
    const std::lock_guard<std::mutex> hold(mutex_);
    features[name] = on;
  }
  // The pages go: messages not answered yet fail, and nothing is sent on.
  void close() {
    std::vector<vexa::fut<quorjson::element>> waiting;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      waiting.swap(answers);
      peer = {};
    }
    for (auto& answer : waiting) {
      if (answer.status() == vexa::fut_pending) answer.set_exception(vexa::exception("closed"));
    }
  }
  void set_peer(std::function<void(const netbuf&)> to) {
    const std::lock_guard<std::mutex> hold(mutex_);
    peer = std::move(to);
  }
  int sent_count() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return sent;
  }

  // Waits (generously bounded) until n counts were told; all told so far.
  std::vector<int64_t> wait_counts(size_t n) {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait_for(hold, std::chrono::seconds(60), [&] { return counts_.size() >= n; });
    return counts_;
  }

  const bool client;
  std::string key;
  bool disabled = false;
  bool has_rpc = true;
  bool rpc_v2 = false;
  bool skip_check = false;
  std::atomic<bool> history_opened{false};
  std::string desktop = "/home/u/Desktop";
  std::string destination = "/home/u/Downloads";
  std::string transfer_number = "1000000001";
  std::string link;
  std::string consent;

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, bool> features{{"list", true}, {"send", true}, {"recv", true}};
  std::vector<std::string> notes;
  std::vector<std::string> messages;
  std::vector<vexa::fut<quorjson::element>> answers;
  std::function<void(const netbuf&)> peer;
  int sent = 0;
  std::vector<int64_t> counts_;
};
