#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/core/exception.h"
#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "base/tasks/fut.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "desktop/daemon_services.h"
#include "peer_fakes.h"

// The desktop daemon as a test scripts it: its service and its client stand
// in for the process-wide objects while the object lives. Every call is
// noted; credentials only as "with credentials", their packets are kept
// apart for the tests that read them.

namespace daemon_script {

class daemon final : public daemon_service::ifc, public daemon_client::ifc {
public:
  daemon()
      : previous_service_(daemon_service::replace_default(this)),
        previous_client_(daemon_client::replace_default(this)) {}
  ~daemon() override {
    daemon_service::replace_default(previous_service_);
    daemon_client::replace_default(previous_client_);
  }
  daemon(const daemon&) = delete;
  daemon& operator=(const daemon&) = delete;

  // --- the script; set before the calls it answers
  // Not empty: the service answers its check with it and nobody is asked.
  std::string installed_runtime;
  // What an installation that the user agreed to gives.
  std::string install_runtime;
  // The service's answers stay pending until answer_held().
  bool hold_service = false;
  // The package id that the package check finds.
  std::string package_id;
  std::string package = "/daemon/vskr_daemon.json";
  // Not empty: start throws vexa::exception with this text; "other": it
  // throws something else.
  std::string start_failure;

  peer_fakes::notes calls;

  std::string package_file() override { return package; }
  vexa::fut<std::string> ensure_service_async(const netbuf& credentials,
                                              const std::shared_ptr<daemon_service::install_consent>& consent) override {
    calls.add(std::string("ensure_service_async") + (credentials.empty() ? "" : " with credentials"));
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      credentials_.push_back(credentials.to_string());
    }
    vexa::fut<std::string> answer = installed_runtime.empty()
                                         ? daemon_service::install_with_consent(consent,
                                                                                [this] {
                                                                                  calls.add("install");
                                                                                  return install_runtime;
                                                                                })
                                         : ready(installed_runtime);
    if (!hold_service) return answer;
    const std::lock_guard<std::mutex> hold(mutex_);
    held_.push_back({answer, vexa::fut<std::string>()});
    return held_.back().second;
  }
  vexa::fut<std::string> check_package_async(const std::string& package_file) override {
    calls.add("check_package_async " + package_file);
    return ready(package_id);
  }
  std::string start(const std::string& instance_id, const std::string& package_id, const std::string& command,
                    const std::map<std::string, std::string>& options, int32_t&,
                    const daemon_client::ifc_caller_info&) override {
    std::string note = "start " + instance_id + " " + package_id + " " + command;
    for (const auto& [key, value] : options) note += " " + key + "=" + value;
    calls.add(note);
    if (start_failure == "other") throw std::runtime_error("not the system's exception");
    if (!start_failure.empty()) throw vexa::exception(start_failure);
    return std::string();
  }
  // The plug-in asks the daemon only to start.
  bool check(const std::string& package_id) override { return unused("check " + package_id); }
  std::string install(const std::string& package_file, bool&) override {
    unused("install " + package_file);
    return std::string();
  }
  void delete_instance(const std::string& instance_id) override { unused("delete " + instance_id); }
  std::string version(int64_t&, std::string&, std::string*) override {
    unused("version");
    return std::string();
  }

  // Completes the oldest held answer of the service with what it would
  // have answered once that is known; false when none is held or the
  // answer never came.
  bool answer_held() {
    std::pair<vexa::fut<std::string>, vexa::fut<std::string>> oldest;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      if (held_.empty()) return false;
      oldest = held_.front();
      held_.erase(held_.begin());
    }
    if (!oldest.first.wait(10000, false)) return false;
    oldest.second.set(oldest.first.get());
    return true;
  }
  // The credential packets' bytes, one per service call.
  std::vector<std::string> credentials() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return credentials_;
  }

private:
  bool unused(const std::string& call) {
    calls.add(call);
    throw vexa::exception("not scripted: " + call);
  }
  static vexa::fut<std::string> ready(const std::string& text) {
    vexa::fut<std::string> answer;
    answer.set(text);
    return answer;
  }

  daemon_service::ifc* const previous_service_;
  daemon_client::ifc* const previous_client_;
  std::mutex mutex_;
  std::vector<std::string> credentials_;
  std::vector<std::pair<vexa::fut<std::string>, vexa::fut<std::string>>> held_;
};

// The local user's answers to the question whether the service may be
// installed.
inline quorjson::element action(const std::string& name) {
  quorjson::element answer;
  answer["action"].make_string() = name;
  return answer;
}

class install_dialog final : public plugin::state_callback_proxy {
public:
  explicit install_dialog(quorjson::element answer) : answer_(std::move(answer)) {}
  quorjson::element handle_callback(const std::string& name, const quorjson::element& argument) override {
    asked.add(name + " " + argument.to_javascript());
    return answer_;
  }
  peer_fakes::notes asked;

private:
  const quorjson::element answer_;
};

}  // namespace daemon_script
