// The first generation's process control: programs run in a login session
// through its agent, and callers' own processes are watched until they end,
// bound to the console when asked.

#include <string>
#include <utility>

#include "asession.h"
#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/tasks/runnable.h"
#include "daemon/agents_v1.h"
#include "daemon/launchd_sessions.h"
#include "daemon/service.h"
#include "flags/item.h"

namespace daemon_impl::agents_v1 {
namespace {

const flag::item g_wake_logon("2021-11-17 LIB-1200 update osx wake logon user", false);

const vexa::errlog g_log("run");

vexa::fut<int> failed(const vexa::exception& failure) {
  vexa::fut<int> result;
  result.set_exception(failure);
  return result;
}

bool has_value(const std::map<std::string, std::string>& parameters, const char* key) {
  const auto found = parameters.find(key);
  return found != parameters.end() && !found->second.empty();
}

}  // namespace

os_sys_impl::os_sys_impl(vexa::refc_obj<asession::singleton> registry) : registry_(std::move(registry)) {}

vexa::fut<int> os_sys_impl::start(const std::string& instance_id, const std::map<std::string, std::string>& parameters,
                                  const std::string& executable, const std::vector<std::string>& arguments) {
  asession::singleton& registry = *registry_;
  uint32_t uid = 0;
  const auto session = parameters.find("session");
  if (session != parameters.end() && !session->second.empty() && session->second != "console") {
    uid = uid_of(session->second);
  } else {
    // The console's users in ascending order: the first with an agent.
    for (const uint32_t user : registry.console_users) {
      if (registry.agents.count(user) != 0) {
        uid = user;
        break;
      }
    }
  }
  g_log.log_args("starting \"%1%\" in session %2%", executable.c_str(), uid);
  const auto agent = registry.agents.find(uid);
  if (agent == registry.agents.end()) {
    if (g_wake_logon.enabled() && !registry.wake_done) {
      registry.wake_done = true;
      osx::launchd::wake_logon(registry.start_file);
    }
    return failed(vexa::exception("no agent running"));
  }
  const vexa::refc_obj<asession> target = agent->second;
  if (const auto old = target->pending.find(instance_id); old != target->pending.end()) {
    vexa::fut<int> replaced = old->second;
    target->pending.erase(old);
    try {
      replaced.set_exception(vexa::exception("clear old agent"));
    } catch (const vexa::exception&) {
      // Already completed: nobody waits for it any more.
    }
  }
  if (!write_message(target->socket(),
                     run_request(instance_id, executable, arguments, has_value(parameters, "session_switch")))) {
    return failed(vexa::exception("agent socket dead"));
  }
  vexa::fut<int> run;
  target->pending.insert_or_assign(instance_id, run);
  return run;
}

vexa::fut<int> os_sys_impl::running(const daemon_client::ifc_caller_info& caller,
                                    const std::map<std::string, std::string>& parameters) {
  const uint32_t uid = uid_of(caller.session);
  const int pid = static_cast<int>(caller.pid);
  g_log.log_args("monitoring pid: %1%, uid: %2%", std::to_string(caller.pid).c_str(), uid);
  if (caller.pid == 0) return failed(vexa::exception::function("running"));
  try {
    const exit_watch watch = watch_exit(pid);
    vexa::fut<int> exited = watch.exited();
    if (!has_value(parameters, "session_switch")) return exited;
    const vexa::refc_obj<asession::singleton> registry = registry_;
    registry->watch_pid(watch, pid, uid);
    exited.then(service_executor(), vexa::runnable_of([registry, pid, uid] { registry->unwatch_pid(pid, uid); }));
    return exited;
  } catch (const vexa::exception& e) {
    return failed(e);
  }
}

os_sys& control() {
  static os_sys_impl* const process_wide = new os_sys_impl(asession::singleton::get_ref());
  return *process_wide;
}

}  // namespace daemon_impl::agents_v1
