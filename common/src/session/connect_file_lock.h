#pragma once

#include <memory>
#include <string>

#include "base/files/lock_file.h"
#include "base/net-buffers/netbuf.h"

// The files through which another process of the same user takes a session
// over: the connect file, its lock file and the one folder that holds them.
// Connect files carry the session's reconnect secrets, so they live only in
// a folder of the user's own, are readable by the user alone and are never
// reached through a symbolic link.

namespace quor_lumvar {

// The folder of this user's connect files: the private run-time folder of
// vexa::private_runtime_folder, whose failures throw vexa::exception
// ("connect_file_folder").
std::string connect_file_folder();

// Why lock_session gave no lock.
enum class session_lock_failure {
  none,         // the lock is taken
  held,         // another holder has it; it may let go later
  unavailable,  // the lock file cannot be opened or is not the user's own; waiting does not help
};

// Takes the lock file of the connect file at path (path + ".lock"), mode
// 0600, without waiting. Null when it is not taken: then failure tells why,
// and for a lock held elsewhere locked_by (when given) receives the holder's
// process id. Every outcome is logged.
std::unique_ptr<vexa::lock_file> lock_session(const std::string& path, std::string* locked_by,
                                              session_lock_failure* failure = nullptr);

// Replaces the file at path with content, readable and writable by the user
// alone. It is written under a temporary name beside it and renamed into
// place, so a reader never sees part of it and a symbolic link at path is
// replaced, not followed. Throws vexa::exception; path is then unchanged.
void write_connect_file(const std::string& path, const netbuf& content);

// The content of a connect file that the user's own processes wrote.
// Throws vexa::exception ("read_connect_file") when path is a symbolic link,
// not a regular file, someone else's or larger than any connect file, and
// the system's error when it cannot be read.
netbuf read_connect_file(const std::string& path);

}  // namespace quor_lumvar
