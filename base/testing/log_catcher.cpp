#include "testing/log_catcher.h"

#include <utility>

#include "base/errlog.h"

namespace vexa_testing {
namespace {

log_catcher* g_catcher = nullptr;

}  // namespace

log_catcher::log_catcher(std::vector<std::string> prefixes) : prefixes_(std::move(prefixes)) {
  g_catcher = this;
  vexa::errlog::set_log_filter(&keep);
}

log_catcher::~log_catcher() {
  vexa::errlog::set_log_filter(nullptr);
  g_catcher = nullptr;
}

int log_catcher::keep(const char* text, int length) {
  std::string line(text, static_cast<size_t>(length));
  bool wanted = g_catcher->prefixes_.empty();
  for (const std::string& prefix : g_catcher->prefixes_) wanted = wanted || line.rfind(prefix, 0) == 0;
  if (wanted) g_catcher->lines.push_back(std::move(line));
  return 0;
}

}  // namespace vexa_testing
