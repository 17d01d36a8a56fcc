/*
 * Gives the library's functions the flat signatures that the api table holds, so that a host and a
 * module can call each other through plain pointers. The scheduling forwarders rebuild a runnable,
 * and where needed an executor, from separate arguments, and the socket forwarders pass theirs
 * straight on. The log functions at the end adapt one log signature to another, using hooks that
 * stay null until a table is bound.
 */
#include "base/host/api_table.h"

#include "base/tasks/timed_task.h"

namespace vexa {

void* x_tztime_2_time_t = nullptr;
void* x_time_t_2_tztime = nullptr;

}  // namespace vexa

vexa::init::api_table* g_hinit = nullptr;

namespace vexa::init {

void (*log_filter_)(const char*, int) = nullptr;
void (*compat_errlog_log_line_direct_)(const char*, int) = nullptr;

// Returns the id by value; schedule_task2_ instead lets schedule_task write it straight into the
// caller's variable.
int64_t schedule_task_(int64_t when, int kind, int on_pool, run_fn run, run_fn del, void* arg) {
  int64_t id = 0;
  schedule_task(&id, when, schedule_task_time(kind), on_pool != 0, runnable{run, del, arg});
  return id;
}

void schedule_task2_(int64_t* out_id, int64_t when, int kind, int on_pool, run_fn run, run_fn del, void* arg) {
  schedule_task(out_id, when, schedule_task_time(kind), on_pool != 0, runnable{run, del, arg});
}

int64_t schedule_task_executor_(int64_t when, int kind, executor::function_type function, void* context, run_fn run,
                                run_fn del, void* arg) {
  int64_t id = 0;
  schedule_task_executor(&id, when, schedule_task_time(kind), executor{function, context}, runnable{run, del, arg});
  return id;
}

void schedule_task_executor2_(int64_t* out_id, int64_t when, int kind, executor::function_type function,
                              void* context, run_fn run, run_fn del, void* arg) {
  schedule_task_executor(out_id, when, schedule_task_time(kind), executor{function, context}, runnable{run, del, arg});
}

void scheduler_pool_(executor::function_type* out_function, void** out_context) {
  const executor pool = scheduler_pool();
  *out_function = pool.function;
  *out_context = pool.context;
}

// One function per argument count gives the table a distinct address for each form of make_socket.
int32_t make_socket_(int32_t domain, int32_t type, int32_t protocol) {
  return make_socket(domain, type, protocol);
}

int32_t make_socket2_(int32_t domain, int32_t type, int32_t protocol, socket_create_fn create) {
  return make_socket(domain, type, protocol, create);
}

int32_t make_socket3_(int32_t domain, int32_t type, int32_t protocol, socket_create_fn create,
                      socket_close_fn close) {
  return make_socket(domain, type, protocol, create, close);
}

int32_t make_forbidden_socket_(int32_t domain, int32_t type, int32_t protocol) {
  return make_forbidden_socket(domain, type, protocol);
}

int32_t make_forbidden_socket2_(int32_t domain, int32_t type, int32_t protocol, socket_create_fn create) {
  return make_forbidden_socket(domain, type, protocol, create);
}

void remove_forbidden_socket_(int32_t descriptor) { remove_forbidden_socket(descriptor); }

void log_line2_(const char* text, int length) {
  static const errlog bare(nullptr);
  // A negative length is taken as empty, since the cast to size_t would turn it into a huge one.
  bare.log(0, text, length > 0 ? size_t(length) : 0);
}

void deprecated_log_line_(const char* text) {
  static const errlog bare(nullptr);
  bare.log(0, text, text ? std::char_traits<char>::length(text) : 0);
}

// Keeps its table slot filled with something callable; it does no lookup.
int deprecated_find_iso639() { return 0; }

int log_filter(const char* text, int length) {
  if (log_filter_) log_filter_(text, length);
  return 0;
}

// Stands in for a host's direct log call when the host offers only the plain text-and-length one:
// it drops the part of the record up to and including start, trims trailing line breaks and passes
// the rest on.
void compat_errlog_log_line_direct(char* buffer, int length, int start, errlog::release_fn release) {
  if (length < 0) length = 0;
  const char* text = buffer;
  int text_length = length;
  // A start outside the record would point the text outside the buffer.
  if (start >= 0 && start + 1 < length) {
    // With length 10 and start 3 the text begins at offset 4 and is 6 bytes long.
    text = buffer + start + 1;
    text_length = length - start - 1;
  }
  while (text_length > 0 && (text[text_length - 1] == '\r' || text[text_length - 1] == '\n')) --text_length;
  if (compat_errlog_log_line_direct_) compat_errlog_log_line_direct_(text, text_length);
  // Comes after the hook, which still reads from the buffer, and gets the original pointer, not
  // the advanced text. It runs even when no hook is set.
  if (release) release(buffer);
}

}  // namespace vexa::init
