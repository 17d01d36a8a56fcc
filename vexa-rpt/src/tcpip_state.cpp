#include "tcpip_state.h"

namespace vexa {

void netmt_tcpip_init() {}

}  // namespace vexa
