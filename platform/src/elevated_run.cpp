#include "platform/elevated_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace platform {

namespace {

bool write_all(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    const ssize_t put = ::write(fd, bytes, length);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    bytes += put;
    length -= static_cast<size_t>(put);
  }
  return true;
}

}  // namespace

std::string check_root_owned(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return "cannot examine " + path + ": " + std::strerror(errno);
  if (!S_ISREG(info.st_mode)) return path + " is not a regular file";
  if (info.st_uid != 0) return path + " is not owned by root";
  if (info.st_mode & (S_IWGRP | S_IWOTH)) return path + " is writable by group or others";
  return {};
}

elevated_result run_command(const std::vector<std::string>& command) { return run_command(command, -1); }

elevated_result run_command(const std::vector<std::string>& command, int output_fd) {
  elevated_result result;
  if (command.empty()) {
    result.error = "no program to run";
    return result;
  }
  std::vector<char*> argv;
  for (const std::string& part : command) argv.push_back(const_cast<char*>(part.c_str()));
  argv.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    result.error = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  // A pipe that reports exec failure: it closes unread when exec succeeds.
  int failed[2];
  if (::pipe2(failed, O_CLOEXEC) != 0) {
    result.error = std::string("pipe: ") + std::strerror(errno);
    ::close(out[0]);
    ::close(out[1]);
    return result;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::execvp(argv[0], argv.data());
    const int code = errno;
    [[maybe_unused]] ssize_t ignored = ::write(failed[1], &code, sizeof code);
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(failed[1]);
  if (child < 0) {
    result.error = std::string("fork: ") + std::strerror(errno);
    ::close(out[0]);
    ::close(failed[0]);
    return result;
  }
  char chunk[8192];
  while (true) {
    const ssize_t got = ::read(out[0], chunk, sizeof chunk);
    if (got > 0) {
      if (output_fd >= 0 && !write_all(output_fd, chunk, static_cast<size_t>(got))) output_fd = -1;
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    break;
  }
  ::close(out[0]);
  int exec_error = 0;
  const ssize_t reported = ::read(failed[0], &exec_error, sizeof exec_error);
  ::close(failed[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (reported == sizeof exec_error) {
    result.error = "cannot run " + command[0] + ": " + std::strerror(exec_error);
    return result;
  }
  result.started = true;
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

elevated_run::elevated_run()
    : elevated_run([](const std::vector<std::string>& command) { return run_command(command); }, ::geteuid() == 0) {}

elevated_run::elevated_run(command_runner runner, bool is_root) : runner_(std::move(runner)), is_root_(is_root) {}

elevated_result elevated_run::run(const std::string& program, const std::vector<std::string>& arguments) const {
  // pkexec wants an absolute path, and the check must look at the very file
  // that runs, not at whatever a symbolic link points to later.
  char* resolved = ::realpath(program.c_str(), nullptr);
  if (!resolved) {
    elevated_result refused;
    refused.error = "cannot find " + program + ": " + std::strerror(errno);
    return refused;
  }
  const std::string path(resolved);
  std::free(resolved);
  if (std::string why = check_root_owned(path); !why.empty()) {
    elevated_result refused;
    refused.error = std::move(why);
    return refused;
  }
  std::vector<std::string> command;
  if (!is_root_) command.push_back("pkexec");
  command.push_back(path);
  command.insert(command.end(), arguments.begin(), arguments.end());
  return runner_(command);
}

}  // namespace platform
