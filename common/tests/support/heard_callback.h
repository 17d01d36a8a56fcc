#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/net-buffers/netbuf.h"
#include "common/plugin-host/plugin_abi.h"

namespace heard {

// A named callback of a registry that keeps the bytes of every call.
class recorder final : public plugin_abi::callback_ifc {
public:
  void add_ref() override { refs_.fetch_add(1); }
  void release() override {
    if (refs_.fetch_sub(1) == 1) delete this;
  }
  int32_t callback(const xapi_in<std::string>*, const void*, void* data) override {
    packets.push_back(netbuf(data, true).to_string());
    return 0;
  }
  std::vector<std::string> packets;

private:
  std::atomic<int32_t> refs_{0};
};

}  // namespace heard
