// The first generation's registry of agents, console users and the
// processes bound to the console, and the loop that has launchd start the
// console user's agent.

#include <string>

#include "asession.h"
#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "base/threads/time.h"
#include "daemon/agents_v1.h"
#include "daemon/helper_service.h"
#include "daemon/installation.h"
#include "daemon/launchd_sessions.h"
#include "daemon/osx_session.h"
#include "daemon/service.h"

namespace daemon_impl::agents_v1 {
namespace {

const vexa::errlog g_log("daemon");

// launchd needs a moment to start an agent after a touch; the loop touches
// again at this pace until the console user's agent has reported.
constexpr int64_t k_start_agent_ms = 300;

// The login manager's seat records stand for the console device: the
// active session of seat0 changes whenever somebody logs in or out at the
// console or the user switches.
std::string console_device_folder() { return daemon_service::platform_root() + "/run/systemd/seats"; }

void touch_quietly(const std::string& path) {
  try {
    osx::launchd::touch_file(path);
  } catch (const vexa::exception&) {
    // The loop touches again; with no start file there is nothing to touch.
  }
}

}  // namespace

// Runs on the watcher's thread: it only hands the change to the service.
class asession::singleton::singleton_cb : public vexa::fs_notifier_cb {
public:
  explicit singleton_cb(singleton* registry) : registry_(registry) {}

  void on_change(const std::string&) override {
    // The registry ends its watch before it goes, so the pointer is good;
    // an ending registry takes no new work.
    if (!registry_->refc_try_add()) return;
    const vexa::refc_obj<singleton> registry(registry_);
    registry_->refc_release();
    service_executor().execute(vexa::runnable_of([registry] { registry->console_changed(); }));
  }

private:
  singleton* const registry_;
};

asession::singleton& asession::singleton::get() { return *get_ref().raw(); }

vexa::refc_obj<asession::singleton> asession::singleton::get_ref() {
  // Never released: agents, timers and watches hold it to the process's end.
  static const vexa::refc_obj<singleton> process_wide = make();
  return process_wide;
}

vexa::refc_obj<asession::singleton> asession::singleton::make() {
  vexa::refc_obj<singleton> made(new singleton);
  if (daemon_service::agent_watch_supported()) {
    made->start_file = daemon_service::installation::get().agent_start_file();
    made->start_watching();
    touch_quietly(made->start_file);
  }
  return made;
}

void asession::singleton::start_watching() {
  try {
    console_watch_.reset(
        new vexa::fs_notifier_ex(vexa::refc_obj<vexa::fs_notifier_cb>(new singleton_cb(this)), -1));
    console_watch_->add_dir(console_device_folder(), 0);
  } catch (const vexa::exception& e) {
    // Without the watch only a change of the console starts no agent; the
    // registry serves the agents that come by themselves.
    console_watch_.reset();
    g_log.log_fmt_s("console watch failed: %1%", e.description());
  }
}

asession::singleton::~singleton() {
  // The watcher's thread must be gone before the receiver's pointer is.
  console_watch_.reset();
  vexa::cancel_task(timer_);
}

void asession::singleton::sweep() {
  for (const auto& [uid, processes] : watched) {
    if (console_users.count(uid) != 0) continue;
    g_log.log_fmt_s("clearing console fus: %1%", std::to_string(uid));
    for (const auto& [pid, watch] : processes) {
      g_log.log_fmt_i("clearing pid fus: %1%", pid);
      // Through the process's descriptor: a number given to another
      // process since is never hit.
      watch.kill();
    }
  }
}

void asession::singleton::watch_pid(const exit_watch& watch, int pid, uint32_t uid) {
  watched[uid].insert_or_assign(pid, watch);
  sweep();
}

void asession::singleton::unwatch_pid(int pid, uint32_t uid) { watched[uid].erase(pid); }

void asession::singleton::console_changed() {
  if (kick_pending != 0) return;
  kick_pending = 1;
  start_agent(0);
}

void asession::singleton::start_agent(int) {
  try {
    if (console_users.count(osx::get_console()) != 0) {
      kick_pending = 0;
      return;
    }
  } catch (const vexa::exception&) {
    // Nobody can say who owns the console yet: keep touching.
  }
  touch_quietly(start_file);
  const vexa::refc_obj<singleton> self(this);
  vexa::schedule_task_executor(&timer_, vexa::relative_time() + k_start_agent_ms, vexa::stt_absolute,
                               service_executor(), vexa::runnable_of([self] { self->start_agent(0); }));
}

void start_registry() { asession::singleton::get(); }

}  // namespace daemon_impl::agents_v1
