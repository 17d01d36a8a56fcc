// A job file's text as the supervisor reads it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/core/exception.h"
#include "launchd/job.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    launchd::parse_job(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const vexa::exception&) {
  }
  return 0;
}
