#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/tasks/executor.h"
#include "base/threads/locks.h"

namespace vexa {

// A child program with pipes on its standard input and output (and, when
// captured, its error output). The command is looked up through PATH unless
// it holds a "/"; arguments are passed as an argument vector, never through
// a shell. The child keeps no descriptor of this process except its three
// standard ones and those listed in keep_fds.
//
// One thread uses a process, except that kill, done and wait may be called
// from several threads when the options asked for a mutex. Failures throw
// vexa::exception.
class process {
public:
  // Receives a child's output on the executor that runs its reader.
  class capture_output {
  public:
    virtual ~capture_output();
    // A piece of output; called until the output ends.
    virtual void output(const char* bytes, size_t length) = 0;
    // Called once, before any output, with the child's process id.
    virtual void pid(int child) = 0;
  };

  // Cuts the stream into lines for an inner capture: each line without its
  // line feed and a carriage return before it, empty lines too. What is left
  // without a line feed is delivered when this object goes (unless empty).
  // Exceptions of the inner capture are swallowed.
  class capture_output_lines : public capture_output {
  public:
    explicit capture_output_lines(std::unique_ptr<capture_output> inner);
    ~capture_output_lines() override;
    capture_output_lines(const capture_output_lines&) = delete;
    capture_output_lines& operator=(const capture_output_lines&) = delete;

    void output(const char* bytes, size_t length) override;
    void pid(int child) override;

  private:
    void deliver(const std::string& line);

    std::string partial_;
    std::unique_ptr<capture_output> inner_;
  };

  struct options {
    // The child changes into the command's folder and runs it as "./" + its
    // base name.
    bool run_in_exe_dir = false;
    // The child changes into this folder and runs the command by its
    // absolute path.
    const std::string* workdir = nullptr;
    // Descriptors the child keeps open (close-on-exec is cleared for them).
    const std::set<int>* keep_fds = nullptr;
    // A capture receives the output on its executor, which is then required;
    // the process takes the capture over (the field is left empty).
    executor out_executor;
    std::unique_ptr<capture_output> out_capture;
    // Without a capture the child's error output stays this process's.
    executor err_executor;
    std::unique_ptr<capture_output> err_capture;
    bool use_mutex = false;
    // The child leads a process group of its own, and the handle's end (or
    // kill) kills that whole group, also after the child itself has ended:
    // nothing it started can live on holding the output open.
    bool own_process_group = false;
  };

  using read_callback = void (*)(void* context, const char* bytes, size_t length);

  // Start the child; throw "init_" (a capture without its executor),
  // "init_"/"pipe" or "init_"/"fork", leaving no descriptor open. A program
  // that cannot be run, or whose folder cannot be entered, ends as a child
  // killed by SIGKILL.
  process(const std::string& command, const std::vector<std::string>& arguments);
  process(const std::string& command, const std::vector<std::string>& arguments, options& opts);
  // Closes the pipes, then kills and reaps a child that still runs, unless
  // the handle was detached.
  ~process();
  process(const process&) = delete;
  process& operator=(const process&) = delete;

  // The child sees end of file on its standard input.
  void close_write();
  // Closes this end of the child's output, which read then refuses: a child
  // that still writes there gets EPIPE (or dies of SIGPIPE unless it
  // ignores it). A captured output is its reader's and stays open.
  void close_read();
  // From now on the handle's destruction leaves the child running and
  // unreaped, so that its own exit can still be seen: whoever holds its id
  // waits for it (waitpid). done, wait and kill work as before.
  void detach() { detached_ = true; }
  // Writes all bytes to the child's standard input; throws "write" when the
  // input is closed or the write fails.
  void write(const char* bytes, size_t length);
  // Reads one piece of standard output (up to 8,192 bytes) and hands it to
  // callback; false at end of output. With a time-out of 1 second or more,
  // a child that writes nothing for that long is killed (status -9) and
  // "read" is thrown; 0 or less waits without limit. Throws "read" when the
  // output is not read here (captured or closed) or the read fails.
  bool read(read_callback callback, void* context, int64_t timeout_seconds);
  // As read, but one piece is up to size bytes of the caller's buffer
  // (size at least 1), so that a reader that forwards output in bulk takes
  // what the pipe holds in fewer calls.
  bool read(read_callback callback, void* context, int64_t timeout_seconds, char* buffer, size_t size);
  // A read callback that appends to the std::string given as context.
  static void string_reader(void* context, const char* bytes, size_t length);

  // Whether the child has ended; reaps it the first time. A stopped child has
  // not ended. Throws "done" when waitpid fails.
  bool done();
  // Asks done every 100 ms for up to seconds; when the child has ended
  // stores exit_status through status (when given) and returns true.
  bool wait(int64_t seconds, int64_t* status);
  // Kills and reaps a child that has not been reaped yet; exit_status
  // becomes value. With its own process group, the group is killed first.
  void kill(int64_t value);

  // The child's id, -1 once it has been reaped.
  int pid() const { return pid_; }
  // -1 until the child is reaped; then its exit code (0 to 255), minus the
  // signal that ended it, or the value given to kill.
  int64_t exit_status() const { return exit_status_; }

  // Runs command to its end with this process's standard descriptors and
  // returns its exit code, or minus the signal that ended it. A child that
  // runs past timeout_seconds is killed and "system" is thrown. Time-out -1
  // starts the program detached (in a session of its own, reaped by nobody
  // here) and returns 0 at once.
  static int system(const std::string& command, const std::vector<std::string>& arguments,
                    int64_t timeout_seconds);
  // Runs command and returns all it writes to its standard output; the
  // time-out applies to each read as in read. When status is given it gets
  // the exit status, or -1 when the child had not ended by the end of its
  // output (with the waiting fix flag on, it is waited for instead, up to
  // the time-out or 5 seconds, and "system_immediate" thrown when it has
  // not ended).
  static std::string system_immediate(const std::string& command, const std::vector<std::string>& arguments,
                                      int64_t* status = nullptr, int64_t timeout_seconds = 0);

private:
  void init_(const std::string& command, const std::vector<std::string>& arguments, options& opts);

  std::unique_ptr<rec_mutex> mutex_;
  int pid_ = -1;
  // The child's process group while it may still have members; -1 when it
  // shares this process's group or the group has been killed.
  int group_ = -1;
  int write_fd_ = -1;
  int read_fd_ = -1;
  bool detached_ = false;
  char buffer_[8192];
  int64_t exit_status_ = -1;
};

// Opens a document or URL with the user's default application (xdg-open),
// detached. Throws "generic_open" for a target that starts with "-", which
// the opener would take for an option.
void generic_open(const std::string& target);

// As generic_open, from a process that may run as root on behalf of the
// person at the machine: as root the target is opened as the console user
// (through sudo, with that user's display and run-time folder), else, or
// when there is no such user or no sudo, through env as this process.
// Throws "generic_open_ex" for a target that starts with "-" and when env
// cannot be found.
void generic_open_ex(const std::string& target);
// generic_open_ex with the question "running as root?" answered by the
// caller.
void generic_open_ex(const std::string& target, bool running_as_root);

// Opens the mail link to, subject, body: with generic_open_ex when
// as_console_user, else with generic_open. The fourth text is not used.
void send_email(const std::string& to, const std::string& subject, const std::string& body,
                const std::string& unused, bool as_console_user);

// The size of the process's descriptor table.
int get_max_fds();

// The process environment, each entry split at its first "=" (an entry
// without one has an empty value); of two entries with one name the later
// wins.
std::map<std::string, std::string> get_environment();

}  // namespace vexa
