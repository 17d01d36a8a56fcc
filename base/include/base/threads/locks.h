#pragma once

#include <pthread.h>

#include <cstdint>

namespace vexa {

// A recursive mutex. Failures of the underlying calls throw
// vexa::exception::function with the operation's name.
class rec_mutex {
public:
  rec_mutex();  // throws "rec_mutex"
  ~rec_mutex();
  rec_mutex(const rec_mutex&) = delete;
  rec_mutex& operator=(const rec_mutex&) = delete;

  void lock();    // throws "lock"
  void unlock();  // throws "unlock"
  // Takes the mutex when no other thread holds it.
  bool try_lock();

private:
  pthread_mutex_t mutex_;
};

// Holds a rec_mutex from construction until unlock() or destruction.
class rec_lock {
public:
  explicit rec_lock(rec_mutex* mutex);
  explicit rec_lock(rec_mutex& mutex) : rec_lock(&mutex) {}
  ~rec_lock();
  rec_lock(const rec_lock&) = delete;
  rec_lock& operator=(const rec_lock&) = delete;

  // Releases early; a second call does nothing.
  void unlock();

private:
  rec_mutex* mutex_;
};

class rw_mutex {
public:
  rw_mutex();  // throws "rw_mutex"
  ~rw_mutex();
  rw_mutex(const rw_mutex&) = delete;
  rw_mutex& operator=(const rw_mutex&) = delete;

  void lock_read();
  void unlock_read();
  void lock_write();
  void unlock_write();

private:
  pthread_rwlock_t lock_;
};

class rw_lock_r {
public:
  explicit rw_lock_r(rw_mutex& mutex);
  ~rw_lock_r();
  rw_lock_r(const rw_lock_r&) = delete;
  rw_lock_r& operator=(const rw_lock_r&) = delete;

private:
  rw_mutex* mutex_;
};

class rw_lock_w {
public:
  explicit rw_lock_w(rw_mutex& mutex);
  ~rw_lock_w();
  rw_lock_w(const rw_lock_w&) = delete;
  rw_lock_w& operator=(const rw_lock_w&) = delete;

private:
  rw_mutex* mutex_;
};

// Module start-up of the reader-writer locks; nothing to do.
void rwlock_init();

// The process-wide recursive library lock. In a plug-in both functions are
// the host's.
extern void (*vexa_lock)();
extern void (*vexa_unlock)();
extern rec_mutex* g_global_mutex;

// Holds the library lock for a scope.
class library_lock {
public:
  library_lock() { vexa_lock(); }
  ~library_lock() { vexa_unlock(); }
  library_lock(const library_lock&) = delete;
  library_lock& operator=(const library_lock&) = delete;
};

// Holds the library lock for a scope when it can be had at once: when no
// other thread holds it, or when a host's lock is bound, which has no
// such test and is waited for.
class library_lock_if_free {
public:
  library_lock_if_free();
  ~library_lock_if_free();
  library_lock_if_free(const library_lock_if_free&) = delete;
  library_lock_if_free& operator=(const library_lock_if_free&) = delete;

  bool owns() const { return owns_; }

private:
  bool owns_;
};

// Makes the recursive mutex attribute and, unless a host's lock is bound
// already, the library lock.
void init_vexalock();

// Records a thread that must never take the library lock.
extern void (*x_vexa_lock_forbidden)(uint64_t thread_id);
void vexa_lock_forbidden(uint64_t thread_id);

}  // namespace vexa
