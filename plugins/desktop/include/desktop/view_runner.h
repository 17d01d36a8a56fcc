#pragma once

#include "base/core/refc.h"
#include "desktop/socket_session.h"
#include "vskr/protocol/transport.h"

// The viewing side of one desktop stream: a decoder of the engine fed with
// the peer's stream bytes, drawing into frames the host allocates, and its
// state node "view.id_<n>" under the session's "desktop" node, through
// which the session page follows the view and steers it.

namespace desktop {

// A view over the session towards the peer's stream through transport.
// The view's node reads "created" at once; start makes the view count.
vexa::refc_obj<sink> create_view_runner(const vexa::refc_obj<socket_session>& session,
                                        const vexa::refc_obj<vskr::transport_rec_i>& transport);

}  // namespace desktop
