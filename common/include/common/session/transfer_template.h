#pragma once

#include <cstdint>

namespace quor_lumvar {

// Which template of the server a transfer call of a desk session
// addresses. Values come from the GUI as plain numbers; any other value is
// refused by the calls.
enum class TransferTemplate : int32_t {
  ATTACH = 0,  // the right of other operators to attach to the session
  RESUME = 1,  // the right to resume the session elsewhere
};

}  // namespace quor_lumvar
