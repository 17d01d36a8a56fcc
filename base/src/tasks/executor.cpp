#include "base/tasks/executor.h"

namespace vexa {

namespace {

void execute_immediately(void*, void (*run)(void*), void (*del)(void*), void* arg) {
  run_and_delete(runnable{run, del, arg});
}

}  // namespace

executor executor::immediate() { return executor{&execute_immediately, nullptr}; }

}  // namespace vexa
