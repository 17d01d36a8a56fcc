#include "base/tasks/task.h"

namespace vexa {

ptask_void::ptask_void(const executor& ex) : executor_(ex) { g_ptask_counter.fetch_add(1); }

ptask_void::~ptask_void() { g_ptask_counter.fetch_sub(1); }

void ptask_void::start() { dec(); }

void ptask_void::dec() {
  if (pending_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  executor_.execute(runnable{&run_posted, &delete_posted, this});
}

void ptask_void::cnt_inc(void* counter) {
  static_cast<std::atomic<int32_t>*>(counter)->fetch_add(1, std::memory_order_relaxed);
}

void ptask_void::fut_value(void* task) { static_cast<ptask_void*>(task)->dec(); }

void ptask_void::fut_exception(void* task, const char*) {
  auto* self = static_cast<ptask_void*>(task);
  self->detach_dependencies();
  self->dec();
}

void ptask_void::run_posted(void* task) {
  auto* self = static_cast<ptask_void*>(task);
  self->ran_ = true;
  try {
    self->run();
  } catch (...) {
  }
}

void ptask_void::delete_posted(void* task) { delete static_cast<ptask_void*>(task); }

ptask_void::depend_on_exception::~depend_on_exception() {
  if (!armed_) return;
  try {
    task_->detach_dependencies();
  } catch (...) {
  }
}

}  // namespace vexa
