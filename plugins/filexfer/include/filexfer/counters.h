#pragma once

#include <atomic>
#include <cstdint>

// The plug-in's instance counters, which the bundle's entry registers with
// the host under their names ("filexfer_session_count", ...). Each
// constructor adds one and each destructor takes it off again.
namespace ft::counters {

extern std::atomic<int32_t> session;        // "filexfer_session_count"
extern std::atomic<int32_t> socket;         // "filexfer_socket_count"
extern std::atomic<int32_t> options;        // "filexfer_options_count"
extern std::atomic<int32_t> transfer_impl;  // "transfer_impl_count"

}  // namespace ft::counters
