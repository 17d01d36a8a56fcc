#pragma once

#include <pthread.h>

#include <cstdint>
#include <string>

#include "base/threads/semaphore.h"

namespace vexa {

// A thread of the library. Subclasses implement run(); detach() starts it
// once. With delete_when_done the object deletes itself when run() returns;
// otherwise its owner destroys it, which waits for run() to end.
//
// The base destructor runs after the subclass's, too late to keep run()
// from seeing a half-destroyed object: a subclass whose owner destroys it
// calls synchronize() first thing in its own destructor.
class thread {
public:
  using priority = int;

  // The name becomes "<name>:<number>" when name is not empty; it lives in
  // the object only.
  thread(bool delete_when_done, const std::string& name, int number);
  virtual ~thread();
  thread(const thread&) = delete;
  thread& operator=(const thread&) = delete;

  // Starts the thread. The priority is accepted and not applied. Throws
  // "detach" when the thread was started before or cannot be created.
  void detach(priority prio = 0);
  // Waits until run() has returned; at once when never started or done.
  void synchronize();

  const std::string& name() const { return name_; }

protected:
  virtual void run() = 0;

private:
  static void* starter(void* self);

  std::string name_;
  semaphore done_{1, 1};
  bool delete_when_done_;
  bool started_ = false;
  pthread_t handle_{};
};

// Counts failed thread starts; a plug-in's copy counts into the host's.
extern int32_t* thread_startup_error;

uint64_t get_current_thread_id();
void print_threads(bool all);

// Module start-up: seeds rand, makes the detached-thread attribute and caps
// the stack size of new threads. Throws "init_thread".
void init_thread();

// The stack size new threads get for a given system default: at most 2 MiB.
size_t thread_stack_size_for(size_t system_default);

// Sets the stack size of threads started from now on. Tests use an
// impossible size to make thread creation fail.
void set_new_thread_stack_size(size_t bytes);

// Prepares a thread the library did not create; with seed it re-seeds the
// C library's random generators.
void foreign_thread(bool seed);

}  // namespace vexa
