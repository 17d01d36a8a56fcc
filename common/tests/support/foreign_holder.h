#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace connect_file_fixtures {

// Takes a lock file in a child process, with the system's record lock
// alone, and holds it until released or the object goes.
class foreign_holder {
public:
  explicit foreign_holder(const std::string& lock_path) {
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only system calls from here on: other threads of the parent may
      // have held any lock of the library at the fork.
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
      struct flock request = {};
      request.l_type = F_WRLCK;
      request.l_whence = SEEK_SET;
      const char answer = fd >= 0 && ::fcntl(fd, F_SETLK, &request) == 0 ? '1' : '0';
      char ignored;
      if (::write(ready[1], &answer, 1) == 1) (void)!::read(release[0], &ignored, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_fd_ = release[1];
    char answer = '0';
    locked_ = ::read(ready[0], &answer, 1) == 1 && answer == '1';
    ::close(ready[0]);
  }
  ~foreign_holder() { release(); }
  foreign_holder(const foreign_holder&) = delete;
  foreign_holder& operator=(const foreign_holder&) = delete;

  // Lets go of the lock and waits until the child has ended.
  void release() {
    if (release_fd_ >= 0) ::close(release_fd_);
    release_fd_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool locked() const { return locked_; }
  std::string pid() const { return std::to_string(pid_); }

private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool locked_ = false;
};

}  // namespace connect_file_fixtures
