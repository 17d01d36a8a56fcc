/*
 * Wraps pthread mutexes and read-write locks in classes and sets up the library-wide lock. That
 * lock is reached through the pointers vexa_lock and vexa_unlock, which a host may fill with its
 * own functions; otherwise init_vexalock points them at a recursive global mutex. One of the two
 * must have happened before library_lock_if_free is used.
 */
#include "base/threads/locks.h"

#include <cstdlib>
#include <set>

#include "base/core/exception.h"

namespace vexa {

namespace {

// The attribute every recursive mutex of the process is made with. It is
// made on first use, so mutexes of static objects work before start-up.
const pthread_mutexattr_t* recursive_attribute() {
  static const pthread_mutexattr_t* attribute = [] {
    static pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0 || pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) != 0) {
      // Without recursive mutexes no lock of the library can be made.
      std::abort();
    }
    return &attr;
  }();
  return attribute;
}

void global_lock() { g_global_mutex->lock(); }
void global_unlock() { g_global_mutex->unlock(); }

}  // namespace

rec_mutex::rec_mutex() {
  if (pthread_mutex_init(&mutex_, recursive_attribute()) != 0) throw exception::function("rec_mutex");
}

rec_mutex::~rec_mutex() { pthread_mutex_destroy(&mutex_); }

void rec_mutex::lock() {
  if (pthread_mutex_lock(&mutex_) != 0) throw exception::function("lock");
}

// A thread that already holds the mutex succeeds again and owes one more unlock. Errors other than
// "busy" also give false.
bool rec_mutex::try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }

void rec_mutex::unlock() {
  if (pthread_mutex_unlock(&mutex_) != 0) throw exception::function("unlock");
}

rec_lock::rec_lock(rec_mutex* mutex) : mutex_(mutex) { mutex_->lock(); }

rec_lock::~rec_lock() {
  try {
    // An exception leaving a destructor would end the process, so a failed unlock is swallowed.
    unlock();
  } catch (...) {
  }
}

void rec_lock::unlock() {
  if (mutex_) {
    rec_mutex* held = mutex_;
    // Cleared before the unlock, so a second call or the destructor does nothing, even if
    // unlocking throws.
    mutex_ = nullptr;
    held->unlock();
  }
}

rw_mutex::rw_mutex() {
  if (pthread_rwlock_init(&lock_, nullptr) != 0) throw exception::function("rw_mutex");
}

rw_mutex::~rw_mutex() { pthread_rwlock_destroy(&lock_); }

void rw_mutex::lock_read() {
  if (pthread_rwlock_rdlock(&lock_) != 0) throw exception::function("lock_read");
}

void rw_mutex::unlock_read() {
  if (pthread_rwlock_unlock(&lock_) != 0) throw exception::function("unlock_read");
}

void rw_mutex::lock_write() {
  if (pthread_rwlock_wrlock(&lock_) != 0) throw exception::function("lock_write");
}

void rw_mutex::unlock_write() {
  if (pthread_rwlock_unlock(&lock_) != 0) throw exception::function("unlock_write");
}

rw_lock_r::rw_lock_r(rw_mutex& mutex) : mutex_(&mutex) { mutex_->lock_read(); }

rw_lock_r::~rw_lock_r() {
  try {
    mutex_->unlock_read();
  } catch (...) {
  }
}

rw_lock_w::rw_lock_w(rw_mutex& mutex) : mutex_(&mutex) { mutex_->lock_write(); }

rw_lock_w::~rw_lock_w() {
  try {
    mutex_->unlock_write();
  } catch (...) {
  }
}

void rwlock_init() {}

void (*vexa_lock)() = nullptr;
void (*vexa_unlock)() = nullptr;
rec_mutex* g_global_mutex = nullptr;
void (*x_vexa_lock_forbidden)(uint64_t) = nullptr;

// Trying without waiting works for the built-in mutex. A host's lock has no such form here, so it
// is taken by waiting, and the lock is then owned in any case.
library_lock_if_free::library_lock_if_free() {
  if (vexa_lock == global_lock) {
    owns_ = g_global_mutex->try_lock();
    return;
  }
  vexa_lock();
  owns_ = true;
}

library_lock_if_free::~library_lock_if_free() {
  if (owns_) vexa_unlock();
}

// Does nothing if a host has set either function or on a second call. The checks take no lock, so
// this must finish before other threads use the library lock.
void init_vexalock() {
  recursive_attribute();
  if (g_global_mutex || vexa_lock || vexa_unlock) return;
  // The mutex is made before the pointers are set, because global_lock uses it without a null
  // check.
  g_global_mutex = new rec_mutex;  // lives until the process ends
  vexa_lock = global_lock;
  vexa_unlock = global_unlock;
}

// A host's hook replaces the set entirely and is called without taking the library lock here.
void vexa_lock_forbidden(uint64_t thread_id) {
  if (x_vexa_lock_forbidden) {
    x_vexa_lock_forbidden(thread_id);
    return;
  }
  // Nothing reads the set; it is kept for the host's debug view.
  static std::set<uint64_t>* forbidden = nullptr;
  library_lock lock;
  if (!forbidden) forbidden = new std::set<uint64_t>;
  forbidden->insert(thread_id);
}

}  // namespace vexa
