#pragma once

#include <string>

#include "common/plugin-host/plugin_side.h"
#include "common/plugin-host/plugin_state_ref.h"

// What the file-transfer plug-in registers with its host and the default
// destination folder it publishes. The bundle's entry runs the steps of
// plugin::load_plugin over registration(): the socket, options and session
// counters, the plug-in with its session factory and description, then
// the transfer counter, the console status watcher and the default
// destination.
namespace ft {

// Name, factory, description, the first three counters and the step after
// the registration.
const plugin::plugin_registration& registration();

// The first call in the process (while its fix flag is on) starts watching
// "win_session_status" on the host's root, whose changes rewrite the
// default destination; every call writes it.
void update_desktop_dir();
// "filexfer.destination" of the host's root: the Desktop folder, origin 0.
void write_default_destination();
// The destination folder that node's setting "filexfer.destination"
// names: the Desktop folder when it is empty, or reads "Desktop" from an
// origin of the command line or below; the stored text otherwise.
std::string default_destination(const plugin_abi::state_ref& node);
// Where a plain transfer goes: the default destination of the session's
// node while the command-line fix flag is on, else its
// "drop_location_utf8", or the Desktop folder when that is empty.
std::string plain_transfer_destination(const plugin_abi::state_ref& node);

}  // namespace ft
