#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "base/core/refc.h"
#include "common/plugin-host/plugin_session_abi.h"

// The plug-in's object for one support session. The host makes it through
// filexfer_session_new, tells it the peer plug-in's version, and asks it
// for one socket per connection of the two peers' file-transfer plug-ins.
class filexfer_session final : public plugin_abi::session_plugin_ifc {
public:
  explicit filexfer_session(plugin_abi::session_program_ifc* program);
  filexfer_session(const filexfer_session&) = delete;
  filexfer_session& operator=(const filexfer_session&) = delete;

  void add_ref() override { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() override {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  int32_t version() override { return 2; }
  // The session ends: later sockets find no program.
  void release_session() override;
  int32_t plugin_version() override { return 10; }
  // Every peer version is accepted.
  bool remote_version(int32_t version) override;
  // A new socket with its transfer container; null (and a log line) once
  // the session has ended or when the program gives no state node.
  plugin_abi::socket_sink* create_socket(plugin_abi::socket_trans* transport) override;
  void session_started() override {}

  int32_t remote_plugin_version() const { return remote_version_; }

private:
  ~filexfer_session();

  std::atomic<int32_t> refs_{0};
  std::mutex mutex_;
  vexa_abi::refc_obj<plugin_abi::session_program_ifc> program_;  // mutex_
  std::atomic<int32_t> remote_version_{0};
};

// The session factory that the bundle registers: a new object (count 0).
plugin_abi::session_plugin_ifc* filexfer_session_new(plugin_abi::session_program_ifc* program);
