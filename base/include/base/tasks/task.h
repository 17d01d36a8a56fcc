#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/core/refc.h"
#include "base/tasks/executor.h"
#include "base/tasks/fut.h"

namespace vexa {

// A task waits for its argument futures, then runs once on its executor and
// is deleted there. The pending count holds one for "not started yet" and
// one per registration with a pending argument future; at 0 the task is
// posted.
class ptask_void {
public:
  explicit ptask_void(const executor& ex);
  ptask_void(const ptask_void&) = delete;
  ptask_void& operator=(const ptask_void&) = delete;

  // Withdraws the task from its argument futures; each withdrawn
  // registration drops the pending count. Without future arguments: nothing.
  virtual void detach_dependencies() {}

protected:
  // On the executor, once.
  virtual void run() = 0;

public:
  virtual ~ptask_void();

  // Drops the "not started" count. Must be called exactly once; the task may
  // be gone when it returns.
  void start();
  void dec();
  static void cnt_inc(void* counter);
  // The continuations through which argument futures reach a task.
  static void fut_value(void* task);
  static void fut_exception(void* task, const char* description);

  xapi_fut_notify notify_record() { return xapi_fut_notify{this, &fut_value, &fut_exception}; }

  // Armed while a constructor registers with argument futures: when the
  // constructor fails, its registrations are withdrawn.
  class depend_on_exception {
  public:
    explicit depend_on_exception(ptask_void* task) : task_(task) {}
    ~depend_on_exception();
    depend_on_exception(const depend_on_exception&) = delete;
    depend_on_exception& operator=(const depend_on_exception&) = delete;
    void disarm() { armed_ = false; }

  private:
    ptask_void* task_;
    bool armed_ = true;
  };

protected:
  executor task_executor() const { return executor_; }
  // Whether the executor ran the task (rather than deleting it unrun).
  bool has_run() const { return ran_; }

  template <class X>
  void depend_on(const fut<X>& f, bool* failed) {
    f.add_notify(notify_record(), &cnt_inc, &pending_, failed);
  }
  template <class X>
  void stop_depending_on(const fut<X>& f) {
    if (f.remove_notify(notify_record())) dec();
  }

private:
  static void run_posted(void* task);
  static void delete_posted(void* task);

  executor executor_;
  std::atomic<int32_t> pending_{1};
  bool ran_ = false;
};

// A task with a result future. A task that is deleted without having run
// (never started, or dropped by its executor) fails its result, so nobody
// waits for it forever.
template <class T>
class ptask : public ptask_void {
public:
  explicit ptask(const executor& ex) : ptask_void(ex) {}
  // Delivers into an existing future.
  ptask(const executor& ex, const fut<T>& result) : ptask_void(ex), result_(result) {}
  ~ptask() override {
    if (has_run() || result_.status() != fut_pending) return;
    try {
      result_.set_exception(exception::function("ptask"));
    } catch (...) {
    }
  }

  fut<T> result() const { return result_; }

protected:
  fut<T> result_;
};

namespace task_detail {

template <class A>
struct arg {
  using value_type = A;
  static constexpr bool is_future = false;
  static const A& value(const A& a) { return a; }
};

template <class X>
struct arg<fut<X>> {
  using value_type = X;
  static constexpr bool is_future = true;
  static const X& value(const fut<X>& f) { return f.get(); }
};

template <class A>
using value_t = typename arg<A>::value_type;

template <class R>
struct result {
  using type = R;
};
template <>
struct result<void> {
  using type = int;
};

}  // namespace task_detail

// What a call returning R delivers: R itself, or 1 for a void call.
template <class R>
using task_result_t = typename task_detail::result<R>::type;

// A task over stored arguments, each a plain value or a future of one.
// Concrete tasks call register_dependencies() last in their constructor.
template <class FR, class... A>
class ptask_args : public ptask<FR> {
protected:
  explicit ptask_args(const executor& ex, A... args) : ptask<FR>(ex), args_(std::move(args)...) {}
  ptask_args(const executor& ex, const fut<FR>& result, A... args)
      : ptask<FR>(ex, result), args_(std::move(args)...) {}

  void register_dependencies() {
    ptask_void::depend_on_exception guard(this);
    bool failed = false;
    std::apply([&](const auto&... a) { (depend_if_future(a, &failed), ...); }, args_);
    // An argument that failed already makes the task run at once.
    if (failed) detach_dependencies();
    guard.disarm();
  }

  void detach_dependencies() override {
    std::apply([&](const auto&... a) { (stop_if_future(a), ...); }, args_);
  }

  // The exception of the first failed argument future, or null.
  const exception* first_failure() const {
    const exception* found = nullptr;
    std::apply([&](const auto&... a) { ((found = found ? found : failure_of(a)), ...); }, args_);
    return found;
  }

  // Calls call with the argument values and sets the result from what it
  // returns or throws.
  template <class R, class Call>
  void deliver(Call&& call) {
    std::optional<FR> value;
    try {
      if constexpr (std::is_void_v<R>) {
        std::apply([&](const auto&... a) { call(task_detail::arg<std::decay_t<decltype(a)>>::value(a)...); }, args_);
        value.emplace(1);
      } else {
        value.emplace(std::apply(
            [&](const auto&... a) { return call(task_detail::arg<std::decay_t<decltype(a)>>::value(a)...); }, args_));
      }
    } catch (const exception& e) {
      this->result_.set_exception(e);
      return;
    } catch (...) {
      this->result_.set_exception(exception());
      return;
    }
    this->result_.set(*value);
  }

  std::tuple<A...> args_;

private:
  template <class V>
  void depend_if_future(const V& a, bool* failed) {
    if constexpr (task_detail::arg<V>::is_future) this->depend_on(a, failed);
  }
  template <class V>
  void stop_if_future(const V& a) {
    if constexpr (task_detail::arg<V>::is_future) this->stop_depending_on(a);
  }
  template <class V>
  static const exception* failure_of(const V& a) {
    if constexpr (task_detail::arg<V>::is_future) {
      return a.exception();
    } else {
      return nullptr;
    }
  }
};

// Calls the free function (or callable) f with the argument values.
template <class R, class F, class... A>
class pcalltask final : public ptask_args<task_result_t<R>, A...> {
public:
  pcalltask(const executor& ex, F f, A... args)
      : ptask_args<task_result_t<R>, A...>(ex, std::move(args)...), f_(std::move(f)) {
    this->register_dependencies();
  }

protected:
  void run() override {
    if (const exception* e = this->first_failure()) {
      this->result_.set_exception(*e);
      return;
    }
    this->template deliver<R>([&](const auto&... values) -> R { return std::invoke(f_, values...); });
  }

private:
  F f_;
};

// Calls member m on the object kept alive by holder h (any holder whose
// get() returns the object and throws "get" when empty).
template <class R, class H, class M, class... A>
class pcallmtask final : public ptask_args<task_result_t<R>, A...> {
public:
  pcallmtask(const executor& ex, H holder, M m, A... args)
      : ptask_args<task_result_t<R>, A...>(ex, std::move(args)...), holder_(std::move(holder)), m_(m) {
    this->register_dependencies();
  }

protected:
  void run() override {
    if (const exception* e = this->first_failure()) {
      this->result_.set_exception(*e);
      return;
    }
    this->template deliver<R>([&](const auto&... values) -> R { return std::invoke(m_, holder_.get(), values...); });
  }

private:
  H holder_;
  M m_;
};

template <class R, class F>
using pcalltask0 = pcalltask<R, F>;
template <class R, class F, class A1>
using pcalltask1 = pcalltask<R, F, A1>;
template <class R, class F, class A1, class A2>
using pcalltask2 = pcalltask<R, F, A1, A2>;
template <class R, class F, class A1, class A2, class A3>
using pcalltask3 = pcalltask<R, F, A1, A2, A3>;
template <class R, class F, class A1, class A2, class A3, class A4>
using pcalltask4 = pcalltask<R, F, A1, A2, A3, A4>;
template <class R, class F, class A1, class A2, class A3, class A4, class A5>
using pcalltask5 = pcalltask<R, F, A1, A2, A3, A4, A5>;

template <class R, class H, class M>
using pcallmtask0 = pcallmtask<R, H, M>;
template <class R, class H, class M, class A1>
using pcallmtask1 = pcallmtask<R, H, M, A1>;
template <class R, class H, class M, class A1, class A2>
using pcallmtask2 = pcallmtask<R, H, M, A1, A2>;
template <class R, class H, class M, class A1, class A2, class A3>
using pcallmtask3 = pcallmtask<R, H, M, A1, A2, A3>;
template <class R, class H, class M, class A1, class A2, class A3, class A4>
using pcallmtask4 = pcallmtask<R, H, M, A1, A2, A3, A4>;
template <class R, class H, class M, class A1, class A2, class A3, class A4, class A5>
using pcallmtask5 = pcallmtask<R, H, M, A1, A2, A3, A4, A5>;

// Copies the value or the exception of its argument into its result.
template <class T>
class punwrap2 final : public ptask_args<T, fut<T>> {
public:
  punwrap2(const executor& ex, const fut<T>& inner, const fut<T>& result)
      : ptask_args<T, fut<T>>(ex, result, inner) {
    this->register_dependencies();
  }

protected:
  void run() override {
    const fut<T>& inner = std::get<0>(this->args_);
    if (const exception* e = inner.exception()) {
      this->result_.set_exception(*e);
    } else {
      this->result_.set(inner.get());
    }
  }
};

// Flattens a future of a future: once the outer one is complete, a
// punwrap2 on the same executor delivers the inner one into this result.
template <class T>
class punwrap1 final : public ptask_args<T, fut<fut<T>>> {
public:
  punwrap1(const executor& ex, const fut<fut<T>>& outer) : ptask_args<T, fut<fut<T>>>(ex, outer) {
    this->register_dependencies();
  }

protected:
  void run() override {
    const fut<fut<T>>& outer = std::get<0>(this->args_);
    if (const exception* e = outer.exception()) {
      this->result_.set_exception(*e);
      return;
    }
    (new punwrap2<T>(this->task_executor(), outer.get(), this->result_))->start();
  }
};

// Always completes with a value: tag 1 and the argument's value, or tag 2
// and its exception.
template <class T>
class pcatchtask final : public ptask_args<svar2<T>, fut<T>> {
public:
  pcatchtask(const executor& ex, const fut<T>& f) : ptask_args<svar2<T>, fut<T>>(ex, f) {
    this->register_dependencies();
  }

protected:
  void run() override {
    const fut<T>& f = std::get<0>(this->args_);
    if (const exception* e = f.exception()) {
      this->result_.set(svar2<T>::of_exception(*e));
    } else {
      this->result_.set(svar2<T>::of_value(f.get()));
    }
  }
};

// Creating and starting a task in one step; each returns the task's result
// future.

template <class Task>
auto start_task(Task* task) {
  auto result = task->result();
  task->start();
  return result;
}

template <class F, class... A>
auto start_call(const executor& ex, F f, A... args) {
  using R = std::invoke_result_t<F&, const task_detail::value_t<A>&...>;
  return start_task(new pcalltask<R, F, A...>(ex, std::move(f), std::move(args)...));
}

template <class H, class M, class... A>
auto start_member_call(const executor& ex, H holder, M m, A... args) {
  using R = std::invoke_result_t<M, decltype(holder.get()), const task_detail::value_t<A>&...>;
  return start_task(new pcallmtask<R, H, M, A...>(ex, std::move(holder), m, std::move(args)...));
}

template <class T>
fut<T> start_unwrap(const executor& ex, const fut<fut<T>>& outer) {
  return start_task(new punwrap1<T>(ex, outer));
}

template <class T>
fut<svar2<T>> start_catch(const executor& ex, const fut<T>& f) {
  return start_task(new pcatchtask<T>(ex, f));
}

}  // namespace vexa
