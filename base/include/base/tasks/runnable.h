#pragma once

#include <utility>

namespace vexa {

// A unit of asynchronous work in the form that crosses module boundaries:
// two plain functions and their argument. Whoever accepts a runnable calls
// run(arg) at most once and then del(arg) exactly once, also when run threw
// and also when run is never called; del frees arg.
struct runnable {
  void (*run)(void* arg) = nullptr;
  void (*del)(void* arg) = nullptr;
  void* arg = nullptr;
};

// The runnable of a heap object of class T: run calls obj->run(), del
// deletes obj.
template <class T>
struct runnable_f : runnable {
  explicit runnable_f(T* obj) : runnable{&run_object, &delete_object, obj} {}

private:
  static void run_object(void* obj) { static_cast<T*>(obj)->run(); }
  static void delete_object(void* obj) { delete static_cast<T*>(obj); }
};

// The runnable of a callable, moved to the heap: run calls it, del frees it.
template <class F>
runnable runnable_of(F work) {
  return runnable{[](void* arg) { (*static_cast<F*>(arg))(); }, [](void* arg) { delete static_cast<F*>(arg); },
                  new F(std::move(work))};
}

// Calls run and then del, swallowing what either throws: the way every
// executor finishes a runnable.
void run_and_delete(const runnable& r) noexcept;
// Calls only del (exceptions swallowed), for a runnable that will never run.
void delete_unrun(const runnable& r) noexcept;

}  // namespace vexa
