#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/tasks/fut.h"

namespace daemon_impl {

// The time limits of the requests waiting for the service's thread, on the
// relative clock: each reply still pending at its limit fails with
// "/timeout". One timed task at a time stands for all of them, due at the
// earliest limit and moved on from there when it fires, never cancelled by
// a reply: the scheduler's thread ends whenever its table empties, so a
// task made and cancelled per request started a thread per request.
class request_deadlines : public std::enable_shared_from_this<request_deadlines> {
public:
  using entry = std::multimap<int64_t, vexa::fut<std::string>>::iterator;

  // Watches reply until forget, which its listener calls once the reply is
  // set; its limit is milliseconds from now.
  entry watch(const vexa::fut<std::string>& reply, int64_t milliseconds);
  void forget(entry watched);
  // Cancels the timed task; the object's own end is up to its holders.
  void close();

private:
  void fire(uint64_t round);
  // Under lock_.
  void arm(int64_t due);

  std::mutex lock_;
  std::multimap<int64_t, vexa::fut<std::string>> waits_;
  // The task's id while it is due; 0 while none is.
  int64_t timer_ = 0;
  int64_t due_ = 0;
  // Counts the tasks armed: only the last one's firing counts.
  uint64_t round_ = 0;
  bool closed_ = false;
};

}  // namespace daemon_impl
