#include "base/tasks/json_tasks.h"

#include "base/tasks/task.h"

namespace vexa {

fut<svar2<quorjson::element>> pcatchtask_element_start(const executor& ex, const fut<quorjson::element>& f) {
  return start_catch(ex, f);
}

}  // namespace vexa
