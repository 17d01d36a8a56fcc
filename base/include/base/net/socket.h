#pragma once

#include <cstdint>
#include <functional>

#include "base/core/exception.h"

// Process-wide helpers around raw socket descriptors: the socket factory
// with its reserved ("forbidden") descriptor numbers, a one-descriptor wait,
// and TCP no-delay.
//
// A plug-in's build of the library makes its sockets through the host: the
// x_ hooks below are bound from the host service table, and every factory
// call then goes to the host process's registry. In the host they stay null.

namespace vexa {

// A replacement for socket(): same arguments, a descriptor or -1.
using socket_create_fn = int (*)(int domain, int type, int protocol);
// A replacement for close().
using socket_close_fn = int (*)(int descriptor);

extern int32_t (*x_make_socket)(int32_t domain, int32_t type, int32_t protocol);
extern int32_t (*x_make_socket2)(int32_t domain, int32_t type, int32_t protocol, socket_create_fn create);
extern int32_t (*x_make_socket3)(int32_t domain, int32_t type, int32_t protocol, socket_create_fn create,
                                 socket_close_fn close);
extern int32_t (*x_make_forbidden_socket)(int32_t domain, int32_t type, int32_t protocol);
extern int32_t (*x_make_forbidden_socket2)(int32_t domain, int32_t type, int32_t protocol,
                                           socket_create_fn create);
extern void (*x_remove_forbidden_socket)(int32_t descriptor);

// Creates the socket registry (its lock and the empty forbidden set). Start-up
// calls it once before any socket is made; a later call keeps the registry.
void init_make_socket();

// A new descriptor from create (socket() when null), or -1 with errno from
// the last attempt. A number in the forbidden set is never handed out: such
// a descriptor is kept open while the next one is made, so the number cannot
// come back, and every descriptor kept aside is closed with close (close()
// when null) before returning, also when create throws.
// With a host hook bound, the first of x_make_socket3, x_make_socket2 and
// x_make_socket that is set makes the socket instead.
int32_t make_socket(int32_t domain, int32_t type, int32_t protocol, socket_create_fn create = nullptr,
                    socket_close_fn close = nullptr);

// As make_socket, and the new descriptor's number is reserved: make_socket
// will not return it again until remove_forbidden_socket, even after the
// descriptor itself was closed. -1 on failure, nothing reserved.
int32_t make_forbidden_socket(int32_t domain, int32_t type, int32_t protocol, socket_create_fn create = nullptr);

// Frees a reserved number; a number that is not reserved is ignored.
void remove_forbidden_socket(int32_t descriptor);

// Waits at most timeout_seconds (negative: without limit, 0: not at all) for
// the descriptor to become readable (when readable is given) or writable
// (when writable is given); errors and hang-ups end the wait whatever is
// asked. Then stores the answers that were asked for: readable = input or
// hang-up, writable = output possible, error = error or invalid descriptor;
// all false after the time-out. Time-outs too long for poll() wait for the
// longest time it takes. Throws the system error "wait_for_event" / "poll".
void wait_for_event(int descriptor, bool* readable, bool* writable, bool* error, int64_t timeout_seconds);

// Start-up hook of the TLS module; nothing to set up.
void init_ssl(bool);

namespace socket {

// Whether set_nodelay switches TCP no-delay on; start-up turns it on before
// anything connects.
extern bool g_nodelay;

// Sets TCP_NODELAY on or off; returns 0. Throws (and logs) the exception of
// get_socket_exception("set_nodelay", "setsockopt(TCP_NODELAY)").
int set_tcp_no_delay(int descriptor, bool on);

// Switches no-delay on for the descriptor when g_nodelay is on; otherwise
// does nothing. Throws as set_tcp_no_delay.
void set_nodelay(int descriptor);

// The system-error exception for function and the failing call from the
// current errno, after logging "exception: <description>" on the "socket"
// channel. The caller throws it.
vexa::exception get_socket_exception(const char* function, const char* call);

// Calls fn for every descriptor held by the socket registry, holding the
// library lock. What fn throws is swallowed, and the walk goes on.
void socket_foreach(const std::function<void(int)>& fn);

}  // namespace socket

}  // namespace vexa
