#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <utility>
#include <vector>

#include "base/core/refc.h"
#include "base/core/refc_ex.h"
#include "base/tasks/executor.h"
#include "base/threads/locks.h"

namespace vexa {

class _signal_base_;

// Base of every object that receives signals. It is referenced weakly by
// its connections, so a signal never keeps its receivers alive; its
// destructor disconnects it from every signal it is connected to.
class slotable_class : public refc_obj_class_ex {
public:
  slotable_class() = default;
  ~slotable_class() override;

  // Records that signal has connections to this object; the twin forgets it.
  void add_connection(_signal_base_* signal);
  void remove_connection(_signal_base_* signal);

private:
  rec_mutex mutex_;
  std::map<const void*, refc_obj_ex<_signal_base_>> signals_;
};

// One connection of a signal: the receiver held weakly and the executor its
// calls are posted to (empty: called on the emitting thread).
class _connection_base_ : public refc_obj_class {
public:
  _connection_base_(slotable_class* owner, executor ex) : owner_(owner), executor_(ex) {}

  const void* owner_identity() const noexcept { return owner_.identity(); }
  // The receiver, empty once it is gone.
  refc_obj<slotable_class> owner() const { return owner_.lock(); }
  bool connected() const noexcept { return connected_.load(std::memory_order_acquire); }
  // No call starts once this has returned.
  void cut() noexcept { connected_.store(false, std::memory_order_release); }
  // Waits for a posted call that is under way on another thread; called
  // without the signal's mutex, which that call may be waiting for.
  void wait_for_calls();

protected:
  refc_obj_ex<slotable_class> owner_;
  executor executor_;
  std::atomic<bool> connected_{true};
  // Held by a posted call while it checks the connection and runs.
  rec_mutex delivery_mutex_;
};

template <class A>
class _connection1 : public _connection_base_ {
public:
  using call_type = std::function<void(slotable_class*, const A&)>;
  _connection1(slotable_class* owner, call_type call, executor ex)
      : _connection_base_(owner, ex), call_(std::move(call)) {}

  // Called by the signal's emission under the signal's mutex.
  void deliver(const A& value) {
    if (executor_.empty()) {
      call_now(value);
      return;
    }
    refc_obj<_connection1> self(this);
    executor_.execute(runnable_of([self, value] {
      rec_lock lock(self->delivery_mutex_);
      if (self->connected()) self->call_now(value);
    }));
  }

private:
  void call_now(const A& value) {
    // The strong reference keeps the receiver alive through its call.
    refc_obj<slotable_class> owner = owner_.lock();
    if (owner) call_(owner.raw(), value);
  }

  call_type call_;
};

// The shared part of a signal: its connections, most recent first, under a
// recursive mutex, so that a receiver called during an emission may
// connect, disconnect or emit again on the same thread.
class _signal_base_ : public refc_obj_class_ex {
public:
  void add(refc_obj<_connection_base_> connection, slotable_class* owner);
  // Removes every connection of owner; during an emission they stop being
  // called at once and leave the list after the pass.
  void disconnect(slotable_class* owner);
  void disconnect_all();

  // Calls visit on every standing connection, from the front of the list.
  template <class F>
  void for_each_connection(F&& visit) {
    rec_lock lock(mutex_);
    struct pass {
      _signal_base_& signal;
      explicit pass(_signal_base_& s) : signal(s) { ++signal.emitting_; }
      ~pass() { signal.end_pass(); }
    } guard(*this);
    for (const refc_obj<_connection_base_>& connection : connections_) {
      if (connection->connected()) visit(*connection.raw());
    }
  }

  size_t connection_count();

protected:
  // The last reference is gone: the signal disconnects everything and ends
  // itself, so the hook answers that it has taken care of its end.
  bool destroy_hook() override;

private:
  // Takes the connections matched out of the list (or marks them for
  // removal after the running pass) and returns them, cut off.
  std::vector<refc_obj<_connection_base_>> take(const void* owner_identity, bool all);
  void end_pass();

  rec_mutex mutex_;
  std::list<refc_obj<_connection_base_>> connections_;
  int emitting_ = 0;
  std::vector<_connection_base_*> removed_during_pass_;
};

// A signal of one argument. Receivers are slotable_class objects held by
// refc_obj, connected with one of their member operations.
template <class A>
class signal1 {
public:
  signal1() : impl_(new _signal_base_) {}
  ~signal1() { impl_->disconnect_all(); }
  signal1(const signal1&) = delete;
  signal1& operator=(const signal1&) = delete;

  // Connects owner's member. With an executor every call is posted to it;
  // with an empty one it runs on the emitting thread during emit.
  template <class T, class P>
  void connect(T* owner, void (T::*member)(P), executor ex = {}) {
    auto call = [member](slotable_class* o, const A& value) { (static_cast<T*>(o)->*member)(value); };
    impl_->add(refc_obj<_connection_base_>(new _connection1<A>(owner, std::move(call), ex)), owner);
  }
  // Once this returns, no call of owner's connections runs or starts
  // (unless it is the caller's own call).
  void disconnect(slotable_class* owner) { impl_->disconnect(owner); }
  void disconnect_all() { impl_->disconnect_all(); }

  // Calls or posts every connection, the most recently connected first.
  void emit(const A& value) {
    impl_->for_each_connection(
        [&](_connection_base_& connection) { static_cast<_connection1<A>&>(connection).deliver(value); });
  }

  size_t connection_count() const { return impl_->connection_count(); }

private:
  refc_obj<_signal_base_> impl_;
};

}  // namespace vexa
