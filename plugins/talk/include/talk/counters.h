#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/plugin-host/plugin_side.h"

// The talk plug-in's instance counters: each long-lived kind of object adds
// one in its constructor and subtracts one in its destructor, and the
// host's counter dump reads them.

namespace talk::counters {

extern std::atomic<int32_t> data;               // "talk_data_count"
extern std::atomic<int32_t> socket;             // "talk_socket_count"
extern std::atomic<int32_t> session;            // "talk_session_count"
extern std::atomic<int32_t> options;            // "talk_options_count"
extern std::atomic<int32_t> handler;            // "talk_handler_count", never moved
extern std::atomic<int32_t> handle_connection;  // "talk_handle_connection_count"

// All six, in the order they are registered with the host.
inline constexpr size_t count = 6;
extern const plugin::plugin_counter table[count];

}  // namespace talk::counters
