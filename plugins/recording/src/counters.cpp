/*
 * Defines the instance counters, constant-initialised to zero, so constructors of static objects
 * may already count.
 */
#include "recording/counters.h"

namespace quor_recording {

std::atomic<int32_t> g_recording_socket_count{0};
std::atomic<int32_t> g_recording_session_count{0};
std::atomic<int32_t> g_recording_options_count{0};
std::atomic<int32_t> g_recording_remote_host_notify_count{0};

}  // namespace quor_recording
