#include "capture/library.h"

#include <mutex>

namespace Pelnor::library {

namespace {
std::mutex g_mutex;
vexa::executor g_installed;
}  // namespace

vexa::executor executor() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_installed;
}

void set_executor(const vexa::executor& ex) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_installed = ex;
}

}  // namespace Pelnor::library
