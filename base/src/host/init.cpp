/*
 * Starts the library once and links it to a host or a module through a table of function pointers.
 * The start routine first binds the incoming table, if there is one, so that the initialisers
 * after it already run with the host's lock, clock and scheduler pointers in place. It then brings
 * up the subsystems in a fixed order and fills the outgoing table last. The public install
 * functions differ only in the tables and the set of modules they pass to it.
 */
#include "base/host/init.h"

#include "base/crash/crash.h"
#include "base/host/api_table.h"

#include "base/config/config_store.h"
#include "base/core/crypto_random.h"
#include "base/core/exception.h"
#include "base/core/object.h"
#include "base/core/random.h"
#include "base/files/fs.h"
#include "base/files/xfile.h"
#include "base/log/errlog.h"
#include "base/net-buffers/netbuf.h"
#include "base/net/ip_address.h"
#include "base/net/socket.h"
#include "base/rpc/rpt_transport.h"
#include "base/system/process_control.h"
#include "base/system/sysinfo.h"
#include "base/tasks/timed_task.h"
#include "base/text/xml.h"
#include "base/threads/locks.h"
#include "base/threads/thread.h"
#include "base/threads/time.h"
#include "base/translation/translate_init.h"
#include "own_services.h"
#if !VEXA_PLUGIN_BUILD
#include "vexa-rpt/tcp/socket_event_listener.h"
#endif

namespace vexa::init {

#if VEXA_PLUGIN_BUILD
// Constant initialisation gives the flag its value before any dynamic initialiser could read it.
constinit std::atomic<bool> g_stand_alone{false};
#endif

namespace {
bool m_started = false;
}  // namespace

// Points this copy's hooks at the host's functions. Slots up to version 16 are read
// unconditionally, and later ones only after a version check, because an older host's table may
// not contain them. A version 21 host, for example, supplies scheduler_pool and
// errlog_wait_for_flush, but gets the log adapter and leaves x_record_file_access as it was.
void bind_api(const api_table& in) {
  // Checked before any hook is changed, so a refused table leaves none of them half bound.
  if (in.version < 16) {
    static const errlog log("vexa::init");
    log.log_fmt_i("invalid api provided (want=16, got=%1%)", in.version);
    throw exception("vexa-rpt api missing");
  }
  netbuf::install(in.netbuf_table);
  vexa_lock = in.lock;
  vexa_unlock = in.unlock;
  x_relative_time = in.relative_time;
  x_absolute_time = in.absolute_time;
  x_schedule_task = in.schedule_task;
  x_cancel_task = in.cancel_task;
  x_make_socket = in.make_socket;
  x_make_forbidden_socket = in.make_forbidden_socket;
  x_remove_forbidden_socket = in.remove_forbidden_socket;
  x_drop_dead = in.drop_dead;
  x_rand = in.rand;
  thread_startup_error = in.thread_startup_error;
  x_enable_debug_dump = in.enable_debug_dump;
  x_make_socket2 = in.make_socket2;
  x_make_forbidden_socket2 = in.make_forbidden_socket2;
  x_make_socket3 = in.make_socket3;
  x_final_crash_function = in.final_crash_function;
  x_schedule_task_executor = in.schedule_task_executor;
  x_schedule_task2 = in.schedule_task2;
  x_schedule_task_executor2 = in.schedule_task_executor2;
  x_tztime_2_time_t = in.tztime_2_time_t;
  x_time_t_2_tztime = in.time_t_2_tztime;
  x_vexa_lock_forbidden = in.vexa_lock_forbidden;
  x_absolute_system_time = in.absolute_system_time;
  // Set before the filter is installed, so that no line reaches log_filter while its target is
  // still null.
  log_filter_ = in.log_line2;
  errlog::set_log_filter(&log_filter);
  if (in.version >= 20) x_scheduler_pool = in.scheduler_pool;
  if (in.version >= 21) x_errlog_wait_for_flush = in.errlog_wait_for_flush;
  if (in.version >= 22) {
    x_errlog_log_line_direct = in.errlog_log_line_direct;
  } else {
    // The adapter takes the direct call's place and hands the trimmed text to the host's
    // log_line2.
    x_errlog_log_line_direct = &compat_errlog_log_line_direct;
    compat_errlog_log_line_direct_ = in.log_line2;
  }
  if (in.version >= 23) x_record_file_access = in.record_file_access;
}

// Some slots, such as lock, unlock, thread_startup_error and record_file_access, copy the pointer
// held at this moment, which after a bind can be the host's own. Others, such as schedule_task and
// make_socket, get the address of a function in this copy.
void fill_api(api_table& out) {
  out.version = api_version;
  out.lock = vexa_lock;
  out.unlock = vexa_unlock;
  out.deprecated_log_line = &deprecated_log_line_;
  out.netbuf_table = netbuf_imp::own_table();
  out.relative_time = &relative_time;
  out.absolute_time = &absolute_time;
  out.schedule_task = &schedule_task_;
  out.cancel_task = &cancel_task;
  out.make_socket = &make_socket_;
  out.make_forbidden_socket = &make_forbidden_socket_;
  out.remove_forbidden_socket = &remove_forbidden_socket_;
  out.drop_dead = &vexa::drop_dead;
  out.rand = &vexa::rand;
  out.thread_startup_error = thread_startup_error;
  out.enable_debug_dump = &enable_debug_dump;
  out.deprecated_find_iso639 = &deprecated_find_iso639;
  out.make_socket2 = &make_socket2_;
  out.make_forbidden_socket2 = &make_forbidden_socket2_;
  out.make_socket3 = &make_socket3_;
  out.final_crash_function = &x_final_crash_function_call;
  out.schedule_task_executor = &schedule_task_executor_;
  out.schedule_task2 = &schedule_task2_;
  out.schedule_task_executor2 = &schedule_task_executor2_;
  out.tztime_2_time_t = x_tztime_2_time_t;
  out.time_t_2_tztime = x_time_t_2_tztime;
  out.vexa_lock_forbidden = &vexa_lock_forbidden;
  out.absolute_system_time = &absolute_system_time;
  out.log_line2 = &log_line2_;
  out.always_zero = nullptr;
  out.scheduler_pool = &scheduler_pool_;
  out.errlog_wait_for_flush = &errlog::wait_for_flush;
  out.errlog_log_line_direct = &errlog::log_line_direct;
  out.record_file_access = x_record_file_access;
}

namespace {

// The modules a start-up brings up beyond those that every build starts.
enum class module_set {
  whole,               // the main program's: networking, monitors, XML and translation too
  without_networking,  // the flag store tool's shorter sequence
};

void start(api_table* table_out, const api_table* table_in, module_set modules) {
  if (m_started) throw exception("vexa-rpt already initialized");
  // Set before the work begins and never cleared, so a start that throws part-way cannot be tried
  // again: the next call throws at the check above.
  m_started = true;
  if (table_in) bind_api(*table_in);
#if VEXA_PLUGIN_BUILD
  // Without a host the bundle's process has nobody else's clock and
  // scheduler to use.
  if (!table_in) g_stand_alone.store(true, std::memory_order_release);
#endif

  init_unixtime();
  foreign_thread(true);
  init_vexalock();
  // After a bind, install has already been called with the host's buffer table; netbuf::init
  // follows only if this second call returns true.
  if (netbuf::install(netbuf_imp::own_table())) netbuf::init({0, 1});
  task_lock();
  init_rand();
  rwlock_init();
  xstd::init_crypto();
  init_timer();
  init_errlog();
  xfile::init();
  init_thread();
  init_util_fs();
  // A plug-in leaves the process's signal dispositions to its host.
  if (!table_in) {
    disable_sigpipe();
    disable_sigchild();
  }
  ip_address::init();
  xstd::init_storage();
  errlog::enable_errlog_stderr(false);
  init_object();
  init_ssl(false);
  // A bundle's copy that serves a host leaves networking, monitoring, XML
  // and translation to the host; without one it starts what it carries,
  // which is all but the network layer (the host's library holds that).
  // The flag store tool has no use for them, and the event threads of the
  // network layer alone are two per processor.
  if (modules == module_set::whole && own_services()) {
#if !VEXA_PLUGIN_BUILD
    netmt_tcpip_init();
    init_conn();
#endif
    init_sysmon();
    init_procmon();
    init_xml_sax();
    init_translate();
  }
  // Comes after the initialisers because fill_api copies pointer values: a later change to
  // vexa_lock would not reach whoever holds the table.
  if (table_out) fill_api(*table_out);
}

}  // namespace

// Either pointer may be null: table_in alone runs on a host's functions, table_out alone serves a
// module, and both together do the two at once.
void install_api(api_table* table_out, const api_table* table_in) {
  start(table_out, table_in, module_set::whole);
}

void install_api() { install_api(nullptr, nullptr); }

// Shares the started flag with install_api, so a process copy can use one or the other, and only
// once.
void install_tool_api() { start(nullptr, nullptr, module_set::without_networking); }

}  // namespace vexa::init
