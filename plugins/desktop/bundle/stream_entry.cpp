// VSKRStream: the entry through which the vskr_stream launcher becomes the
// stream proxy process.

#include <unistd.h>

#include <string>

#include "base/files/fs.h"
#include "base/log/errlog.h"
#include "desktop/proxy/process_runtime.h"
#include "desktop/proxy/stream_process.h"

namespace {

const vexa::errlog g_log("desktop_streamer");

}  // namespace

extern "C" __attribute__((visibility("default"))) int VSKRStream() {
  // A session of its own: the process outlives a terminal or a process
  // group that the plug-in's program belonged to.
  ::setsid();
  // Beside the bundle, where the package keeps its files; the launcher's
  // folder is inside the application folder.
  vskr::init_process_runtime(vexa::dirname(vexa::get_this_dll_path()) + "/vskr_stream.out");
  int result = 0;
  try {
    g_log.log_fmt_i("--- starting %1% ---", int(::getpid()));
    result = vskr::proxy::stream_process_main();
    g_log.log_fmt_i("done %1%", result);
  } catch (...) {
    vexa::errlog::flush_quietly();
    throw;
  }
  // The launcher exits with the result at once; the lines must be on disk
  // by then.
  vexa::errlog::flush_quietly();
  return result;
}
