#include "testing/log_catcher.h"

#include <mutex>
#include <utility>

#include "base/log/errlog.h"

namespace vexa_testing {
namespace {

// Lines may come from any thread, and a line may still be on its way into
// the filter when the catcher goes.
std::mutex g_mutex;
log_catcher* g_catcher = nullptr;

}  // namespace

log_catcher::log_catcher(std::vector<std::string> prefixes) : prefixes_(std::move(prefixes)) {
  {
    std::lock_guard<std::mutex> hold(g_mutex);
    g_catcher = this;
  }
  vexa::errlog::set_log_filter(&keep);
}

log_catcher::~log_catcher() {
  vexa::errlog::set_log_filter(nullptr);
  std::lock_guard<std::mutex> hold(g_mutex);
  g_catcher = nullptr;
}

std::vector<std::string> log_catcher::snapshot() const {
  std::lock_guard<std::mutex> hold(g_mutex);
  return lines;
}

int log_catcher::keep(const char* text, int length) {
  std::string line(text, static_cast<size_t>(length));
  std::lock_guard<std::mutex> hold(g_mutex);
  if (!g_catcher) return 0;
  bool wanted = g_catcher->prefixes_.empty();
  for (const std::string& prefix : g_catcher->prefixes_) wanted = wanted || line.rfind(prefix, 0) == 0;
  if (wanted) g_catcher->lines.push_back(std::move(line));
  return 0;
}

}  // namespace vexa_testing
