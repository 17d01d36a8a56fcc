#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "filexfer/target_files.h"
#include "filexfer/work_folders.h"

namespace ft_impl {

// Where a receiving run writes: settled before its first file and again
// whenever the person picks another folder, by asking for a folder when
// none is known, making sure the run can write there (in a private work
// folder for simple transfers) and that the disk has room for what is
// still to come, and letting the person go on anyway, browse for another
// folder, or give up.
class destination {
public:
  // True when the run may write to its (possibly changed) destination;
  // false once the run was stopped (reason 2, or 4 with the problem as its
  // text when the person closed the question without an answer).
  bool set_destination(receiving_run& run, std::string folder);
  // The folder the peer's file manager named, taken as it is: nobody here
  // is asked. False once the run was stopped with reason 4 and the problem
  // as its text, when the folder cannot be written or has no room for
  // what is still to come.
  bool take_named_folder(receiving_run& run, const std::string& folder);

  // The folder the run writes to now; for a simple transfer its work
  // folder.
  const std::string& folder() const { return folder_; }
  // Every folder the run has written to, in order.
  const std::vector<std::string>& used() const { return used_; }
  // Takes the marks out of the run's work folders, before they are left
  // or emptied.
  void release_work_marks();

private:
  bool ask_folder(receiving_run& run, std::string& folder);
  bool prepare_work_folder(receiving_run& run, std::string& folder);
  void use_destination(receiving_run& run, const std::string& folder);

  // Drops a work folder made for a folder that is not used.
  void drop_work_folder(receiving_run& run, const std::string& chosen, const std::string& work);

  std::string folder_;
  std::vector<std::string> used_;
  // The mark of the work folder made last, until the run uses the folder.
  std::unique_ptr<work_mark> made_mark_;
  std::vector<std::unique_ptr<work_mark>> marks_;
};

// Whether the file system of path has bytes free for this user. A path
// that cannot be asked counts as having room.
bool check_free_space(const std::string& path, uint64_t bytes);
// Replaces the check for tests; an empty function restores it.
void set_free_space_check(std::function<bool(const std::string& path, uint64_t bytes)> check);

}  // namespace ft_impl
