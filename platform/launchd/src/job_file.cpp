#include "launchd/job_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/core/exception.h"

namespace launchd {

namespace {

// Far above any job file; a larger one is no job file.
constexpr off_t k_max_size = 1 << 20;

class descriptor {
public:
  explicit descriptor(int fd) : fd_(fd) {}
  ~descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  descriptor(const descriptor&) = delete;
  descriptor& operator=(const descriptor&) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

job_description read_job_file(const std::string& path) {
  const std::string name = base_name(path);
  const std::string suffix = ".plist";
  if (path.empty() || path[0] != '/')
    throw refused_file(file_refusal::missing, path + ": the job file's path is not absolute");
  // O_NONBLOCK keeps a FIFO put in the file's place from holding the open.
  const descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (file.get() < 0) {
    if (errno == ELOOP) throw refused_file(file_refusal::untrusted, path + ": the job file is a symbolic link");
    throw refused_file(file_refusal::missing, path + ": " + vexa::system_error_string());
  }
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) throw refused_file(file_refusal::missing, path + ": " + vexa::system_error_string());
  if (!S_ISREG(status.st_mode)) throw refused_file(file_refusal::untrusted, path + ": the job file is no regular file");
  if (status.st_uid != 0) throw refused_file(file_refusal::untrusted, path + ": the job file is not owned by root");
  if (status.st_mode & (S_IWGRP | S_IWOTH))
    throw refused_file(file_refusal::untrusted, path + ": the job file is writable by group or others");
  if (status.st_size > k_max_size) throw refused_file(file_refusal::malformed, path + ": the job file is too large");

  std::string text(static_cast<size_t>(status.st_size), '\0');
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t got = ::read(file.get(), text.data() + done, text.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw refused_file(file_refusal::missing, path + ": " + vexa::system_error_string());
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  text.resize(done);

  job_description job;
  try {
    job = parse_job(text);
  } catch (const vexa::exception& error) {
    throw refused_file(file_refusal::malformed, path + ": " + error.description());
  }
  if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0 ||
      name.substr(0, name.size() - suffix.size()) != job.label)
    throw refused_file(file_refusal::malformed, path + ": the job file is not named after its label \"" + job.label +
                                                    "\" with \".plist\"");
  return job;
}

}  // namespace launchd
