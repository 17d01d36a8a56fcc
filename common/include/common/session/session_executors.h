#pragma once

#include "base/tasks/executor.h"
#include "common/session/session.h"

namespace quor_lumvar {

// Puts ex in place of the executor that get_executor hands out for pool
// and returns the one it replaces. Work already handed to the old executor
// stays there. Lets a test run one pool's tasks on a thread of its own, in
// the order they were posted; the test puts the old executor back when it
// ends. Throws vexa::exception ("exchange_executor") before session::startup.
vexa::executor exchange_executor(ThreadPool pool, const vexa::executor& ex);

}  // namespace quor_lumvar
