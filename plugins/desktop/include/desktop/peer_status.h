#pragma once

#include <atomic>

#include "base/net-buffers/netbuf.h"
#include "common/plugin-host/plugin_state_ref.h"

// What the peer tells about itself: its status records ("handles"), its
// monitors ("my_monitors") and its resolutions ("my_resolutions"). Each rule
// gets the command packet with its name already taken off, keeps what it
// learns in the peer capability record and writes it under the socket
// session's desktop node, where the GUI reads it.
//
// The rules run on the thread that delivered the command. A field the rule
// must read that is missing or broken throws the packet codec's exception;
// what was stored or written before it stays.

namespace desktop {

class plugin_caps;

namespace peer_status {

// A status record: the name, then the flag (two names carry more fields).
// "rfb_virtual" switches stream_channel on whatever its flag says; an
// unknown name is logged and changes nothing.
void apply_status(netbuf& packet, plugin_caps& caps, const plugin_abi::state_ref& node, std::atomic<bool>& stream_channel);

// The monitor list replaces the record's monitor ids and table and writes
// "monitors". Only the id list is required: without it nothing is written
// and the record is left empty; a table or name list that cannot be read
// is skipped with what was read of it kept.
void apply_monitors(netbuf& packet, plugin_caps& caps, const plugin_abi::state_ref& node);

// The resolution list: one json value, written unchanged as
// "remote.resolutions".
void apply_resolutions(netbuf& packet, const plugin_abi::state_ref& node);

}  // namespace peer_status
}  // namespace desktop
