#include "base/system/on_terminate.h"

#include <semaphore.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/core/exception.h"
#include "base/crash/crash.h"
#include "base/threads/thread.h"

namespace vexa {

namespace {

// A POSIX semaphore, because sem_post is one of the few calls a signal
// handler may make.
sem_t g_terminate_signalled;

void on_terminate_signal(int) {
  const int saved_errno = errno;
  // A full count means the terminate thread is being woken anyway.
  if (sem_post(&g_terminate_signalled) != 0 && errno != EOVERFLOW) drop_dead();
  errno = saved_errno;
}

class terminate_thread : public thread {
public:
  explicit terminate_thread(void (*callback)()) : thread(true, std::string(), 0), callback_(callback) {}

protected:
  void run() override {
    while (sem_wait(&g_terminate_signalled) != 0) {
      if (errno != EINTR) return;
    }
    callback_();
  }

private:
  void (*callback_)();
};

}  // namespace

void on_terminate(void (*callback)(), void*) {
  static std::mutex install_mutex;
  static bool installed = false;
  std::lock_guard<std::mutex> guard(install_mutex);
  if (installed) throw exception::function("on_terminate");
  if (sem_init(&g_terminate_signalled, 0, 0) != 0) throw exception::function("on_terminate");

  auto* waiter = new terminate_thread(callback);
  try {
    waiter->detach(0);
  } catch (...) {
    delete waiter;
    sem_destroy(&g_terminate_signalled);
    throw exception::function("on_terminate");
  }
  installed = true;

  struct sigaction action {};
  action.sa_handler = on_terminate_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal_number : {SIGHUP, SIGINT, SIGTERM}) {
    if (sigaction(signal_number, &action, nullptr) != 0) throw exception::function("on_terminate");
  }
}

}  // namespace vexa
