#pragma once

#include <atomic>
#include <cstdint>

// The recording plug-in's instance counters, registered with the host at
// registration: each constructor of the counted class increments its
// counter, each destructor decrements it.

namespace quor_recording {

// Live recording_socket objects.
extern std::atomic<int32_t> g_recording_socket_count;
// Live recording_session objects.
extern std::atomic<int32_t> g_recording_session_count;
// Live handlers of the actions of a session's node "recording".
extern std::atomic<int32_t> g_recording_options_count;
// Live watchers of the peer's host name.
extern std::atomic<int32_t> g_recording_remote_host_notify_count;

}  // namespace quor_recording
