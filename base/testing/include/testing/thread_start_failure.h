#pragma once

namespace vexa_testing {

// Every new thread fails to start while one of these exists: the stack size
// for new threads is more than any machine can map. The log's writer thread
// is started first, so that it is not among the threads that fail.
class thread_start_failure {
public:
  thread_start_failure();
  // Puts back the system's default stack size.
  ~thread_start_failure();
  thread_start_failure(const thread_start_failure&) = delete;
  thread_start_failure& operator=(const thread_start_failure&) = delete;
};

}  // namespace vexa_testing
