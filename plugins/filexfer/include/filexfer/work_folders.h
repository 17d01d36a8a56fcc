#pragma once

#include <memory>
#include <string>
#include <utility>

// The work folders of simple transfers carry a mark of this program's, a
// file that the receiving run holds locked while it lives. A work folder
// whose mark nobody holds was left by a run that never cleaned up (its
// program was killed), and the next start removes it.
namespace ft_impl {

// The name of the mark inside a work folder; received entries may not take
// it.
extern const char k_work_mark[];

// A held mark. Its end only lets the lock go, as the end of its process
// does; release takes the mark away before the run empties or leaves the
// folder.
class work_mark {
public:
  // Marks the work folder at path, made just now; null when the mark
  // cannot be made or locked.
  static std::unique_ptr<work_mark> make(const std::string& path);
  ~work_mark();
  work_mark(const work_mark&) = delete;
  work_mark& operator=(const work_mark&) = delete;

  void release();

private:
  work_mark(std::string path, int descriptor) : path_(std::move(path)), descriptor_(descriptor) {}

  std::string path_;  // of the mark
  int descriptor_;
};

// Removes, below folder, every work folder ("*.file_part") that is a folder
// of this user's, no link, and carries a mark that nobody holds; nothing
// else is touched, and what cannot be removed stays. Never throws.
void remove_stale_work_folders(const std::string& folder);

}  // namespace ft_impl
