#include "daemon/line_error.h"

#include <string>

namespace daemon_impl {

vexa::exception line_error(const char* text, int line) {
  return vexa::exception(std::string(text) + " (line:" + std::to_string(line) + ")");
}

}  // namespace daemon_impl
