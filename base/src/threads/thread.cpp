/*
 * Starts detached pthreads and lets others wait for their end through the done_ semaphore.
 * detach() creates the thread under the global threads mutex, and starter() passes through that
 * same mutex before it calls run(), then posts done_. The mutex and the thread attributes are set
 * up by init_thread(), on demand if need be.
 */
#include "base/threads/thread.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/core/exception.h"
#include "base/core/random.h"
#include "base/log/errlog.h"
#include "base/threads/locks.h"

namespace vexa {

int32_t* thread_startup_error = nullptr;

namespace {

constexpr size_t max_stack_size = 0x200000;

rec_mutex* g_threads_mutex = nullptr;
pthread_attr_t g_detached_attr;
bool g_attr_ready = false;

// Threads may be started by static objects before start-up has run.
rec_mutex& threads_mutex() {
  if (!g_threads_mutex) init_thread();
  return *g_threads_mutex;
}

int32_t* startup_error_counter() {
  if (!thread_startup_error) thread_startup_error = new int32_t(0);
  return thread_startup_error;
}

const errlog& startup_log() {
  static const errlog log("thread startup");
  return log;
}

}  // namespace

thread::thread(bool delete_when_done, const std::string& name, int number)
    : name_(name.empty() ? std::string() : name + ":" + std::to_string(number)),
      delete_when_done_(delete_when_done) {}

thread::~thread() {
  try {
    synchronize();
  } catch (...) {
  }
}

void thread::detach(priority) {
  rec_lock lock(threads_mutex());
  if (started_) throw exception::function("detach");
  try {
    const int rc = pthread_create(&handle_, &g_detached_attr, &thread::starter, this);
    if (rc != 0) {
      startup_log().log_fmt_s("pthread_create failed: %1%", safe_strerror(rc));
      throw exception::function("detach");
    }
  } catch (...) {
    // Counts failures to start; a second detach() of a started thread throws before the try block
    // and is not counted.
    const int32_t count = __atomic_add_fetch(startup_error_counter(), 1, __ATOMIC_SEQ_CST);
    startup_log().log_fmt_i("error count: %1%", count);
    throw;
  }
  started_ = true;
  // Takes the permit, so that synchronize() blocks until starter() posts it back.
  done_.wait();
}

void thread::synchronize() {
  done_.wait();
  // Put back at once, so that further callers and the destructor get through as well.
  done_.post();
}

void* thread::starter(void* self) {
  auto* t = static_cast<thread*>(self);
  // Begins only once detach() has finished with the object.
  { rec_lock lock(threads_mutex()); }
  try {
    t->run();
  } catch (...) {
    // A thread's failure ends that thread only.
  }
  // Read before the post: once done_ is posted, a waiting owner may destroy the object. The post
  // must also precede the delete, because the destructor waits on done_.
  const bool delete_self = t->delete_when_done_;
  t->done_.post();
  if (delete_self) delete t;
  return nullptr;
}

uint64_t get_current_thread_id() { return static_cast<uint64_t>(pthread_self()); }

void print_threads(bool) {}

// Caps the default at 2 MiB: 8 MiB becomes 2 MiB, while 1 MiB stays.
size_t thread_stack_size_for(size_t system_default) { return std::min(system_default, max_stack_size); }

void init_thread() {
  srand(static_cast<unsigned>(time(nullptr)));
  if (!g_threads_mutex) g_threads_mutex = new rec_mutex;
  startup_error_counter();
  if (g_attr_ready) return;
  if (pthread_attr_init(&g_detached_attr) != 0 ||
      pthread_attr_setdetachstate(&g_detached_attr, PTHREAD_CREATE_DETACHED) != 0) {
    throw exception::function("init_thread");
  }
  size_t stack = 0;
  if (pthread_attr_getstacksize(&g_detached_attr, &stack) == 0 && stack > 0) {
    pthread_attr_setstacksize(&g_detached_attr, thread_stack_size_for(stack));
  }
  g_attr_ready = true;
}

void set_new_thread_stack_size(size_t bytes) {
  // Called for its side effect: it runs init_thread() if needed, so the attributes exist before
  // they are changed.
  threads_mutex();
  rec_lock lock(*g_threads_mutex);
  pthread_attr_setstacksize(&g_detached_attr, bytes);
}

void foreign_thread(bool seed) {
  if (seed) init_random();
}

}  // namespace vexa
