#include "desktop/restart_resume.h"

#include <map>
#include <memory>
#include <string>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "desktop/counters.h"
#include "desktop/daemon_consent.h"
#include "desktop/daemon_services.h"

// Restart and resume: the daemon's service and package are made sure of,
// the session's connect information goes to the daemon's agent, which
// brings the session back after the computer restarted. Two steps wait
// for the daemon, so the whole is a chain of tasks on the socket's
// executor.

namespace {

const vexa::errlog g_log("desktop");

constexpr char k_restart_enabled[] = "restart_enabled";
constexpr char k_enabled_notice[] =
    "[output=html]<font color=\"ff0000\"><b>enabled</b></font><font color=\"000000\"> restart and resume "
    "support.</font>";
constexpr char k_disabled_notice[] = "[output=html]<b>disabled</b> restart and resume support.";
constexpr char k_not_allowed[] = "[output=html]Restart and Resume cannot be used during this session.";

// The host's connect information under name; false when it has none to
// give. A null info means the session's restart state exists already.
bool connect_info(plugin_abi::session_program_ifc* program, const std::string& name, quorjson::element& info) {
  if (!program) return false;
  return program->connect_info_create(xapi_in<std::string>::local(), &name, xapi_out<quorjson::element>::local(),
                                      &info) == 0;
}

// The host's daemon package file; empty when it has none.
std::string daemon_package(plugin_abi::session_program_ifc* program) {
  std::string path;
  if (!program) return path;
  const int32_t answer = program->daemon_package_file(desktop::text_into(path));
  return answer == 0 ? path : std::string();
}

// Clears the flag under the lock; whether it was set.
bool take(std::recursive_mutex& lock, bool& flag) {
  const std::lock_guard<std::recursive_mutex> hold(lock);
  return std::exchange(flag, false);
}

bool read(std::recursive_mutex& lock, const bool& flag) {
  const std::lock_guard<std::recursive_mutex> hold(lock);
  return flag;
}

}  // namespace

desktop_socket::restart_enabled_changed::restart_enabled_changed(const plugin_abi::state_ref& root,
                                                                 const vexa::refc_obj<desktop_socket>& socket)
    : root_(root), socket_(socket) {
  ++desktop::counters::restart_enabled_changed;
}

desktop_socket::restart_enabled_changed::~restart_enabled_changed() { --desktop::counters::restart_enabled_changed; }

void desktop_socket::restart_enabled_changed::changed(const xapi_in<std::string>*, const void*,
                                                      const xapi_in<quorjson::element>*, const void*) {
  g_log.log_fmt("changed");
  const quorjson::element value = root_.get(k_restart_enabled);
  long long number = 0;
  if (!quorjson::simplify(&value, number) || number != 0) return;
  const vexa::refc_obj<desktop_socket> socket = socket_;
  socket->executor().execute(vexa::runnable_of([socket] { socket->restart_n_resume_disable(true); }));
}

void desktop_socket::restart_n_resume(bool start) {
  if (start && !read(*lock_, restart_allowed)) {
    g_log.log_fmt("restart&resume is not allowed");
    return;
  }
  const vexa::refc_obj<desktop_socket> self(this);
  if (start) {
    executor_.execute(vexa::runnable_of([self] { self->restart_n_resume_enable_step1(); }));
  } else {
    executor_.execute(vexa::runnable_of([self] { self->restart_n_resume_disable(false); }));
  }
}

void desktop_socket::restart_n_resume_enable_step1() {
  if (read(*lock_, restart_active)) return;
  g_log.log_fmt("enabling restart&resume");
  const vexa_abi::refc_obj<plugin_abi::session_program_ifc> program = get_program();
  const vexa::refc_obj<desktop_socket> self(this);
  quorjson::element info;
  if (connect_info(program.raw(), "", info)) {
    g_log.log_fmt("restart&resume already running");
    {
      const std::lock_guard<std::recursive_mutex> hold(*lock_);
      restart_active = true;
    }
    executor_.execute(vexa::runnable_of([self] { self->restart_n_resume_enabled(); }));
    return;
  }
  const std::string package = daemon_package(program.raw());
  if (package.empty()) {
    g_log.log_fmt("no daemon package to use");
    throw vexa::exception::function("restart_n_resume_enable_step1");
  }
  g_log.log_fmt_s("daemon package: %1%", package);
  {
    const std::lock_guard<std::recursive_mutex> hold(*lock_);
    restart_active = true;
  }
  vexa::scheduler_pool().execute(vexa::runnable_of([self] { self->restart_n_resume_call_step2(); }));
}

void desktop_socket::restart_n_resume_call_step2() {
  try {
    // Only a stream in administrative mode prepares its process for the
    // reboot; any other ignores it.
    if (const vexa::refc_obj<desktop::sink> stream = sharing_stream()) stream->ioctl("proxy_reboot_init", "");
  } catch (...) {
  }
  g_log.log_fmt("calling restart&resume step2");
  const auto consent = std::make_shared<desktop::daemon_install_consent>(get_socket_session(), "restart_init");
  const vexa::fut<std::string> runtime = daemon_service::default_ifc().ensure_service_async(netbuf(), consent);
  const vexa::refc_obj<desktop_socket> self(this);
  runtime.then(executor_.as_executor(), vexa::runnable_of([self, runtime, consent] {
                 if (runtime.status() != vexa::fut_set) return;
                 if (consent->refused()) {
                   self->restart_n_resume_refused();
                 } else {
                   self->restart_n_resume_enable_step2(runtime.get());
                 }
               }));
}

void desktop_socket::restart_n_resume_refused() {
  if (!take(*lock_, restart_active)) return;
  {
    // The user's refusal holds for the rest of the session, so that the
    // peer cannot ask again and again.
    const std::lock_guard<std::recursive_mutex> hold(*lock_);
    restart_allowed = false;
  }
  g_log.log_fmt("enabling restart&resume failed - the user refused the service");
  send_restart_not_allowed();
}

void desktop_socket::send_restart_not_allowed() { get_socket_session()->show_remote_message(k_not_allowed); }

void desktop_socket::restart_n_resume_enable_step2(const std::string& runtime) {
  g_log.log_fmt_s("restart&resume step2, runtime: %1%", runtime);
  if (!read(*lock_, restart_active)) return;
  if (runtime.empty()) {
    take(*lock_, restart_active);
    g_log.log_fmt("enabling restart&resume failed - no runtime");
    return;
  }
  const std::string package = daemon_package(get_program().raw());
  if (package.empty()) {
    take(*lock_, restart_active);
    g_log.log_fmt("enabling restart&resume failed - no daemon package");
    return;
  }
  const vexa::fut<std::string> package_id = daemon_service::default_ifc().check_package_async(package);
  const vexa::refc_obj<desktop_socket> self(this);
  package_id.then(executor_.as_executor(), vexa::runnable_of([self, package_id, runtime] {
                    if (package_id.status() != vexa::fut_set) return;
                    self->restart_n_resume_enable_step3(package_id.get(), runtime);
                  }));
}

void desktop_socket::restart_n_resume_enable_step3(const std::string& package_id, const std::string& runtime) {
  if (!read(*lock_, restart_active)) return;
  quorjson::element info;
  if (package_id.empty() || !connect_info(get_program().raw(), runtime, info)) {
    take(*lock_, restart_active);
    g_log.log_fmt("enabling restart&resume failed");
    return;
  }
  // From here the connect file exists: whatever goes wrong takes it away
  // again, without a word to anybody.
  bool rollback = true;
  struct rollback_guard {
    desktop_socket& socket;
    const bool& armed;
    ~rollback_guard() {
      if (!armed) return;
      try {
        socket.restart_n_resume_disable(false);
      } catch (...) {
      }
    }
  } guard{*this, rollback};

  if (info.is_null()) {
    g_log.log_fmt("restart&resume already running");
    rollback = false;
    restart_n_resume_enabled();
    return;
  }
  std::string id;
  std::string command;
  std::map<std::string, std::string> options;
  const quorjson::element* opts = info.c_get("opts");
  if (!quorjson::simplify(info.c_get("id"), id) || !quorjson::simplify(info.c_get("command"), command) ||
      !quorjson::element_to_string_map(opts, options)) {
    g_log.log_fmt("invalid agent args");
    return;
  }
  if (!options.count("session")) options["session_switch"] = "1";
  try {
    int32_t number = 0;
    daemon_client::default_ifc().start(id, package_id, command, options, number, {});
  } catch (const vexa::exception& e) {
    g_log.log_fmt_s("daemon start failed: %1%", e.description());
    return;
  } catch (...) {
    g_log.log_fmt("daemon start failed: NA");
    return;
  }
  g_log.log_fmt("restart&resume started");
  rollback = false;
  restart_n_resume_enabled();
}

void desktop_socket::restart_n_resume_enabled() {
  send_status("handles", "restart_active", true);
  const vexa::refc_obj<desktop::socket_session> session = get_socket_session();
  session->notice(k_enabled_notice);
  drop_restart_watcher();
  const vexa::refc_obj<restart_enabled_changed> watcher(
      new restart_enabled_changed(session->program_root(), vexa::refc_obj<desktop_socket>(this)));
  watcher->root().notify_add(k_restart_enabled, watcher.raw(), true);
  bool stopped = false;
  {
    // The stop disconnects the session before it drops the watcher: once
    // the program is gone, the stop has dropped it or will not see this
    // one, which would then keep the socket alive.
    const std::lock_guard<std::recursive_mutex> hold(*lock_);
    stopped = !session->program();
    if (!stopped) restart_watcher_ = watcher;
  }
  if (stopped) {
    watcher->root().notify_remove(k_restart_enabled, watcher.raw());
    return;
  }
  g_log.log_fmt("monitoring restart_enabled in root");
}

void desktop_socket::restart_n_resume_disable(bool notify) {
  if (!take(*lock_, restart_active)) return;
  g_log.log_fmt("disabling restart&resume");
  if (const vexa_abi::refc_obj<plugin_abi::session_program_ifc> program = get_program()) {
    program->connect_file_clear();
  }
  drop_restart_watcher();
  if (!notify) return;
  send_status("handles", "restart_active", false);
  get_socket_session()->notice(k_disabled_notice);
}

void desktop_socket::drop_restart_watcher() {
  vexa::refc_obj<restart_enabled_changed> watcher;
  {
    const std::lock_guard<std::recursive_mutex> hold(*lock_);
    std::swap(watcher, restart_watcher_);
  }
  if (watcher) watcher->root().notify_remove(k_restart_enabled, watcher.raw());
}

void desktop_socket::send_status(const std::string& category, const std::string& name, bool flag) {
  get_socket_session()->send_status(category, name, flag);
}
