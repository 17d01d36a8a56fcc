#include "daemon/exit_watch.h"

#include <cerrno>
#include <csignal>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "platform/process_exit_watch.h"

namespace daemon_impl {
namespace {

const vexa::errlog notify_log("notify");

}  // namespace

void exit_watch::kill() const { process_->signal(SIGKILL); }

exit_watch watch_exit(int pid) {
  exit_watch watch;
  try {
    vexa::fut<int> exited = watch.exited_;
    watch.process_ = platform::process_exit_watch::instance().watch(pid, [exited, pid]() mutable {
      notify_log.log_fmt_i("process %1% exited", pid);
      exited.set(0);
    });
  } catch (const platform::exit_watch_error& failure) {
    errno = failure.code().value();
    throw vexa::exception::system_error(failure.registering() ? "init" : "process_exit_watch", failure.call());
  }
  return watch;
}

}  // namespace daemon_impl
