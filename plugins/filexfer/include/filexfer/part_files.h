#pragma once

#include <memory>
#include <string>

#include "filexfer/file.h"
#include "filexfer/sync_records.h"

// The part file beside a received file's target ("<target>.file_part"),
// and how it takes the target's place.
namespace ft_impl {

// Makes a new, empty part file for target, readable by this user alone,
// into holder. An old part file of this user that nobody holds is deleted
// first; anything else at its name (a folder, a link, another user's file,
// one in use) is left and the creation fails: false with error set ("file
// locked" for one in use or not this user's own).
bool create_part_file(std::unique_ptr<ft::file>& holder, const std::string& target, std::string* error);

// The permissions a new file of this process gets: 0666 less the umask,
// read without changing it.
int32_t new_file_mode();

// Whether the part file at part is a regular file of exactly the size the
// header announced; only such a file is ever put in place.
bool part_file_complete(const std::string& part, const netbuf& header);

// Gives the target the header's modification time, keeping its access
// time; false when the header is short or the target cannot be changed.
bool apply_file_times(const received_file& file);
// A free name next to the target, put in place of path's last component
// (the bare name with the conflict-location fix off). Always true.
bool conflict_copy_path(const received_file& file, std::string& path);
// Deletes the target (a failure is ignored), moves base + ".file_part"
// onto it with the file's placed permissions and sets the times a
// synchronising header gives. False, logged, when the part file is not complete (the target is
// then untouched) or the move fails; the part file then stays.
bool finish_part_file(const received_file& file, const std::string& base);
// The same for the part file beside the target itself.
bool finish_part_file_in_place(const received_file& file);
// Moves an existing target aside to the first free name(i).ext from 1 on
// and notes where in kept_old_path; false when the move failed.
bool keep_both_rename(received_file& file);

}  // namespace ft_impl
