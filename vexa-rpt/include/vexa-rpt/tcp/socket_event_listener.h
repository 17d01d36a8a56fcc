#pragma once

#include "base/core/exception.h"
#include "base/core/refc.h"
#include "base/tasks/executor.h"
#include "base/tasks/runnable.h"

// A socket event thread: one thread that waits on all its registered
// descriptors with one poll and calls the receiver of each ready one, and
// that runs tasks posted from any thread between two waits. Everything a
// registered receiver does runs on this thread, so a connection needs no
// lock of its own. Event threads never take the library lock.

struct pollfd;

namespace vexa {

class i_socket_event_listener : public virtual refc_obj_class {
public:
  // The receiver of one descriptor's readiness (or error, or hang-up).
  class i_sink : public virtual refc_obj_class {
  public:
    virtual void socket_event() = 0;
    ~i_sink() override = default;
    // The listener's thread ends because its wait failed (reason: the
    // system error "run" / "poll"); called on that thread once for every
    // receiver still registered, which is never served again.
    virtual void listener_stopped(const exception& reason);
  };

  // One registered descriptor. Releasing the last reference unregisters
  // it; that, and set_mode, only on the listener's own thread.
  class i_registration : public virtual refc_obj_class {
  public:
    virtual void set_mode(int mode) = 0;
    ~i_registration() override = default;
  };

  // Modes and the events they ask for (errors and hang-ups always come):
  // 0 read, 1 read and write, 2 write, 3 errors only, 4 pending connect
  // (write), 5 listening socket (read).
  //
  // Registers descriptor on the listener's own thread (elsewhere the
  // process ends: a programming error). Throws exception::function("listen")
  // when it is registered already.
  virtual refc_obj<i_registration> listen(const refc_obj<i_sink>& sink, int descriptor, int mode) = 0;
  // Queues a task from any thread; it runs once on the event thread and is
  // then deleted. What either throws is swallowed.
  virtual void execute(const runnable& task) = 0;
  ~i_socket_event_listener() override = default;

  // A new listener whose thread runs. Throws the thread's start error.
  static refc_obj<i_socket_event_listener> create();

  // The wait call in poll's form, so that tests can make it fail.
  using poll_function = int (*)(::pollfd* entries, unsigned long count, int timeout_ms);
  // create with the thread waiting through poll_call instead of poll.
  static refc_obj<i_socket_event_listener> create(poll_function poll_call);
};

namespace fd_utils {
// FIONBIO on or off; throws the system error "set_nonblocking" /
// "ioctl_FIONBIO".
void set_nonblocking(int descriptor, bool on);
}  // namespace fd_utils

// Starts the event threads and pools of the TCP layer; called once by the
// library's start-up, after SIGPIPE is ignored.
void netmt_tcpip_init();

}  // namespace vexa
