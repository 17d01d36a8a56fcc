#pragma once

#include "base/json/json.h"
#include "base/tasks/executor.h"
#include "base/tasks/fut.h"

namespace vexa {

// Starts a catching task on ex over f and returns its future. Once f is
// complete the task runs on ex and sets that future to f's value (tag 1) or
// f's exception (tag 2); with the immediate executor that happens on the
// thread that completes f, or at once when f is complete already. Only an
// executor that drops the task unrun makes the future fail ("ptask").
fut<svar2<quorjson::element>> pcatchtask_element_start(const executor& ex, const fut<quorjson::element>& f);

}  // namespace vexa
