#include "daemon/os_sys.h"

#include <atomic>

#include "base/core/exception.h"
#include "daemon/installation.h"

namespace daemon_impl {
namespace {

std::atomic<os_sys*> g_control{nullptr};

vexa::fut<int> no_process_control() {
  vexa::fut<int> result;
  result.set_exception(vexa::exception("no process control"));
  return result;
}

}  // namespace

vexa::fut<int> os_sys::start(const std::string&, const std::map<std::string, std::string>&, const std::string&,
                             const std::vector<std::string>&) {
  return no_process_control();
}

vexa::fut<int> os_sys::running(const daemon_client::ifc_caller_info&, const std::map<std::string, std::string>&) {
  return no_process_control();
}

os_sys& os_sys::get() {
  static os_sys* const built_in = new os_sys;
  os_sys* const replaced = g_control.load();
  return replaced ? *replaced : *built_in;
}

os_sys* os_sys::replace(os_sys* control) { return g_control.exchange(control); }

std::string sessions_folder() { return daemon_service::installation::get().sessions_folder(); }

std::string agent_file(const std::string& instance_id) {
  return sessions_folder() + "/quor_agent_" + instance_id + ".dat";
}

}  // namespace daemon_impl
