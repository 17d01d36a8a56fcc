#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

// Exclusive use of a file or a folder across processes, through advisory
// POSIX record locks. The system drops a record lock when its holder ends,
// so a crashed holder never blocks the next one; its lock file stays on
// disk, empty, until the next holder deletes it.
//
// Locks are taken only by constructors and released only by destructors.
// Nothing here throws because a lock is taken: callers ask locked().

namespace vexa {

// One locked file. The file is created readable and writable by its owner
// only, so no other user can open it and block the lock with a lock of
// their own; it is emptied on every attempt and nothing is ever written to
// it. A symbolic link at the path is never followed.
//
// A process's own record locks never conflict with each other, so the
// process keeps the set of files it holds (by device and inode, however the
// path is spelt): a second object on a held file stays unlocked instead of
// silently sharing, and later dropping, the first one's lock.
class lock_file {
public:
  // Tries once, without waiting. Never throws for a lock held elsewhere or
  // a file that cannot be opened; the object then stays unlocked.
  explicit lock_file(const std::string& path);
  // The same for the file name inside the open folder folder_fd, which the
  // object keeps open through a descriptor of its own, so the file stays
  // the one in that folder whatever happens to the path above it. path is
  // only what reports name.
  lock_file(int folder_fd, const std::string& name, const std::string& path);
  // When this object holds the lock: deletes the file while still holding
  // it, then drops the lock, so no contender can lock a file that is about
  // to vanish.
  virtual ~lock_file();
  lock_file(const lock_file&) = delete;
  lock_file& operator=(const lock_file&) = delete;

  bool locked() const { return fd != -1; }
  // The holder's process id in decimal (this process's own when it holds
  // the file through any object), or an empty text when the file is free,
  // missing or unreadable.
  std::string locked_by() const;

private:
  friend class lock_directory;
  friend class lock_instance;
  struct not_taken {};
  // An unlocked object that never tried: what an instance that gave up a
  // folder keeps.
  lock_file(const std::string& path, not_taken);

  void take();
  // The folder that name is relative to, for the *at calls.
  int at() const;

  // -1 while this object does not hold the lock.
  int fd = -1;
  std::string path;
  // Own descriptor of the folder holding the file, or -1 when name is the
  // path itself.
  int folder = -1;
  std::string name;
  // Identity of the held file, valid while fd is not -1.
  dev_t device = 0;
  ino_t inode = 0;
};

// A working folder locked through its lock file "writeacc.dat". When the
// folder is held by another holder, the alternatives <folder>_1 to
// <folder>_4 are tried in turn. New folders are made for the user only.
class lock_directory {
public:
  // An empty folder path means the current folder. Never throws; after five
  // failed attempts the object is unlocked and dir names <folder>_5.
  explicit lock_directory(const std::string& folder);
  // The folder name inside the open folder parent_fd, which parent_path
  // names; dir is parent_path + "/" + the name locked. The folder and its
  // alternatives are made and opened below parent_fd without following a
  // link: a link at one of the names is passed over as a held folder is,
  // so the lock never lands outside parent_fd.
  lock_directory(int parent_fd, const std::string& parent_path, const std::string& name);
  // Releases the lock file and then, for a held lock_directory, removes the
  // folder when it is empty. Failures are ignored.
  virtual ~lock_directory();
  lock_directory(const lock_directory&) = delete;
  lock_directory& operator=(const lock_directory&) = delete;

  // The folder that was locked, or the last name tried when none was.
  std::string dir;
  // Never null once constructed; holders check lock->locked().
  std::unique_ptr<lock_file> lock;

  // The locked folder, open, for working in it by descriptor: held by
  // objects made below a parent folder's descriptor, else -1.
  int folder() const { return folder_fd_; }

protected:
  // Leaves everything to the derived class.
  lock_directory();

  bool remove_on_release = true;

private:
  // Own descriptors, -1 for folders locked by path.
  int parent_fd_ = -1;
  int folder_fd_ = -1;
  // The name of dir inside parent_fd_.
  std::string name_;
};

// The first free numbered folder <base>/1 ... <base>/1000, where the main
// program works (and keeps its trace file). The marker "remove.dir" in a
// folder tells the next instance that locks the same number that whatever
// the folder holds is stale: that instance wipes it before moving in. The
// folder stays when the lock ends.
class lock_instance : public lock_directory {
public:
  // Never throws for taken folders; stays unlocked when all 1000 are taken
  // or cannot be cleaned. Throws vexa::exception::system_error when the
  // marker of a chosen folder cannot be written.
  explicit lock_instance(const std::string& base);

  // The number of the folder in dir; 0 before the first try.
  int number = 0;

private:
  // Deletes everything in dir but the held lock file, the marker last.
  // False when anything stays.
  bool wipe_stale_contents() const;
};

}  // namespace vexa
