#include "filexfer/engine_seams.h"

#include <mutex>
#include <utility>

namespace ft {

namespace {

std::mutex g_mutex;

engine_seams& seams() {
  static engine_seams installed;
  return installed;
}

}  // namespace

void install_engine_seams(engine_seams replacement) {
  const std::lock_guard<std::mutex> hold(g_mutex);
  seams() = std::move(replacement);
}

engine_seams installed_engine_seams() {
  const std::lock_guard<std::mutex> hold(g_mutex);
  return seams();
}

}  // namespace ft
