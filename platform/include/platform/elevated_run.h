#pragma once

#include <functional>
#include <string>
#include <vector>

namespace platform {

// How an elevated run ended.
struct elevated_result {
  bool started = false;  // the program (or the elevation helper) was run
  int exit_status = -1;  // its exit status; -1 when it did not exit normally
  std::string error;     // why it was refused or could not start; empty otherwise

  bool succeeded() const { return started && exit_status == 0; }
};

// Runs a command line (program first) and waits for it, its output read to
// the end and dropped.
using command_runner = std::function<elevated_result(const std::vector<std::string>& command)>;

// Runs program with administrator rights: directly when this process is
// already root, else through pkexec, which asks for the credentials. A
// program that is not owned by root, or that group or others can write, is
// refused without running anything, since whoever can change it would run
// their own code as root.
class elevated_run {
public:
  // Runs for real: fork and exec, no shell.
  elevated_run();
  // Hands the command line to runner instead; is_root stands for the
  // process's effective user being root.
  elevated_run(command_runner runner, bool is_root);

  elevated_result run(const std::string& program, const std::vector<std::string>& arguments) const;

private:
  command_runner runner_;
  bool is_root_;
};

// The real runner: execvp of command[0] with its output on a pipe that is
// read to the end.
elevated_result run_command(const std::vector<std::string>& command);
// The same, with the program's output copied to output_fd as it comes (-1
// drops it); once a write there fails, the rest is still read and dropped,
// so the program never blocks on a full pipe.
elevated_result run_command(const std::vector<std::string>& command, int output_fd);

// Empty when path is a regular file owned by root that neither group nor
// others may write, else the reason it is not.
std::string check_root_owned(const std::string& path);

}  // namespace platform
