#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "filexfer/dialog_args.h"

// Placing received files and folders into a destination under free names,
// asking the person when a name is taken, and removing what a run left.

namespace ft {

// What one receiving run remembers while it places its files.
struct move_context {
  // Asks "retry_file_move" on the plug-in's node; not owned.
  questions* asker = nullptr;
  // -1 ask; 0 cancel, 1 replace, 2 save under a new name for every later
  // conflict, once the person ticked "Do this for all conflicts".
  int32_t conflict_choice = -1;
  std::string transfer_id;
  // Planned target path -> the path used, for entries that got a new name.
  std::map<std::string, std::string> new_names;
  // Target folder -> the folder its entries went into, for merged folders.
  std::map<std::string, std::string> merged;
};

// Moves source into folder under its first free name from start on (name
// receives it); never replaces anything. False, logged, when the move fails.
bool MoveFileChanged(const std::string& source, const std::string& folder, unsigned start, std::string& name);

// Moves every entry of the source folder into the destination folder
// (created when missing), asking about each name that is taken; a folder
// that exists already is merged entry by entry. first_target receives the
// first path used. False when a folder inside could not be moved; throws
// vexa::exception when a listing, a folder or a plain move fails (an
// existing target is never replaced without the person's "replace").
bool MoveDirectory(move_context& context, const std::string& source, const std::string& destination,
                   std::string& first_target);

}  // namespace ft

namespace ft_misc {

// The first name from the source's last component on, with "(i)" put
// before its last "." (or at its end), i counting from start (0 is the
// name itself), that names nothing in folder. Always true.
bool unique_file_name(const std::string& source, const std::string& folder, unsigned start, std::string& name);

// Moves one file or folder to target. When something is there, the
// context's remembered choice, or else the person, decides: cancel (false,
// nothing moved), replace (the target is deleted first) or save under a
// new name (target and new_name receive it). A question that cannot be
// asked saves under a new name. False when the move fails.
bool move_with_conflict_check(ft::move_context& context, const std::string& source, std::string& target,
                              std::string& new_name);

// Whether the operating-system session refuses file transfer now: its
// status in the host's state is set and not "active".
bool win_session_blocked();

// count characters of "0123456789abcdefghijklmnopqrstuvwxyz" from the
// system's strong random source, for names that nobody can guess.
std::string random_name(int count);

}  // namespace ft_misc

namespace ft_clean {

// From the last path to the first, up to the first empty one: each is
// deleted as a file of this user that nobody holds, else removed as an
// empty folder; failures are ignored.
void remove_tmp_files(const std::vector<std::string>& paths);
// The same walk; each is removed as an empty folder.
void remove_tmp_dirs(const std::vector<std::string>& paths);

}  // namespace ft_clean
