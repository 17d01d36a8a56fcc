#pragma once

#include "base/core/refc.h"
#include "vskr/sharing/encoder_ifc.h"
#include "vskr/sharing/encoder_proxy.h"

namespace vskr::proxy {

// Starts a stream proxy process (vskr_stream beside this module, in its
// application folder) and returns at once the encoder that stands for it.
// The stream runner drives the result as its encoder; what the process's
// encoder tells its transport reaches runner. Calls made before the process
// has announced itself wait in a queue and go out in their order once it
// has. The link ends when the stream runner stops the proxy, when either
// process goes away or on the first message that fails; runner then hears
// disconnect. A proxy whose listener could not be made comes back dead.
vexa::refc_obj<ifc> start_proxy_streamer(vexa::refc_obj<encoder_ifc::transport> runner);

}  // namespace vskr::proxy
