#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "update/client/upgrade_client.h"

namespace update_testing {

// What one run told its client, in order, as lines: "status 2 name",
// "progress 0 40", "program 12345", "translations 99", "installed? a",
// "plugin a 3". The run's end is its release of the client.
struct run_record {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;
  // The bytes of the program handed on.
  std::string program;
  bool released = false;

  void add(std::string event) {
    const std::lock_guard<std::mutex> hold(mutex);
    events.push_back(std::move(event));
    changed.notify_all();
  }
  // Waits, with a generous bound, until the run has let go of its client.
  bool wait_released() {
    std::unique_lock<std::mutex> hold(mutex);
    return changed.wait_for(hold, std::chrono::seconds(90), [this] { return released; });
  }
  std::vector<std::string> snapshot() {
    const std::lock_guard<std::mutex> hold(mutex);
    return events;
  }
  std::vector<std::string> starting_with(const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& event : snapshot())
      if (event.rfind(prefix, 0) == 0) found.push_back(event);
    return found;
  }
};

// A client whose answers are set before the run; every call is recorded.
struct client_settings {
  std::map<std::string, std::string> connect;
  std::map<std::string, std::string> program_query;
  std::string cache_folder;
  bool go_on_after_program = false;
  std::map<std::string, std::string> translations_query;
  std::map<std::string, std::string> plugins_query = {{"module", "QUOR LUMVAR"}, {"plugin_interface", "4"}};
  std::set<std::string> installed;
};

class recording_client final : public vexa::i_upgrade_client {
public:
  recording_client(client_settings settings, std::shared_ptr<run_record> record)
      : settings_(std::move(settings)), record_(std::move(record)) {}
  ~recording_client() override {
    const std::lock_guard<std::mutex> hold(record_->mutex);
    record_->released = true;
    record_->changed.notify_all();
  }

  void status(int code, const std::string& argument) override {
    record_->add("status " + std::to_string(code) + (argument.empty() ? "" : " " + argument));
  }
  void progress(int group, int percent) override {
    record_->add("progress " + std::to_string(group) + " " + std::to_string(percent));
  }
  std::map<std::string, std::string> connect_params() override { return settings_.connect; }
  std::map<std::string, std::string> program_query() override { return settings_.program_query; }
  std::string cache_folder() override { return settings_.cache_folder; }
  bool program_data(const netbuf& program) override {
    {
      const std::lock_guard<std::mutex> hold(record_->mutex);
      record_->program = program.to_string();
    }
    record_->add("program " + std::to_string(program.size()));
    return settings_.go_on_after_program;
  }
  std::map<std::string, std::string> translations_query() override { return settings_.translations_query; }
  void translations_data(const netbuf& package) override {
    record_->add("translations " + std::to_string(package.size()));
  }
  std::map<std::string, std::string> plugins_query() override { return settings_.plugins_query; }
  bool plugin_installed(const std::string& file_name) override {
    record_->add("installed? " + file_name);
    return settings_.installed.count(file_name) > 0;
  }
  void plugin_data(const std::string& file_name, const netbuf& data) override {
    record_->add("plugin " + file_name + " " + data.to_string());
  }
  std::string web_language() override { return "de"; }
  std::string web_country() override { return ""; }
  std::string agent() override { return "QuorLumvar/test"; }

private:
  client_settings settings_;
  std::shared_ptr<run_record> record_;
};

}  // namespace update_testing
