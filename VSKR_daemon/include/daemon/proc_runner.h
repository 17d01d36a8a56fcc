#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/core/refc.h"
#include "base/system/process.h"
#include "base/threads/locks.h"
#include "daemon/os_sys_v2.h"

namespace daemon_impl {

// The receiver of a program run to completion by run_simple_proc.
class simple_proc {
public:
  virtual ~simple_proc() = default;
  virtual void started(int pid) = 0;
  virtual void output(const std::string& text) = 0;
  virtual void exited(int exit_code) = 0;
};

// The stop handle of one program started by start_proc. Once stopped it
// stays stopped; stopping again does nothing.
class proc_ctrl : public os_proc_ctrl {
public:
  // Kills the running program; its run then ends with stopped 0. Before the
  // program exists, the run ends with error "process already stopped"
  // instead. Any thread.
  void stop() override;

private:
  friend class proc_run;

  vexa::rec_mutex lock_;
  // Filled only while the runner reads the program's output.
  std::shared_ptr<vexa::process> process_;
  bool stopped_ = false;
};

// Runs executable on a pool thread of its own and returns its stop handle at
// once. The receiver gets, from that thread: starting, session (when
// session_key is not empty), started, output pieces of at most 8,192 bytes
// through cout, then stopped with the exit code (minus the signal that ended
// it; 0 when stop ended it), or error at any point. A path that cannot be
// started gives only error "executable not found". stopped follows the
// program's exit as soon as it happens; a program that closes its output
// but lives on is killed after 5 s of the relative clock and reports -9.
vexa::refc_obj<proc_ctrl> start_proc(const vexa::refc_obj<os_proc_cb>& receiver, const std::string& executable,
                                     const std::vector<std::string>& arguments, const std::string& session_key);

// Runs executable to its end on the calling thread and returns its exit
// code, -1 on any failure (the receiver then gets the output
// "error running: " and the reason). With read_timeout_seconds of 1 or more a
// program that writes nothing for that long on the relative clock is killed;
// 0 waits without limit. Never throws.
int run_simple_proc(simple_proc& receiver, const std::string& executable, const std::vector<std::string>& arguments,
                    int read_timeout_seconds);

}  // namespace daemon_impl
