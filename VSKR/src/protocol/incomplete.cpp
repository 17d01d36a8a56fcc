#include "vskr/protocol/incomplete.h"

namespace vskr {

const char* incomplete::what() const noexcept { return "incomplete"; }

}  // namespace vskr
