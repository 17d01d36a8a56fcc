#pragma once

// The flat relay connection interface: one multiplexed relay connection for
// modules that do not run a whole session (web API, upgrade, error reports,
// transport and address checks). A caller makes a handle, fills its options,
// connects (the automatic transport selection, the multiplexer handshake and
// the relay's redirects), then opens channels, sends, pings and reads the
// facts of the connection. Events come back through plain function pointers
// that all receive the one user pointer given to autotransport_connect.
//
// Everything here is callable from C. The interface needs the library's
// runtime: a program whose own start-up has not started it (any C program)
// calls autotransport_startup once before anything else. Until the runtime
// runs every entry point fails as for an invalid handle, and
// autotransport_new and autotransport_netbuf_new give null.
//
// Every entry point holds the library lock while it touches the handle and
// swallows every failure: an invalid handle, a missing connection or a
// failing call give 0 (or -1 for the channel openers, or no effect) and
// write nothing to the log. Callbacks run with the library lock held, on
// the thread that delivers the event; the lock is recursive, so a callback
// may call back into this interface.
//
// Buffers cross this interface as netbuf handles (netbuf::get_ptr). A
// handle passed to a callback is lent for the duration of the call only; a
// callee that keeps the data takes its own share with
// autotransport_netbuf_share. The autotransport_netbuf_* helpers let C code
// make, fill, read and free such handles.

#include <stdint.h>

#if defined(__GNUC__)
#define AUTOTRANSPORT_EXPORT __attribute__((visibility("default")))
#else
#define AUTOTRANSPORT_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Opaque to callers.
typedef struct autotransport autotransport;

// Attempt reports of the transport selection: one line per candidate tried.
typedef void (*autotransport_report_fn)(void* user, const char* text);
typedef void (*autotransport_received_fn)(void* user, int64_t channel, void* netbuf_handle);
// Called at most once per connection; nothing of that connection follows.
typedef void (*autotransport_broken_fn)(void* user);
typedef void (*autotransport_queue_empty_fn)(void* user);
typedef void (*autotransport_channel_closed_fn)(void* user, int64_t channel);
typedef void (*autotransport_channel_error_fn)(void* user, int64_t channel, const char* text);
typedef void (*autotransport_pong_fn)(void* user, void* netbuf_handle);

// Runtime --------------------------------------------------------------------

// Starts the library's runtime unless it runs already (started by the
// program's own start-up or by an earlier call): its threads, its network
// layer and its log, and, as in the library's own programs, SIGPIPE ignored
// and an empty SIGCHLD handler. 1 when the runtime runs, 0 when it could not
// be started. Any thread may call it, more than once. There is no stop: the
// runtime lives until the process ends and cannot be started twice in one
// process, so a program deletes its handles and then simply exits.
AUTOTRANSPORT_EXPORT int32_t autotransport_startup(void);

// Handle and connection ----------------------------------------------------

// A new handle: empty options, georeconnect allowed, no connection; null
// before the runtime runs. An allocation failure is not swallowed.
AUTOTRANSPORT_EXPORT autotransport* autotransport_new(void);
// Disconnects, forgets the report callback and frees the handle; the
// pointer must not be used again. Null is ignored.
AUTOTRANSPORT_EXPORT void autotransport_delete(autotransport* handle);
// Closes the connection and forgets the selector, so that the next connect
// starts the candidate list afresh from the current options.
AUTOTRANSPORT_EXPORT void autotransport_disconnect(autotransport* handle);
// Null removes the callback.
AUTOTRANSPORT_EXPORT void autotransport_set_report(autotransport* handle, autotransport_report_fn report,
                                                   void* report_user);

// Blocks until connected (1) or until no candidate is left (0). Each
// candidate gets timeout_seconds per layer (negative: 20). Failed
// handshakes try the next candidate; one georeconnect and one
// servicereconnect are followed per call. A new connect drops the current
// connection but goes on with the candidate after the one used last.
// On success the callbacks (each may be null) receive this connection's
// events until it breaks or is dropped.
AUTOTRANSPORT_EXPORT int32_t autotransport_connect(autotransport* handle, int32_t timeout_seconds, void* user,
                                                   autotransport_received_fn on_received,
                                                   autotransport_broken_fn on_broken,
                                                   autotransport_queue_empty_fn on_queue_empty,
                                                   autotransport_channel_closed_fn on_channel_closed,
                                                   autotransport_channel_error_fn on_channel_error,
                                                   autotransport_pong_fn on_pong);

// 1 when the payload went out on the channel (shared, not taken), else 0.
AUTOTRANSPORT_EXPORT int32_t autotransport_send(autotransport* handle, int64_t channel, void* netbuf_handle);
// A null payload sends an empty ping. 1 sent, 0 otherwise.
AUTOTRANSPORT_EXPORT int32_t autotransport_ping(autotransport* handle, void* netbuf_handle);
// The new channel's id, or -1. The _ssl form carries the channel inside the
// multiplexer's own TLS channel.
AUTOTRANSPORT_EXPORT int64_t autotransport_open_channel(autotransport* handle, const char* name);
AUTOTRANSPORT_EXPORT int64_t autotransport_open_channel_ssl(autotransport* handle, const char* name);
// Relative time in milliseconds of the last receipt, 0 on failure.
AUTOTRANSPORT_EXPORT int64_t autotransport_last_received(autotransport* handle);

// The getters answer 1 and point into the handle (NUL-terminated, the
// length without the NUL) while connected; 0 with their outputs untouched
// otherwise. The texts stay valid until the next connect, disconnect or
// delete.
AUTOTRANSPORT_EXPORT int32_t autotransport_get_original(autotransport* handle, const char** text, int32_t* length);
// "info::description", "info::reproduce" and "info::transport" as a
// parameter text; the reproduce part (the options that made the connection
// work, without the proxy password) is filled only with capture_reproduce.
AUTOTRANSPORT_EXPORT int32_t autotransport_get_connect_options(autotransport* handle, const char** text,
                                                               int32_t* length);
// The connection definition of the relay, as a parameter text.
AUTOTRANSPORT_EXPORT int32_t autotransport_get_connection_def(autotransport* handle, const char** text,
                                                              uint32_t* length);
AUTOTRANSPORT_EXPORT int32_t autotransport_get_server(autotransport* handle, const char** text, int32_t* length);
// The service address the relay announced, and the one it proposed for a
// servicereconnect.
AUTOTRANSPORT_EXPORT int32_t autotransport_get_service_address(autotransport* handle, const char** address,
                                                               int32_t* address_length, const char** ports,
                                                               int32_t* ports_length);
AUTOTRANSPORT_EXPORT int32_t autotransport_get_service_reconnect(autotransport* handle, const char** address,
                                                                 int32_t* address_length, const char** ports,
                                                                 int32_t* ports_length);

// Configuration ------------------------------------------------------------
// Options take effect when a selector is next built: at the first connect,
// after autotransport_disconnect and after a redirect. An int32 flag is set
// when it is not 0.

// The caller's name for the handle: log prefix and reconnect-queue key.
AUTOTRANSPORT_EXPORT void autotransport_tag(autotransport* handle, const char* tag);
// "connect" = target; "original" too while it is empty.
AUTOTRANSPORT_EXPORT void autotransport_set_target(autotransport* handle, const char* target);
AUTOTRANSPORT_EXPORT void autotransport_set_additional_targets(autotransport* handle, const char* text);
// "additional" = "0:" + server + "/".
AUTOTRANSPORT_EXPORT void autotransport_set_automatic_additional(autotransport* handle, const char* server);
AUTOTRANSPORT_EXPORT void autotransport_set_product(autotransport* handle, const char* product);
AUTOTRANSPORT_EXPORT void autotransport_set_ssl_mode_spec(autotransport* handle, const char* mode);
AUTOTRANSPORT_EXPORT void autotransport_set_force_transport(autotransport* handle, const char* kinds);
AUTOTRANSPORT_EXPORT void autotransport_set_ports(autotransport* handle, const char* ports);
AUTOTRANSPORT_EXPORT void autotransport_set_http(autotransport* handle, int32_t on);
AUTOTRANSPORT_EXPORT void autotransport_set_https(autotransport* handle, int32_t on);
AUTOTRANSPORT_EXPORT void autotransport_set_no_wininet(autotransport* handle, int32_t on);
AUTOTRANSPORT_EXPORT void autotransport_set_no_oldhttp(autotransport* handle, int32_t on);
AUTOTRANSPORT_EXPORT void autotransport_set_no_read_options(autotransport* handle, int32_t on);
AUTOTRANSPORT_EXPORT void autotransport_set_http_proxy(autotransport* handle, const char* proxy);
AUTOTRANSPORT_EXPORT void autotransport_set_http_proxy_pac(autotransport* handle, const char* address);
AUTOTRANSPORT_EXPORT void autotransport_set_http_proxy_account(autotransport* handle, const char* user,
                                                               const char* password);
// length bytes of key=value&key=value text; every pair replaces the option
// of its key. A negative length counts as 0.
AUTOTRANSPORT_EXPORT void autotransport_set_raw_parameters(autotransport* handle, const char* data, int32_t length);
AUTOTRANSPORT_EXPORT void autotransport_set_connection_service(autotransport* handle, const char* service);
AUTOTRANSPORT_EXPORT void autotransport_set_georeconnect(autotransport* handle, int32_t on);
AUTOTRANSPORT_EXPORT void autotransport_set_capture_reproduce(autotransport* handle, int32_t on);
// Asks the relay for a servicereconnect to address; an empty address asks
// for none. The second form asks for it without the relay's reverse proxy.
AUTOTRANSPORT_EXPORT void autotransport_set_servicereconnect(autotransport* handle, const char* address);
AUTOTRANSPORT_EXPORT void autotransport_set_servicereconnect_disable_rproxy(autotransport* handle,
                                                                            const char* address);
// Drops the connection and reports every candidate through the report
// callback without connecting.
AUTOTRANSPORT_EXPORT void autotransport_report_transports(autotransport* handle);

// Buffers ------------------------------------------------------------------

// A new buffer holding a copy of length bytes (none for a null data or a
// length of 0 or less), or null before the runtime runs. Free it with
// autotransport_netbuf_free.
AUTOTRANSPORT_EXPORT void* autotransport_netbuf_new(const char* data, int32_t length);
// A new buffer sharing the bytes of another, e.g. one lent to a callback.
AUTOTRANSPORT_EXPORT void* autotransport_netbuf_share(void* netbuf_handle);
// Appends a copy of length bytes.
AUTOTRANSPORT_EXPORT void autotransport_netbuf_append(void* netbuf_handle, const char* data, int32_t length);
AUTOTRANSPORT_EXPORT int32_t autotransport_netbuf_size(void* netbuf_handle);
// Copies min(length, size) bytes of the front into destination and returns
// how many; the buffer is unchanged.
AUTOTRANSPORT_EXPORT int32_t autotransport_netbuf_read(void* netbuf_handle, char* destination, int32_t length);
// Null is ignored.
AUTOTRANSPORT_EXPORT void autotransport_netbuf_free(void* netbuf_handle);

#ifdef __cplusplus
}  // extern "C"

#include <map>
#include <string>

#include "base/core/object.h"
#include "vexa-rpt/auto-transport/auto_transport.h"

// Beside the flat entry points: the ones that take the system's own types.
// Unlike the flat ones they let vexa::exception reach the caller (an invalid
// handle gives "get").

// Makes a reconnect-queue filter keyed by the handle's tag and installs it;
// a selector that exists already keeps the filter it was built with.
AUTOTRANSPORT_EXPORT void autotransport_enable_reconnect_queue(autotransport* handle);
// An empty filter removes it.
AUTOTRANSPORT_EXPORT void autotransport_enable_filter_(autotransport* handle,
                                                       const vexa::object<vexa::AutoTransportFilter>& filter);
AUTOTRANSPORT_EXPORT std::string autotransport_get_obj_tag_(autotransport* handle);

// Fills the handle from a caller's option map through the setters above:
// "connect", "additional_servers" (and "additional" when the product flag
// for it is on), "httpt_port" (default "7615,443,80"), "ssl_mode", the
// proxy keys, "force", "product", "http", "https", "ignore_transports", the
// raw parameters ("boost", "connect_timeout", "retry", ...) and the server
// keys embedded for the multiplexer ("key_cs", "key_cs_latest"). It adds or
// replaces, never clears.
AUTOTRANSPORT_EXPORT void autotransport_fill_from_options(autotransport* handle,
                                                          const std::map<std::string, std::string>& options);
#endif
