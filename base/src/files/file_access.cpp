#include "base/files/file_access.h"

namespace vexa {

static file_access_fn g_own_file_access_slot = nullptr;
file_access_fn* x_record_file_access = &g_own_file_access_slot;

void record_file_access(string_ref path, int kind) {
  if (x_record_file_access && *x_record_file_access) {
    (*x_record_file_access)(path.data(), static_cast<size_t>(path.size()), kind);
  }
}

}  // namespace vexa
