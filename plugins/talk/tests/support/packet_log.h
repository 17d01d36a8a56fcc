#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "base/net-buffers/netbuf.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_session_abi.h"
#include "noted_lines.h"

// Buffers that a plug-in hands on, noted as bytes: what it sends on a
// socket, or what it gives a session's named callback ("rec.data").

namespace talk_fakes {

// Each buffer as its bytes.
using packet_log = noted_lines;

// A socket's sending end that notes every packet.
class noting_transport final : public plugin_abi::socket_trans {
public:
  explicit noting_transport(packet_log& into) : log_(into) {}
  void add_ref() override { refs_.fetch_add(1); }
  void release() override {
    if (refs_.fetch_sub(1) == 1) delete this;
  }
  int32_t version() override { return 1; }
  int32_t send(void* buffer) override {
    log_.note(netbuf(buffer, true).to_string());
    return 0;
  }
  void destroy() override {}

private:
  packet_log& log_;
  std::atomic<int32_t> refs_{0};
};

// A session's named callback that notes what it is given.
class noting_callback final : public plugin_abi::callback_ifc {
public:
  explicit noting_callback(packet_log& into) : log_(into) {}
  void add_ref() override { refs_.fetch_add(1); }
  void release() override {
    if (refs_.fetch_sub(1) == 1) delete this;
  }
  int32_t callback(const xapi_in<std::string>*, const void*, void* data) override {
    log_.note(netbuf(data, true).to_string());
    return 0;
  }

private:
  packet_log& log_;
  std::atomic<int32_t> refs_{0};
};

}  // namespace talk_fakes
