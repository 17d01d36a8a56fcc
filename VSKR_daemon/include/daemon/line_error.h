#pragma once

#include "base/core/exception.h"

namespace daemon_impl {

// The daemon's messages carry the fixed place they were raised at, which
// clients show as part of the text: text + " (line:" + line + ")".
vexa::exception line_error(const char* text, int line);

}  // namespace daemon_impl
