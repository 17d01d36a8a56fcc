#pragma once

#include "base/exception.h"
#include "base/executor.h"
#include "base/piggyback_executor.h"

namespace vexa_testing {

// A piggyback executor that the test drains itself with execute_tasks;
// nothing wakes it.
class manual_executor : public vexa::piggyback_executor {
protected:
  void wake() override {}
};

// The target of an object executor (vexa::executor::of) whose execute
// refuses every runnable by throwing.
struct refusing_target {
  void execute(const vexa::runnable&) { throw vexa::exception("refused"); }
};

}  // namespace vexa_testing
