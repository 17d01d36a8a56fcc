#include "capture/library.h"

#include <mutex>
#include <shared_mutex>

namespace Pelnor::library {

namespace {
// Shared while work is handed over, exclusive while the executor changes.
std::shared_mutex g_mutex;
vexa::executor g_installed;
}  // namespace

vexa::executor executor() {
  std::shared_lock<std::shared_mutex> lock(g_mutex);
  return g_installed;
}

void set_executor(const vexa::executor& ex) {
  std::unique_lock<std::shared_mutex> lock(g_mutex);
  g_installed = ex;
}

bool post(const vexa::runnable& work) {
  std::shared_lock<std::shared_mutex> lock(g_mutex);
  if (g_installed.empty()) return false;
  g_installed.execute(work);
  return true;
}

}  // namespace Pelnor::library
