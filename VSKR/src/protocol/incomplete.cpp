#include "vskr/incomplete.h"

namespace vskr {

const char* incomplete::what() const noexcept { return "incomplete"; }

}  // namespace vskr
