#pragma once

#include <string>

// Where this process keeps its own files.

namespace quor_lumvar {

// The folder of this process's files (plug-ins extract into it, plug-ins
// ask for it): the folder the program's start set, or else the user's
// private runtime folder, the one that holds the connect files (made 0700
// when missing, never a folder other users can write). Throws
// vexa::exception when no such folder can be made.
std::string get_loc_instance();
// Set by the program's start once it has chosen its instance folder; an
// empty folder puts the private runtime folder back.
void set_loc_instance(const std::string& folder);

// The user's plug-in folder, where downloaded packages are kept for the next
// session: "plugins" in the user's configuration root (~/.quoronline),
// made 0700 when missing. Throws vexa::exception when it cannot be made.
std::string get_loc_plugins();
// The folder of the plug-ins shipped with the program: "plugins" beside the
// executable, or the folder the program's start set.
std::string get_loc_plugins_resource();
// An empty folder puts the one beside the executable back.
void set_loc_plugins_resource(const std::string& folder);

}  // namespace quor_lumvar
