#include "qml_lumvar/startup/shutdown.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <unistd.h>

#include <atomic>
#include <string>

#include "base/log/errlog.h"
#include "base/net-buffers/netbuf.h"
#include "base/system/process_control.h"
#include "base/threads/thread.h"
#include "common/plugin-host/plugin_abi.h"
#include "qml_lumvar/startup/qml_layer_startup.h"

namespace {

std::atomic<bool> g_termination_requested{false};

void broadcast(const char* notice) {
  plugin_abi::init_ifc* host = plugin_abi::g_init_ifc;
  if (!host) return;
  netbuf data = netbuf::from_string(notice);
  const std::string name = "shutdown";
  try {
    host->callback_invoke(xapi_in<std::string>::local(), &name, data.get_ptr());
  } catch (...) {
  }
}

// Ends the process half a second after a termination signal, so that a
// shutdown that hangs (or a second signal during it) never keeps it alive.
class terminate_program_thread : public vexa::thread {
public:
  terminate_program_thread() : vexa::thread(true, "", 0) {}

protected:
  void run() override {
    ::usleep(500000);
    // No wait for the log here: this end must come even when the log hangs.
    lumvar_qml::end_notification();
    vexa::silent_terminate(false);
  }
};

}  // namespace

namespace lumvar {

int sessions_count() { return lumvar_qml::counters::lumvar_session.load(std::memory_order_relaxed); }

bool shutdown_allowed() { return sessions_count() != 0; }

void shutdown(bool orderly) {
  if (orderly) {
    broadcast("begin");
    broadcast("end");
  } else {
    broadcast("silent");
  }
}

void shutdown_logoff() { broadcast("logoff"); }

}  // namespace lumvar

namespace lumvar_qml {

void on_terminate() {
  static const vexa::errlog log("qml");
  log.log("terminate");
  // Before the quit is posted, so that whoever misses the quit sees this.
  g_termination_requested.store(true);
  // Posted, since this runs on the runtime's terminate thread: the GUI
  // thread leaves its event loop, or its wait for the sessions, itself. By
  // name, so that nothing of ours is made here and freed there behind Qt's
  // queue, which the thread checker cannot see.
  if (QCoreApplication* application = QCoreApplication::instance()) {
    QMetaObject::invokeMethod(application, "quit", Qt::QueuedConnection);
  } else {
    vexa::errlog::wait_for_flush();
    end_notification();
    vexa::silent_terminate(true);
  }
  (new terminate_program_thread)->detach();
}

bool termination_requested() { return g_termination_requested.load(); }

int exec_unless_terminated() { return termination_requested() ? 0 : QCoreApplication::exec(); }

}  // namespace lumvar_qml
