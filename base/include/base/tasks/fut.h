#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <variant>

#include "base/core/exception.h"
#include "base/tasks/executor.h"
#include "base/threads/locks.h"

// A continuation of a future, registered across module boundaries: three
// machine words without padding, the same in the host and every plug-in.
struct xapi_fut_notify {
  void* target;
  void (*on_value)(void* target);
  void (*on_exception)(void* target, const char* description);
};
static_assert(sizeof(xapi_fut_notify) == 3 * sizeof(void*));

namespace vexa {

enum fut_status : int32_t {
  fut_pending = 1,  // neither value nor exception yet
  fut_failed = 2,   // holds an exception
  fut_set = 3,      // holds a value
};

// The part of a future's shared state that does not depend on the value
// type. Continuations are called with no lock held, on the thread that
// completes the future, ordered by their three words as unsigned numbers.
class fut_state_base {
public:
  fut_state_base() = default;
  fut_state_base(const fut_state_base&) = delete;
  fut_state_base& operator=(const fut_state_base&) = delete;

  void add_ref() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  fut_status status();
  // Throws "fut already set" when the future is complete.
  void set_exception(const exception& e);
  // The stored exception when failed, else null.
  const exception* failure();
  // Throws "fut not set" while pending, a copy of the exception when failed.
  void check_value();

  void add_notify(const xapi_fut_notify& record, void (*on_added)(void*), void* argument, bool* failed);
  bool remove_notify(const xapi_fut_notify& record);
  void then(const executor& ex, const runnable& r);
  void sync();
  bool wait(int64_t milliseconds, bool fail_on_timeout);

protected:
  // Continuations of `then` that never fired have their runnables deleted.
  virtual ~fut_state_base();

  struct notify_order {
    bool operator()(const xapi_fut_notify& a, const xapi_fut_notify& b) const;
  };
  using notify_set = std::set<xapi_fut_notify, notify_order>;

  // With mutex_ held: throws "fut already set" unless pending.
  void check_pending() const;
  // Fails the future with e when it is still pending; false when it was
  // complete already.
  bool fail_if_pending(const exception& e);
  static void notify_value(std::unique_ptr<notify_set> waiting);

  rec_mutex mutex_;
  fut_status status_ = fut_pending;
  std::unique_ptr<notify_set> notify_;
  std::unique_ptr<exception> error_;

private:
  std::atomic<int32_t> refs_{1};
};

template <class T>
class fut_state : public fut_state_base {
public:
  void set(const T& value) {
    std::unique_ptr<notify_set> waiting;
    {
      rec_lock lock(mutex_);
      check_pending();
      value_.emplace(value);
      waiting = std::move(notify_);
      status_ = fut_set;
    }
    notify_value(std::move(waiting));
  }

  const T& get() {
    check_value();
    return *value_;
  }

private:
  std::optional<T> value_;
};

// A value of type T or an exception, set once, shared by all copies of
// the handle. Completion calls the registered continuations.
template <class T>
class fut {
public:
  fut() : state_(new fut_state<T>) {}
  fut(const fut& other) : state_(other.state_) { state_->add_ref(); }
  fut& operator=(const fut& other) {
    other.state_->add_ref();
    state_->release();
    state_ = other.state_;
    return *this;
  }
  ~fut() { state_->release(); }

  // Both throw vexa::exception("fut already set") when already complete;
  // the first completion stays.
  void set(const T& value) { state_->set(value); }
  void set_exception(const vexa::exception& e) { state_->set_exception(e); }

  // Throws "fut not set" while pending and a copy of the exception when
  // failed.
  const T& get() const { return state_->get(); }
  // The exception when failed, else null.
  const vexa::exception* exception() const { return state_->failure(); }
  fut_status status() const { return state_->status(); }

  // While pending: registers record once, calling on_added(argument) when it
  // is new. When failed: sets *failed. When set: does nothing (the caller
  // takes the value itself).
  void add_notify(const xapi_fut_notify& record, void (*on_added)(void*), void* argument, bool* failed) const {
    state_->add_notify(record, on_added, argument, failed);
  }
  // Whether the record was registered (and is not any more).
  bool remove_notify(const xapi_fut_notify& record) const { return state_->remove_notify(record); }

  // Executes r on ex once the future is complete; at once, before
  // returning, when it is complete already.
  void then(const executor& ex, const runnable& r) const { state_->then(ex, r); }
  // Blocks until the future is complete.
  void sync() const { state_->sync(); }
  // Blocks until the future is complete or milliseconds have passed on the
  // relative clock. On time-out, with fail_on_timeout, a still pending
  // future fails with vexa::exception("/timeout"), so that every later
  // reader and continuation sees the time-out. True when the future was
  // completed by someone else, false when the time ran out first.
  bool wait(int64_t milliseconds, bool fail_on_timeout) const { return state_->wait(milliseconds, fail_on_timeout); }

  bool same_state(const fut& other) const { return state_ == other.state_; }

private:
  fut_state<T>* state_;
};

// A value-or-exception holder: tag 0 empty, 1 value, 2 exception.
template <class T, class E = exception>
class svar2 {
public:
  svar2() = default;
  static svar2 of_value(const T& value) { return svar2(std::in_place_index<1>, value); }
  static svar2 of_exception(const E& error) { return svar2(std::in_place_index<2>, error); }

  int tag() const { return static_cast<int>(held_.index()); }
  // Both throw vexa::exception::function("get") when the tag differs.
  const T& value() const {
    if (tag() != 1) throw exception::function("get");
    return std::get<1>(held_);
  }
  const E& error() const {
    if (tag() != 2) throw exception::function("get");
    return std::get<2>(held_);
  }

private:
  template <size_t I, class V>
  svar2(std::in_place_index_t<I> index, const V& v) : held_(index, v) {}

  std::variant<std::monostate, T, E> held_;
};

}  // namespace vexa
