#pragma once

#include "flags/item.h"

// The plug-in's fix flags that change what goes on the wire or into a
// file, declared once for all its source files.
namespace ft::flags {

extern flag::item status_updates;       // ...5411: the "has_rpc" ioctl is sent
extern flag::item permission_feedback;  // ...5559: the "permissions" ioctl is sent and applied
extern flag::item init_after_cmd_line;  // ...5580: the start-up ioctls follow the command line
extern flag::item audit_level_on_client;  // ...5590: the "audit_level" ioctl is sent and applied
extern flag::item sync_directory_mark;  // ...5416: sync headers mark directories
extern flag::item expand_stop_reason;   // ...5565: a stop carries its text
extern flag::item saved_cancel_origin;  // ...5790: the saved-files report says who cancelled
extern flag::item repeat_create_on_remote;  // ...5805: the file dialogs as message boxes, stop texts
extern flag::item ack_abort_on_cancel;  // ...5744: a cancelled file-manager copy tells the peer
extern flag::item slash_names;          // ...5836: "has_rpc_v2", names keep "/" and "\\"

}  // namespace ft::flags
