#pragma once

#include <string>

#include "base/net-buffers/netbuf.h"
#include "vskr/sharing/encoder_ifc.h"

// Functions that the desktop plug-in may run in the encoder's process by
// name (a packet whose last field is the name). The registry is empty in
// this system; it stays as the point where such functions are added.

namespace vskr {

struct proxy_function {
  // Null ends the list.
  const char* name;
  void (*handler)(const netbuf& packet);
};

// The list of entries, ended by one without a name.
extern const proxy_function* proxy_function_registry;

// Runs the entry named by the packet's last field with the packet. Throws
// vexa::exception "call_proxy_function" when no entry has that name, and
// the packet codec's exception when the packet holds no name.
void run_proxy_function(const netbuf& packet);

// Asks the encoder to run the function of that name.
void call_proxy_function(encoder_ifc& encoder, const std::string& name);

}  // namespace vskr
