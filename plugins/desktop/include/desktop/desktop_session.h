#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "base/core/refc.h"
#include "common/plugin-host/plugin_session_abi.h"

// The desktop plug-in's object for one support session, made by the
// plug-in's factory. When the host opens the plug-in socket to the peer's
// desktop plug-in it builds the socket's objects, announces this side's
// capabilities to the peer and ends with "ready".
class desktop_session final : public plugin_abi::session_plugin_ifc {
public:
  explicit desktop_session(plugin_abi::session_program_ifc* program);
  desktop_session(const desktop_session&) = delete;
  desktop_session& operator=(const desktop_session&) = delete;

  void add_ref() override { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() override {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  int32_t version() override { return 2; }
  // Drops the session program.
  void release_session() override;
  // The plug-in's own protocol version.
  int32_t plugin_version() override { return 10; }
  // Keeps the peer's version for the sockets to come; always true.
  bool remote_version(int32_t version) override;
  // The socket's receiver. Throws vexa::exception after release_session.
  plugin_abi::socket_sink* create_socket(plugin_abi::socket_trans* transport) override;
  void session_started() override {}

private:
  ~desktop_session();

  vexa_abi::refc_obj<plugin_abi::session_program_ifc> program();

  std::atomic<int32_t> refs_{0};
  std::mutex mutex_;
  vexa_abi::refc_obj<plugin_abi::session_program_ifc> program_;  // mutex_
  std::atomic<int32_t> peer_version_{0};
};
