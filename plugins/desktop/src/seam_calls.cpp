#include "desktop/seam_calls.h"

#include <mutex>

namespace desktop::seam_calls {

namespace {

std::mutex& calls_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<std::string>& calls() {
  static std::vector<std::string> noted;
  return noted;
}

}  // namespace

void note(const std::string& call) {
  const std::lock_guard<std::mutex> hold(calls_mutex());
  calls().push_back(call);
}

std::vector<std::string> noted() {
  const std::lock_guard<std::mutex> hold(calls_mutex());
  return calls();
}

void clear() {
  const std::lock_guard<std::mutex> hold(calls_mutex());
  calls().clear();
}

}  // namespace desktop::seam_calls
