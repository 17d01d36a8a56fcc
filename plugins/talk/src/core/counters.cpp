/*
 * Defines the plug-in's process-wide atomic counters, which start at zero, and the table that
 * pairs each one with its name.
 */
#include "talk/counters.h"

namespace talk::counters {

std::atomic<int32_t> data{0};
std::atomic<int32_t> socket{0};
std::atomic<int32_t> session{0};
// Shared by two classes: options_state_callback and not_running_proxy both raise it when made and
// lower it when destroyed.
std::atomic<int32_t> options{0};
std::atomic<int32_t> handler{0};
std::atomic<int32_t> handle_connection{0};

// Holds addresses, so readers see live values. Too few rows would still compile and leave empty
// entries at the end.
const plugin::plugin_counter table[count] = {
    {"talk_data_count", &data},
    {"talk_socket_count", &socket},
    {"talk_session_count", &session},
    {"talk_options_count", &options},
    {"talk_handler_count", &handler},
    {"talk_handle_connection_count", &handle_connection},
};

}  // namespace talk::counters
