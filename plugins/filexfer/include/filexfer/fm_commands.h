#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/tasks/fut.h"
#include "filexfer/lister.h"
#include "filexfer/plugin_session.h"

// The file manager's commands: plain functions over this computer's file
// system that answer with a reply object whose numeric "status" follows the
// HTTP codes (200 done, 400 bad path, 403 not allowed, 404 missing, 409
// exists, 500 failed, 501 unknown command, 503 system disabled). Whether a
// command may run is settled before it is called (`allowed`); the commands
// of one connection run one at a time.

namespace ft_file {

// The listing state that entries_2_js and file_2_js consume while they
// write entries.
struct list_options {
  int64_t offset = 0;  // entries still to skip; a negative value skips all
  int64_t count = -1;  // entries still to write
  // Strict weak order of entries, or none for the lister's order.
  std::function<bool(const ft::dir_entry&, const ft::dir_entry&)> order;
};

// Writes the folder's children, sorted and limited by options, into array;
// returns how many children the folder has.
int64_t entries_2_js(list_options& options, quorjson::element& array, const ft::dir_entry& folder);
// Writes one entry's members into object. Throws vexa::exception
// ("file_2_js") for an entry of type 0.
void file_2_js(list_options& options, quorjson::element& object, const ft::dir_entry& entry);

// "list" with the arguments "n" path, "o" offset, "c" count, "s" sort key
// and "a" ascending.
quorjson::element list_command(ft_common::v4_ifc& session, const quorjson::element& args, bool allowed);
// "mv", "mkdir", "rm" over "files", and "send_dest", which starts a
// transfer of "files" into the peer's "destination". from_peer: the peer
// asked. Errors of the path rules escape (the caller answers them).
quorjson::element file_command(ft_common::v4_ifc& session, const std::string& command, const quorjson::element& args,
                               bool allowed, bool from_peer);
// "desktop_directory" and "drop_location": the folder as "path".
quorjson::element location_command(ft_common::v4_ifc& session, const std::string& command, bool allowed);

}  // namespace ft_file
