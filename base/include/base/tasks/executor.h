#pragma once

#include "base/tasks/runnable.h"

namespace vexa {

// Where a runnable runs: a function and its context, copied freely and
// passed across module boundaries as two plain pointers. The function takes
// the runnable over: it runs it at most once and deletes it exactly once,
// and it never throws. A null function means "no executor", accepted only
// where a caller says so.
struct executor {
  using function_type = void (*)(void* context, void (*run)(void*), void (*del)(void*), void* arg);

  function_type function = nullptr;
  void* context = nullptr;

  // Runs run and then del on the calling thread before returning; what
  // either throws is swallowed. The context is null.
  static executor immediate();

  // The executor of an object of class T with an operation
  // `void execute(const runnable&)`.
  template <class T>
  static executor of(T* obj) {
    return executor{&execute_fn_impl_<T>, obj};
  }

  // The executor function of such a class. T::execute either takes the
  // runnable over or throws without having taken it; in the second case
  // the runnable is deleted here without running, so it is never lost.
  template <class T>
  static void execute_fn_impl_(void* context, void (*run)(void*), void (*del)(void*), void* arg) {
    const runnable r{run, del, arg};
    try {
      static_cast<T*>(context)->execute(r);
    } catch (...) {
      delete_unrun(r);
    }
  }

  void execute(const runnable& r) const { function(context, r.run, r.del, r.arg); }
  bool empty() const { return function == nullptr; }
};

}  // namespace vexa
