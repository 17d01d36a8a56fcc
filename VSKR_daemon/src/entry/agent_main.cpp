// The per-session agent: the main thread runs a task queue in place of the
// application's run loop; the second generation's link serves the service
// on a pool thread and its end stops that loop.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "agent_loop.h"
#include "base/config/runtime_folder.h"
#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/tasks/timed_task.h"
#include "daemon/agent_end.h"
#include "daemon/agents_v1.h"
#include "daemon/daemon_main.h"
#include "daemon/installation.h"
#include "daemon/osx_session.h"
#include "daemon/process_arguments.h"
#include "flags/item.h"

namespace daemon_service {

namespace {

const flag::item g_accessory("2021-12-13 LIB-1220 switch macosx agent to accessory", false);

const vexa::errlog g_agent_log("agent");
const vexa::errlog g_proxy_log("proxy");

// The second generation's state while run_link runs. Written and read on
// the main thread only: the workspace handler and the link's start arrive
// there as tasks.
struct link_state {
  vexa::refc_obj<daemon_impl::proxy_handler_console> link;
  bool accessory = false;
  // Whether the session owns the console, as last seen.
  bool console = false;
  // Set once the link has said hello; until then console changes are only
  // remembered.
  bool link_started = false;
};

std::shared_ptr<link_state> g_state;

// The agent link holder: the process's one link, kept to the process's end.
vexa::refc_obj<daemon_impl::proxy_handler_console> g_link;

void tell_console(link_state& state, bool owns_console) {
  try {
    state.link->console(owns_console);
  } catch (const vexa::exception&) {
    // The connection has ended; its end stops this loop as well.
  }
}

// Each user's agent writes a file of its own, in the user's private folder
// where nobody else can plant one under its name.
void switch_to_agent_log() {
  try {
    const std::string path =
        vexa::private_runtime_folder("agent_main") + "/vskr_agent_" + std::to_string(::getuid()) + ".out";
    vexa::errlog::wait_for_flush();
    vexa::errlog::set_log_file(path);
  } catch (const vexa::exception& e) {
    g_agent_log.log_fmt_s("keeping the log file: %1%", e.description());
  }
}

}  // namespace

namespace agent_loop {

main_queue& main_queue::get() {
  static main_queue* queue = new main_queue;
  return *queue;
}

main_queue::main_queue() {
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_ < 0) throw vexa::exception::system_error("main_queue", "eventfd");
}

void main_queue::execute(const vexa::runnable& r) {
  {
    const std::lock_guard hold(lock_);
    if (open_) {
      tasks_.push_back(r);
      const uint64_t one = 1;
      // A failed write leaves the counter above 0 already.
      (void)!::write(wake_, &one, sizeof one);
      return;
    }
  }
  vexa::delete_unrun(r);
}

void main_queue::open() {
  std::deque<vexa::runnable> stale;
  {
    const std::lock_guard hold(lock_);
    stale.swap(tasks_);
    open_ = true;
    stopped_ = false;
  }
  drop(stale);
}

void main_queue::stop() {
  const std::lock_guard hold(lock_);
  stopped_ = true;
  const uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

void main_queue::run() {
  for (;;) {
    std::deque<vexa::runnable> batch;
    bool stopped = false;
    {
      const std::lock_guard hold(lock_);
      batch.swap(tasks_);
      stopped = stopped_;
    }
    // Tasks that came before the stop still run; those after it do not.
    for (const vexa::runnable& task : batch) vexa::run_and_delete(task);
    if (stopped) break;
    {
      const std::lock_guard hold(lock_);
      if (!tasks_.empty() || stopped_) continue;
    }
    pollfd wait{wake_, POLLIN, 0};
    if (::poll(&wait, 1, -1) < 0 && errno != EINTR) break;
    uint64_t count = 0;
    (void)!::read(wake_, &count, sizeof count);
  }
  std::deque<vexa::runnable> left;
  {
    const std::lock_guard hold(lock_);
    left.swap(tasks_);
    open_ = false;
  }
  drop(left);
}

void main_queue::drop(std::deque<vexa::runnable>& tasks) {
  for (const vexa::runnable& task : tasks) vexa::delete_unrun(task);
  tasks.clear();
}

void workspace_changed(int kind) {
  const std::shared_ptr<link_state> state = g_state;
  if (!state) return;
  // Only a session that became active owns the console.
  const bool owns_console = kind == 1;
  if (!state->accessory) {
    tell_console(*state, owns_console);
    return;
  }
  state->console = owns_console;
  if (state->link_started) tell_console(*state, owns_console);
}

int run_link(const vexa::refc_obj<daemon_impl::proxy_handler_console>& link) {
  main_queue& queue = main_queue::get();
  queue.open();
  auto state = std::make_shared<link_state>();
  state->link = link;
  state->accessory = g_accessory.enabled();
  g_state = state;

  // The link's end stops the main thread's loop, also when it waits with
  // nothing to do: the stop wakes it.
  vexa::scheduler_pool().execute(vexa::runnable_of([link, &queue] {
    try {
      link->handle();
    } catch (...) {
      // The link logs its own failures.
    }
    queue.stop();
  }));

  if (state->accessory) {
    g_agent_log.log("TransformProcessType: user interface element (nothing to change here)");
    g_agent_log.log("setActivationPolicy: accessory (nothing to change here)");
    osx::watch_workspace(&workspace_changed, queue.as_executor());
    state->console = osx::running_as_console_user();
    vexa::scheduler_pool().execute(vexa::runnable_of([link, state, &queue] {
      try {
        link->wait_started();
      } catch (...) {
        // Never started: console changes stay unreported.
        return;
      }
      queue.execute(vexa::runnable_of([state] {
        // A link of an earlier run is no longer this one.
        if (g_state != state) return;
        g_proxy_log.log("started");
        state->link_started = true;
        tell_console(*state, state->console);
      }));
    }));
  } else {
    link->wait_started();
    osx::watch_workspace(&workspace_changed, queue.as_executor());
    tell_console(*state, osx::running_as_console_user());
  }

  queue.run();
  // Changes after the loop's end have nobody to go to.
  osx::unwatch_workspace();
  g_state.reset();
  return 0;
}

}  // namespace agent_loop

int agent_main() {
  switch_to_agent_log();
  g_agent_log.log_fmt_i("--- starting %1% ---", int(::getpid()));
  const bool second_generation = installation::get().new_version();
  if (second_generation && daemon_impl::answer_proxy_version(process_arguments())) return 1;
  // The application kit's loading and its shared application object have
  // no counterpart: the agent shows no window.
  g_agent_log.log("NSApplicationLoad: nothing to load here");
  agent_loop::main_queue& queue = agent_loop::main_queue::get();

  if (!second_generation) {
    queue.open();
    osx::watch_workspace(&daemon_impl::agents_v1::on_session_switch, queue.as_executor());
    daemon_impl::agents_v1::start_servant();
    // Nothing stops the first generation's loop: the agent ends with its
    // session, and each lost connection is replaced by a new servant.
    queue.run();
    return 0;
  }

  try {
    g_link = daemon_impl::create_servant(std::to_string(::getuid()));
  } catch (const vexa::exception&) {
    // Logged by the link. Without a service to connect to there is nothing
    // to serve: the agent ends as when its link ends, instead of leaving
    // the failure to abort the process.
    return 0;
  }
  return agent_loop::run_link(g_link);
}

}  // namespace daemon_service
