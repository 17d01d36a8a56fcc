#include "testing/access_recorder.h"

namespace vexa_testing {
namespace {

access_recorder* g_recorder = nullptr;

}  // namespace

void PrintTo(const access_record& r, std::ostream* out) { *out << "{" << r.path << ", " << r.kind << "}"; }

access_recorder::access_recorder() : saved_(*vexa::x_record_file_access) {
  g_recorder = this;
  *vexa::x_record_file_access = &record;
}

access_recorder::~access_recorder() {
  *vexa::x_record_file_access = saved_;
  g_recorder = nullptr;
}

void access_recorder::record(const char* path, size_t length, int kind) {
  g_recorder->records_.push_back({std::string(path, length), kind});
  if (g_recorder->on_access_) g_recorder->on_access_(g_recorder->records_.back());
}

}  // namespace vexa_testing
