// The peer's status records, monitor lists and resolution lists, as the
// command handler hands them over with their name taken off. The first
// byte picks the record; the rest is the packet.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/core/exception.h"
#include "base/core/refc.h"
#include "base/net-buffers/netbuf.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "desktop/peer_status.h"
#include "desktop/socket_session.h"
#include "../tests/support/socket_pair.h"

namespace {

const plugin_abi::state_ref& node() {
  static const plugin_abi::state_ref desktop = [] {
    socket_pair::start_host();
    return plugin_abi::state_ref(socket_pair::host_root().child("desktop"));
  }();
  return desktop;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const vexa::refc_obj<desktop::plugin_caps> caps(new desktop::plugin_caps);
  std::atomic<bool> stream_channel{false};
  netbuf packet = netbuf::from_buffer(reinterpret_cast<const char*>(data) + 1, static_cast<int>(size - 1));
  try {
    switch (data[0] % 3) {
      case 0:
        desktop::peer_status::apply_status(packet, *caps, node(), stream_channel);
        break;
      case 1:
        desktop::peer_status::apply_monitors(packet, *caps, node());
        break;
      default:
        desktop::peer_status::apply_resolutions(packet, node());
        break;
    }
  } catch (const vexa::exception&) {
    // The command handler's callers drop or log these.
  }
  const std::string all;
  node().ifc()->clear(xapi_in<std::string>::local(), &all);
  return 0;
}
