#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/core/exception.h"
#include "base/core/refc.h"
#include "base/net-buffers/netbuf.h"
#include "filexfer/engine_seams.h"
#include "filexfer/transfer_ifc.h"
#include "filexfer/transfer_session.h"

// Stand-ins for the engine parts that the file-transfer bundle brings,
// installed for the life of one object: they note what reaches them.

namespace engine_standins {

// What reached the stand-ins, in order, as short texts.
class notes {
public:
  // Ends a watch on destruction, once a call in progress has returned: the
  // watcher may hold references to the caller's locals.
  class watching {
  public:
    explicit watching(notes& watched) : watched_(watched) {}
    ~watching() { watched_.unwatch(); }
    watching(const watching&) = delete;
    watching& operator=(const watching&) = delete;

  private:
    notes& watched_;
  };

  void add(std::string text) {
    std::function<void(const std::string&)> watcher;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      lines_.push_back(text);
      watcher = watcher_;
      if (watcher) ++calls_;
    }
    if (!watcher) return;
    // Called unlocked, so that the watcher may read the notes.
    watcher(text);
    const std::lock_guard<std::mutex> hold(mutex_);
    if (--calls_ == 0) calls_done_.notify_all();
  }
  // Called with every text until the guard goes, on the thread that notes it.
  [[nodiscard]] watching watch(std::function<void(const std::string&)> watcher) {
    const std::lock_guard<std::mutex> hold(mutex_);
    watcher_ = std::move(watcher);
    return watching(*this);
  }
  std::vector<std::string> lines() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }
  void clear() {
    const std::lock_guard<std::mutex> hold(mutex_);
    lines_.clear();
  }

private:
  void unwatch() {
    std::unique_lock<std::mutex> hold(mutex_);
    watcher_ = nullptr;
    calls_done_.wait(hold, [this] { return calls_ == 0; });
  }

  std::mutex mutex_;
  std::condition_variable calls_done_;
  std::vector<std::string> lines_;
  std::function<void(const std::string&)> watcher_;
  int calls_ = 0;  // of the watcher, in progress
};

class recording_audit final : public ft_audit::audit_ifc {
public:
  recording_audit(notes& seen, int32_t level) : seen_(seen), level_(level) {}
  int32_t level() override { return level_; }
  void close() override { seen_.add("audit close"); }
  void write(int32_t level, const std::vector<std::pair<std::string, std::string>>& fields) override {
    std::string text = "audit " + std::to_string(level);
    for (const auto& [key, value] : fields) text += " " + key + "=" + value;
    seen_.add(text);
  }

private:
  notes& seen_;
  const int32_t level_;
};

class recording_file_ops final : public ft_file::file_ops {
public:
  explicit recording_file_ops(notes& seen) : seen_(seen) {}
  void receive(const netbuf& message) override { seen_.add("rpc " + message.to_string()); }
  void stop() override { seen_.add("file_ops stop"); }

private:
  notes& seen_;
};

// A transfer table entry of a given key that notes its cancel.
class recording_run final : public ft::transfer_ifc {
public:
  recording_run(notes& seen, std::string key, bool network, bool throws = false)
      : seen_(seen), key_(std::move(key)), network_(network), throws_(throws) {}
  std::string key() override { return key_; }
  void cancel() override {
    seen_.add("cancel " + key_);
    if (throws_) throw vexa::exception("cancel failed");
  }
  void received(int64_t type, const netbuf& packet) override {
    seen_.add("received " + key_ + " " + std::to_string(type) + " " + std::to_string(packet.size()));
  }
  void saved_report(const netbuf&) override { seen_.add("saved " + key_); }
  bool counts_as_network() override { return network_; }

private:
  notes& seen_;
  const std::string key_;
  const bool network_;
  const bool throws_;
};

// Installs the stand-ins for its life. Without a dispatcher every packet is
// read as a command; with dispatch_takes the dispatcher takes every packet.
class installed {
public:
  struct options {
    bool file_manager = true;
    bool dispatcher = false;
    bool dispatch_takes = false;
    int32_t audit_level = 1;
  };

  explicit installed(options chosen) : chosen_(chosen) {
    ft::engine_seams seams;
    seams.start_send_run = [this](ft::transfer_session&, const ft::send_request& request) {
      std::string text = std::string("send_run select=") + (request.select ? "1" : "0") +
                         " mode=" + std::to_string(request.mode);
      for (const std::string& path : request.paths) text += " [" + path + "]";
      seen.add(text);
    };
    seams.make_v4_impl = [](ft::transfer_session& session) {
      return ft_common::make_v4_session_object(vexa::refc_obj<ft::transfer_session>(&session));
    };
    if (chosen_.file_manager) {
      seams.make_file_ops = [this](ft::transfer_session&, const vexa::refc_obj<ft_common::v4_impl>&) {
        return vexa::refc_obj<ft_file::file_ops>(new recording_file_ops(seen));
      };
    }
    seams.make_audit = [this](plugin_abi::audit_ifc*, const vexa::refc_obj<ft_common::v4_impl>&) {
      return vexa::refc_obj<ft_audit::audit_ifc>(new recording_audit(seen, chosen_.audit_level));
    };
    if (chosen_.dispatcher) {
      seams.dispatch = [this](ft::transfer_session&, const netbuf& packet) {
        seen.add("dispatch " + std::to_string(packet.size()));
        if (!chosen_.dispatch_takes) throw vexa::exception("not a transfer message");
      };
    }
    ft::install_engine_seams(std::move(seams));
  }
  ~installed() { ft::install_engine_seams({}); }
  installed(const installed&) = delete;
  installed& operator=(const installed&) = delete;

  notes seen;

private:
  const options chosen_;
};

}  // namespace engine_standins
