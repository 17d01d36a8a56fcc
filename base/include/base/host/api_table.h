#pragma once

#include <cstddef>
#include <cstdint>

#include "base/files/file_access.h"
#include "base/log/errlog.h"
#include "base/net-buffers/netbuf.h"
#include "base/net/socket.h"
#include "base/tasks/executor.h"

namespace vexa {

// Two time-zone conversion values that the host hands on unchanged; nothing
// calls them, they only keep their places in the table.
extern void* x_tztime_2_time_t;
extern void* x_time_t_2_tztime;

}  // namespace vexa

namespace vexa::init {

using run_fn = void (*)(void*);

// The host's service table: plain function and data pointers that the main
// program fills and hands to every plug-in bundle. The layout is shared by
// every deliverable, so it is packed and its offsets are fixed.
struct __attribute__((packed)) api_table {
  int32_t version;
  void (*lock)();
  void (*unlock)();
  void (*deprecated_log_line)(const char* text);
  const netbuf_impl* netbuf_table;
  int64_t (*relative_time)();
  int64_t (*absolute_time)();
  int64_t (*schedule_task)(int64_t when, int kind, int on_pool, run_fn run, run_fn del, void* arg);
  void (*cancel_task)(int64_t id);
  int32_t (*make_socket)(int32_t domain, int32_t type, int32_t protocol);
  int32_t (*make_forbidden_socket)(int32_t domain, int32_t type, int32_t protocol);
  void (*remove_forbidden_socket)(int32_t descriptor);
  void (*drop_dead)();
  uint32_t (*rand)();
  int32_t* thread_startup_error;
  void (*enable_debug_dump)();
  int (*deprecated_find_iso639)();
  int32_t (*make_socket2)(int32_t domain, int32_t type, int32_t protocol, socket_create_fn create);
  int32_t (*make_forbidden_socket2)(int32_t domain, int32_t type, int32_t protocol, socket_create_fn create);
  int32_t (*make_socket3)(int32_t domain, int32_t type, int32_t protocol, socket_create_fn create,
                          socket_close_fn close);
  void (**final_crash_function)();
  int64_t (*schedule_task_executor)(int64_t when, int kind, executor::function_type function, void* context,
                                    run_fn run, run_fn del, void* arg);
  void (*schedule_task2)(int64_t* out_id, int64_t when, int kind, int on_pool, run_fn run, run_fn del, void* arg);
  void (*schedule_task_executor2)(int64_t* out_id, int64_t when, int kind, executor::function_type function,
                                  void* context, run_fn run, run_fn del, void* arg);
  void* tztime_2_time_t;
  void* time_t_2_tztime;
  void (*vexa_lock_forbidden)(uint64_t thread_id);
  int64_t (*absolute_system_time)();
  void (*log_line2)(const char* text, int length);
  void* always_zero;
  void (*scheduler_pool)(executor::function_type* out_function, void** out_context);
  void (*errlog_wait_for_flush)();
  void (*errlog_log_line_direct)(char* buffer, int length, int start, errlog::release_fn release);
  file_access_fn* record_file_access;
};

static_assert(sizeof(api_table) == 268);
static_assert(offsetof(api_table, lock) == 4);
static_assert(offsetof(api_table, netbuf_table) == 4 + 8 * 3);
static_assert(offsetof(api_table, thread_startup_error) == 4 + 8 * 13);
static_assert(offsetof(api_table, make_socket2) == 4 + 8 * 16);
static_assert(offsetof(api_table, final_crash_function) == 4 + 8 * 19);
static_assert(offsetof(api_table, tztime_2_time_t) == 4 + 8 * 23);
static_assert(offsetof(api_table, log_line2) == 4 + 8 * 27);
static_assert(offsetof(api_table, always_zero) == 4 + 8 * 28);
static_assert(offsetof(api_table, scheduler_pool) == 4 + 8 * 29);
static_assert(offsetof(api_table, record_file_access) == 4 + 8 * 32);

// The version that this build writes into the table it fills.
constexpr int32_t api_version = 23;

// Binds this build's hooks to the host's table. A version below 16 is
// logged and refused with vexa::exception "vexa-rpt api missing".
void bind_api(const api_table& table_in);
// Writes the version and every entry that this build offers to plug-ins.
void fill_api(api_table& table_out);

// Forwarders that a host puts into its table: each adapts the plain-pointer
// form to the library's own interface.
int64_t schedule_task_(int64_t when, int kind, int on_pool, run_fn run, run_fn del, void* arg);
void schedule_task2_(int64_t* out_id, int64_t when, int kind, int on_pool, run_fn run, run_fn del, void* arg);
int64_t schedule_task_executor_(int64_t when, int kind, executor::function_type function, void* context, run_fn run,
                                run_fn del, void* arg);
void schedule_task_executor2_(int64_t* out_id, int64_t when, int kind, executor::function_type function,
                              void* context, run_fn run, run_fn del, void* arg);
void scheduler_pool_(executor::function_type* out_function, void** out_context);
int32_t make_socket_(int32_t domain, int32_t type, int32_t protocol);
int32_t make_socket2_(int32_t domain, int32_t type, int32_t protocol, socket_create_fn create);
int32_t make_socket3_(int32_t domain, int32_t type, int32_t protocol, socket_create_fn create, socket_close_fn close);
int32_t make_forbidden_socket_(int32_t domain, int32_t type, int32_t protocol);
int32_t make_forbidden_socket2_(int32_t domain, int32_t type, int32_t protocol, socket_create_fn create);
void remove_forbidden_socket_(int32_t descriptor);
// One log line at level 0 on a channel without category; a negative length
// counts as empty.
void log_line2_(const char* text, int length);
void deprecated_log_line_(const char* text);
int deprecated_find_iso639();

// Adapters that a plug-in's build installs for itself. log_filter hands the
// finished line to the host and returns 0, so the copy never queues it.
extern void (*log_filter_)(const char* text, int length);
extern void (*compat_errlog_log_line_direct_)(const char* text, int length);
int log_filter(const char* text, int length);
// The direct-line hook for hosts whose table lacks one: the text after the
// stamp (or the whole buffer), without its trailing CR and LF bytes, goes
// to the host's line entry, then release(buffer) is called.
void compat_errlog_log_line_direct(char* buffer, int length, int start, errlog::release_fn release);

}  // namespace vexa::init

// The main program's filled table, published once it is complete; the
// plug-in host hands it to each bundle.
extern vexa::init::api_table* g_hinit;
