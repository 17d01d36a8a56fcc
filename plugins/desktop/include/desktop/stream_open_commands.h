#pragma once

#include "base/net-buffers/netbuf.h"
#include "desktop/desktop_socket.h"

// The peer's commands that open this side's view of its desktop or hand
// this side a file for the stream: two rules of the socket's command
// dispatcher, run on the thread that delivered the command. The packet
// holds the command's fields, its name already taken off.

namespace desktop::stream_open_commands {

// The peer shares its desktop with us: unless this side shares or the user
// does not allow viewing (the peer then hears that the stream is closed),
// the old streams stop and a view runner, wrapped for the session
// recording, becomes the viewing stream under the peer's stream id. A
// missing display mode or stream id takes its default; a broken one, or a
// failure while the view is made, throws before anything is stored.
void display_desktop(desktop_socket& socket, netbuf& packet);

// The desk side's whiteboard pointer, for the client side only: a ".png"
// image is stored as "pointer.png" in the instance folder, whatever the
// peer named it, and becomes the socket's whiteboard file. Throws the
// codec's exception on a missing or broken field and vexa::exception when
// the instance folder is unknown or the file cannot be written; the
// whiteboard file then stays as it was.
void pointer_image(desktop_socket& socket, netbuf& packet);

}  // namespace desktop::stream_open_commands
