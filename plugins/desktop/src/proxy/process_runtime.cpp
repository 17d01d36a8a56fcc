#include "desktop/proxy/process_runtime.h"

#include "base/crash/crash.h"
#include "base/files/fs.h"
#include "base/host/init.h"
#include "base/log/errlog.h"
#include "flags/resolver.h"

namespace vskr {
namespace {

// Past this the log keeps its newest half: nobody rotates the file of a
// process that runs for every shared stream.
constexpr int64_t k_log_size_limit = 0x80000;

}  // namespace

void init_process_runtime(const std::string& log_file) {
  // Relative paths of the process mean the launcher's folder, wherever it
  // was started from.
  vexa::change_current_dir(vexa::dirname(vexa::get_exe_path()));
  // No table: the runtime runs on its own services, with its object
  // registry and library lock, and the flags come from the local store.
  vexa::init::install_api();
  vexa_flag_init_system();
  vexa::enable_debug_dump();
  vexa::limit_debug_dumps();
  vexa::errlog::set_log_file(log_file);
  vexa::errlog::set_log_size_limit(k_log_size_limit);
}

}  // namespace vskr
