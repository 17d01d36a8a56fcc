// Preloaded into a program a benchmark starts (LD_PRELOAD), so that the
// benchmark can tell the threads of one shared object apart from outside:
// every thread started from code of the object that QUOR_THREAD_ORIGIN
// names (a file name such as "talk.so", matched against the end of each
// caller's path) takes that name, which /proc/PID/task/TID/comm shows. The
// program's own threads carry no names of their own, and a loaded bundle
// starts its threads through its private runtime, the C++ library or the
// sound server's client, so the whole call chain of the start is searched.

#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>

#include <cstdlib>
#include <cstring>

namespace {

using create_function = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

struct start {
  void* (*routine)(void*);
  void* argument;
  char name[16];
};

void* named_start(void* given) {
  start begun = *static_cast<start*>(given);
  std::free(given);
  pthread_setname_np(pthread_self(), begun.name);
  return begun.routine(begun.argument);
}

bool started_from(const char* origin) {
  void* frames[64];
  const int depth = backtrace(frames, 64);
  const size_t length = std::strlen(origin);
  for (int i = 1; i < depth; ++i) {
    Dl_info info;
    if (dladdr(frames[i], &info) == 0 || !info.dli_fname) continue;
    const size_t path = std::strlen(info.dli_fname);
    if (path >= length && std::strcmp(info.dli_fname + path - length, origin) == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                              void* argument) {
  static const auto real = reinterpret_cast<create_function>(dlsym(RTLD_NEXT, "pthread_create"));
  const char* origin = std::getenv("QUOR_THREAD_ORIGIN");
  if (!origin || !*origin || !started_from(origin)) return real(thread, attributes, routine, argument);
  auto* named = static_cast<start*>(std::malloc(sizeof(start)));
  if (!named) return real(thread, attributes, routine, argument);
  named->routine = routine;
  named->argument = argument;
  std::strncpy(named->name, origin, sizeof named->name - 1);
  named->name[sizeof named->name - 1] = '\0';
  const int created = real(thread, attributes, named_start, named);
  if (created != 0) std::free(named);
  return created;
}
