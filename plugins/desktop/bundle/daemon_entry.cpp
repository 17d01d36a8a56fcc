// VSKRDaemon: the entry through which the vskr_daemon launcher becomes the
// daemon process.

#include "base/files/fs.h"
#include "base/log/errlog.h"
#include "daemon/daemon_main.h"
#include "desktop/proxy/process_runtime.h"

extern "C" __attribute__((visibility("default"))) int VSKRDaemon() {
  // The launcher lies beside the bundle, in the install folder once the
  // daemon is installed: the service logs there.
  vskr::init_process_runtime(vexa::dirname(vexa::get_exe_path()) + "/vskr_daemon.out");
  int result = 0;
  try {
    result = daemon_service::run_daemon();
  } catch (...) {
    vexa::errlog::flush_quietly();
    throw;
  }
  // The launcher exits with the result at once; the lines must be on disk
  // by then.
  vexa::errlog::flush_quietly();
  return result;
}
