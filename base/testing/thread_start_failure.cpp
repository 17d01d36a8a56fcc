/*
 * Makes new threads fail to start while the object lives, by asking for stacks of 2^60 bytes, more
 * than a process can map; the destructor returns to a size derived from the pthread default.
 */
#include "testing/thread_start_failure.h"

#include <pthread.h>

#include <cstddef>

#include "base/log/errlog.h"
#include "base/threads/thread.h"

namespace vexa_testing {

thread_start_failure::thread_start_failure() {
  static const vexa::errlog log("thread_start_failure");
  log.log_fmt("threads fail to start from here");
  vexa::set_new_thread_stack_size(size_t{1} << 60);
}

thread_start_failure::~thread_start_failure() {
  pthread_attr_t attr;
  size_t size = 0;
  pthread_attr_init(&attr);
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  vexa::set_new_thread_stack_size(vexa::thread_stack_size_for(size));
}

}  // namespace vexa_testing
