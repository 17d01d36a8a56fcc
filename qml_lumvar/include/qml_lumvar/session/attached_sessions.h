#pragma once

#include "base/net-buffers/netbuf.h"
#include "qml_lumvar/session/gui_session.h"

// Sessions that the server attaches to a client session: each announced
// one is joined by a client session of its own, linked to this one through
// state values and the configuration of the window's broadcast name, with
// the desktop shown and controlled at once.

namespace lumvar_qml {

// The session core's announcement (an empty one is its probe, which
// changes nothing): handed on to the GUI thread. Client side only.
void announce_attached_sessions(cb& session, const netbuf& payload);
// Opens the announcement's sessions that this session has not seen yet
// and marks the ones to skip as seen. A failing entry is logged and
// stays seen; the others go on. GUI thread.
void attach_sessions(cb& session, const netbuf& payload);

}  // namespace lumvar_qml
