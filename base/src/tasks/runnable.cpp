#include "base/tasks/runnable.h"

namespace vexa {

void run_and_delete(const runnable& r) noexcept {
  try {
    r.run(r.arg);
  } catch (...) {
  }
  delete_unrun(r);
}

void delete_unrun(const runnable& r) noexcept {
  try {
    r.del(r.arg);
  } catch (...) {
  }
}

}  // namespace vexa
