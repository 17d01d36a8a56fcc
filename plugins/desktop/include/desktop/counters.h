#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/plugin-host/plugin_side.h"

// The desktop plug-in's instance counters: each long-lived kind of object
// adds one in its constructor and subtracts one in its destructor, and the
// host's counter dump reads them.

namespace desktop::counters {

extern std::atomic<int32_t> restart_enabled_changed;  // "restart_enabled_changed_count"
extern std::atomic<int32_t> socket;                   // "desktop_socket_count"
extern std::atomic<int32_t> socket_options;           // "desktop_socket_options_count"
extern std::atomic<int32_t> session;                  // "desktop_session_count"
extern std::atomic<int32_t> actions;                  // "desktop_actions_count"
extern std::atomic<int32_t> vskr_trans;               // "desktop_vskr_trans_count"
extern std::atomic<int32_t> vskr_sink;                // "desktop_vskr_sink_count"
// The engine's native objects; the engine has none on this platform.
extern std::atomic<int32_t> vskr_native;  // "vskr_native_obj_count"

// All nine, with the engine's input proxies, in the order they are
// registered with the host.
inline constexpr size_t count = 9;
extern const plugin::plugin_counter table[count];

}  // namespace desktop::counters
