// The connection module's start-up. It lives here rather than beside its
// declaration in the base runtime because what it sets up belongs to this
// module, which only the host runtime carries.

#include "base/rpc/rpt_transport.h"
#include "vexa-rpt/auto-transport/auto_transport.h"

namespace vexa {

// The proxy detection keeps nothing between calls (it reads the proxy
// environment at every detection), so the automatic transport is all there
// is to set up.
void init_conn() { init_conn_at_(); }

}  // namespace vexa
