#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "common/plugin-host/plugin_abi.h"

// The host's side of the state tree, for the host interface that makes its
// root and registers its counters.
namespace plugin::impl {

// A new node over the full path, with count 0.
plugin_abi::state_ifc* create_state(const std::string& path);

// Live nodes, live broadcast handlers and broadcast calls still collecting
// their members' results.
std::atomic<int32_t>& state_ifc_count();
std::atomic<int32_t>& broadcast_state_count();
std::atomic<int32_t>& broadcast_return_count();

}  // namespace plugin::impl
